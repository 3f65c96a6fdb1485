/*
 * Sends real datagrams over the loopback interface to a running UDPServer and checks what reaches
 * the callback, the counters and the flush hook. The callback runs on the server's side, so the
 * test waits on a condition variable until both messages are there.
 */
#include "kestrup/inputsource/udp_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "libtorva/common/transport/testing.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"

namespace kestrup::inputsource {
namespace {

using namespace std::chrono_literals;

TEST(UDPServerTest, DatagramsWithSenderAndTruncation) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, NetworkMetadata>> got;
  UDPSettings settings;
  // Port 0 lets the system pick a free port, which server.Port() then reports.
  settings.host = "127.0.0.1:0";
  settings.max_message_size.bytes = 10240;
  int flushes = 0;
  UDPServer server(
      settings,
      [&](std::string_view m, const NetworkMetadata& md) {
        std::lock_guard lock(mu);
        got.emplace_back(std::string(m), md);
        cv.notify_all();
        return platform::Status::OK();
      },
      ServerHooks{[&] { ++flushes; }, nullptr});
  ASSERT_TRUE(server.Start().ok());
  auto truncated = std::dynamic_pointer_cast<torva::monitoring::Uint>(
      torva::monitoring::Default()->Get("kestrup.input.udp.datagrams.truncated"));
  ASSERT_TRUE(truncated);
  // The counter is shared by the whole process, so only its growth can be checked. It exists
  // before the first datagram because the server's constructor registers it.
  const uint64_t truncated_before = truncated->Get();

  torva::common::transport::testing::SendUDP(server.Port(), "hello");
  torva::common::transport::testing::SendUDP(server.Port(), std::string(20000, 'z'));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == 2; }));
  EXPECT_EQ(got[0].first, "hello");
  EXPECT_FALSE(got[0].second.truncated);
  EXPECT_EQ(got[0].second.remote_addr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(got[1].first, std::string(10240, 'z'));
  EXPECT_TRUE(got[1].second.truncated);
  EXPECT_EQ(truncated->Get(), truncated_before + 1);
  // The callback takes the same mutex, so holding it while Stop waits for the receiver could block
  // both.
  lock.unlock();
  server.Stop();
  // The plain int is read only after Stop has waited for the receiver, which is what makes the
  // access free of a race.
  EXPECT_GT(flushes, 0);
}

// The .invalid top-level domain is reserved and never resolves, so the start fails on any network.
TEST(UDPServerTest, UnresolvableHostFailsTheStart) {
  UDPSettings settings;
  settings.host = "no.such.host.invalid:514";
  UDPServer server(settings,
                   [](std::string_view, const NetworkMetadata&) { return platform::Status::OK(); },
                   {});
  EXPECT_FALSE(server.Start().ok());
}

}  // namespace
}  // namespace kestrup::inputsource
