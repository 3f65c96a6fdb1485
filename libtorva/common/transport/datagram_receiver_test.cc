/*
 * Drives a DatagramReceiver over loopback UDP and checks what reaches its handler. Collect stores
 * each datagram under a mutex, lets a test wait for a number of them, and can block inside the
 * callback so that the socket's buffer overflows. Both tests stop the receiver before they look at
 * the collected items, because those reads take no lock.
 */
#include "libtorva/common/transport/datagram_receiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "libtorva/common/transport/testing.h"

namespace torva::common::transport {
namespace {

using namespace std::chrono_literals;

class Collect : public DatagramHandler {
 public:
  void Received(std::string_view bytes, std::string_view sender, bool truncated) override {
    std::unique_lock lock(mu);
    // While hold is set, the calling thread sleeps here with the mutex released, so a test can
    // still lock it to clear the flag.
    cv.wait(lock, [&] { return !hold; });
    got.push_back({std::string(bytes), std::string(sender), truncated});
    cv.notify_all();
  }
  void Dropped(uint64_t count) override { dropped += count; }
  struct Item {
    std::string bytes, sender;
    bool truncated;
  };
  bool Await(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> got;
  bool hold = false;
  std::atomic<uint64_t> dropped{0};
};

TEST(DatagramReceiverTest, DatagramsArriveWithSenderAndTruncation) {
  auto s = BindUDP("127.0.0.1:0");
  ASSERT_TRUE(s.ok());
  Collect c;
  DatagramReceiver r(std::move(*s), 16, 50ms, &c);
  ASSERT_TRUE(r.Start().ok());
  testing::SendUDP(r.Port(), "short");
  testing::SendUDP(r.Port(), "");  // nothing to deliver
  testing::SendUDP(r.Port(), "exactly sixteen!");
  testing::SendUDP(r.Port(), "longer than sixteen bytes");
  ASSERT_TRUE(c.Await(3));
  // Await returns at the third item; the pause gives an unwanted fourth, such as one for the empty
  // datagram, time to show up in the size check.
  std::this_thread::sleep_for(100ms);
  r.Stop();
  ASSERT_EQ(c.got.size(), 3u);
  EXPECT_EQ(c.got[0].bytes, "short");
  EXPECT_FALSE(c.got[0].truncated);
  EXPECT_EQ(c.got[0].sender.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(c.got[1].bytes, "exactly sixteen!");
  EXPECT_FALSE(c.got[1].truncated);
  // The limit of 16 bytes keeps "longer than sixt" of the 25 sent.
  EXPECT_EQ(c.got[2].bytes, "longer than sixt");
  EXPECT_TRUE(c.got[2].truncated);
}

TEST(DatagramReceiverTest, DropsWhileTheHandlerIsBlockedAreCounted) {
  auto s = BindUDP("127.0.0.1:0");
  ASSERT_TRUE(s.ok());
  int small = 4096;  // a few datagrams' worth
  ASSERT_EQ(setsockopt(s->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  Collect c;
  c.hold = true;
  DatagramReceiver r(std::move(*s), 1024, 50ms, &c);
  ASSERT_TRUE(r.Start().ok());
  const int sent = 500;
  for (int i = 0; i < sent; ++i) testing::SendUDP(r.Port(), "datagram " + std::to_string(i));
  {
    std::lock_guard lock(c.mu);
    c.hold = false;
    c.cv.notify_all();
  }
  // One more after the drops, which carries the count.
  std::this_thread::sleep_for(100ms);
  testing::SendUDP(r.Port(), "last");
  ASSERT_TRUE(c.Await(2));
  std::this_thread::sleep_for(200ms);
  r.Stop();
  EXPECT_GT(c.dropped.load(), 0u);
  // 500 datagrams plus "last" make 501, and each must be either delivered or counted as dropped.
  EXPECT_EQ(c.got.size() + c.dropped.load(), static_cast<size_t>(sent) + 1);
}

}  // namespace
}  // namespace torva::common::transport
