/*
 * Sends datagrams to a running udp input over loopback and checks the recorded events, including
 * the cut and the `truncated` mark on one that exceeds the limit. It ends with settings that
 * NewInput must refuse.
 */
#include "kestrup/input/udp/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kestrup/inputsource/testing.h"
#include "libtorva/common/transport/testing.h"

namespace kestrup::input::udp {
namespace {

using inputsource::testing::EventRecorder;
using inputsource::testing::RecordingConnector;
using inputsource::testing::Text;

// Binds a datagram socket to port 0, reads back the number the kernel chose and closes the socket
// so the input can bind it. A datagram socket is needed because UDP and TCP ports are separate
// number spaces.
int FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(UDPInputTest, DatagramsBecomeEventsMarkedWhenTruncated) {
  const int port = FreeUDPPort();
  auto rec = std::make_shared<EventRecorder>();
  auto cfg = torva::cfg::NewConfigFrom("type: udp\nhost: 127.0.0.1:" + std::to_string(port) +
                                       "\nmax_message_size: 1KiB");
  ASSERT_TRUE(cfg.ok());
  auto in = NewInput(*cfg, std::make_shared<RecordingConnector>(rec), Context{});
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  torva::common::transport::testing::SendUDP(port, "one datagram");
  // The limit of 1KiB is 1024 bytes, so the first 1024 of these 3000 are kept and 1976 are
  // dropped.
  torva::common::transport::testing::SendUDP(port, std::string(3000, 'q'));
  ASSERT_TRUE(rec->Await(2));
  auto events = rec->Events();
  EXPECT_EQ(Text(events[0], "message"), "one datagram");
  EXPECT_EQ(Text(events[0], "log.source.address").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(events[0].meta->String(), R"({"truncated":false})");
  EXPECT_EQ(Text(events[1], "message"), std::string(1024, 'q'));
  EXPECT_EQ(events[1].meta->String(), R"({"truncated":true})");
  (*in)->Stop();
  EXPECT_TRUE(rec->closed());

  // The refusal has to come from NewInput itself, without Run; which error it is does not matter
  // here.
  auto bad = torva::cfg::NewConfigFrom("max_message_size: 0KiB");
  auto refused = NewInput(*bad, std::make_shared<RecordingConnector>(rec), Context{});
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace kestrup::input::udp
