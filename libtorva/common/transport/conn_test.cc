/*
 * Exercises Conn against real loopback and Unix sockets, with the test itself playing the server.
 * Listener supplies a port and hands out accepted sockets, through which a test sends, receives or
 * stays silent to provoke each outcome. The cases cover a plain exchange up to end of stream, name
 * and path dialing, the wording of dial errors, time-outs in both directions, and interruption
 * from a second thread.
 */
#include "libtorva/common/transport/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "libtorva/common/transport/socket.h"
#include "libtorva/common/transport/testing.h"
#include "platform/testing/temp_dir.h"

namespace torva::common::transport {
namespace {

using namespace std::chrono_literals;
namespace tt = testing;

// A listener on a free loopback port that the test accepts from by hand.
struct Listener {
  Socket socket;
  int port = 0;
  explicit Listener(int backlog = 16) {
    auto s = ListenTCP("127.0.0.1:0", backlog);
    EXPECT_TRUE(s.ok()) << s.status().message();
    socket = std::move(*s);
    // Port 0 lets the system choose a free port, so the real number has to be read back before
    // address() is of use.
    port = LocalPort(socket);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // Blocks until a client arrives.
  Socket Accept() {
    // Makes up to 500 tries 10 ms apart, about 5 s, and then returns an invalid Socket, so a
    // missing client cannot hang the test.
    for (int i = 0; i < 500; ++i) {
      int fd = ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return Socket(fd);
      std::this_thread::sleep_for(10ms);
    }
    return Socket();
  }
};

TEST(ConnTest, DialsReadsAndWrites) {
  Listener l;
  auto conn = Conn::Dial("tcp", l.address(), 5s);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // The kernel completes the connect from the listen backlog, which is why Dial can succeed before
  // this accept.
  Socket peer = l.Accept();
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ((*conn)->remote(), l.address());

  ASSERT_TRUE((*conn)->Write("ping\r\n", 1s).ok());
  char buf[16];
  // TCP may deliver the six bytes in pieces; MSG_WAITALL gathers them into one result.
  ASSERT_EQ(::recv(peer.fd(), buf, 6, MSG_WAITALL), 6);
  EXPECT_EQ(std::string_view(buf, 6), "ping\r\n");

  ASSERT_TRUE(tt::SendAll(peer.fd(), "pong"));
  auto n = (*conn)->Read(buf, sizeof(buf), 1s);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(std::string_view(buf, *n), "pong");

  peer.Close();
  n = (*conn)->Read(buf, sizeof(buf), 1s);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u) << "the peer's end of stream";
}

TEST(ConnTest, NamesAndSocketPaths) {
  Listener l;
  // Every address of the name is tried: "localhost" may give ::1 first, which nobody serves.
  auto conn = Conn::Dial("tcp", "localhost:" + std::to_string(l.port), 5s);
  ASSERT_TRUE(conn.ok()) << conn.status().message();

  platform::testing::TempDir dir("conn_test");
  auto unix_listener = ListenUnix(dir / "s.sock");
  ASSERT_TRUE(unix_listener.ok());
  auto unix_conn = Conn::Dial("unix", dir / "s.sock", 5s);
  ASSERT_TRUE(unix_conn.ok()) << unix_conn.status().message();
  EXPECT_EQ((*unix_conn)->remote(), dir / "s.sock");
}

TEST(ConnTest, DialFailures) {
  Listener l;
  const std::string refused = l.address();
  // Closing the listener leaves a port that nobody serves, so dialing it is refused.
  l.socket.Close();
  struct Case {
    std::string network, address, error;
  } cases[] = {
      {"tcp", refused, "dial tcp " + refused + ": connect: connection refused"},
      {"udp", "127.0.0.1:1", "dial udp: unknown network udp"},
      {"tcp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"unix", "/nonexistent/s.sock", "dial unix /nonexistent/s.sock: connect: no such file"},
  };
  for (const Case& c : cases) {
    auto conn = Conn::Dial(c.network, c.address, 1s);
    ASSERT_FALSE(conn.ok()) << c.address;
    // rfind from position 0 tests for a prefix, so the table can leave off the end of a system
    // message, as with "no such file".
    EXPECT_EQ(conn.status().message().rfind(c.error, 0), 0u) << conn.status().message();
  }
}

TEST(ConnTest, ReadAndWriteTimeOut) {
  Listener l;
  auto conn = Conn::Dial("tcp", l.address(), 5s);
  ASSERT_TRUE(conn.ok());
  Socket peer = l.Accept();
  char buf[8];
  auto n = (*conn)->Read(buf, sizeof(buf), 100ms);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().code(), platform::Code::kTimeout);
  EXPECT_EQ(n.status().message(), "read tcp " + l.address() + ": i/o timeout");

  // The peer reads nothing: the buffers fill and the write gives up.
  const std::string chunk(1 << 20, 'x');
  platform::Status st;
  // At most 256 writes of 1 MiB are tried, far more than socket buffers normally hold; the first
  // failure ends the loop.
  for (int i = 0; i < 256 && st.ok(); ++i) st = (*conn)->Write(chunk, 200ms);
  EXPECT_EQ(st.code(), platform::Code::kTimeout) << st.message();
}

TEST(ConnTest, InterruptEndsAWaitingRead) {
  Listener l;
  auto conn = Conn::Dial("tcp", l.address(), 5s);
  ASSERT_TRUE(conn.ok());
  Socket peer = l.Accept();
  auto reading = std::async(std::launch::async, [&] {
    char buf[8];
    return (*conn)->Read(buf, sizeof(buf), 0ns).status();  // no time-out
  });
  // Still waiting after 200 ms shows that the read is blocked without a limit, so its later end is
  // due to Interrupt.
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  (*conn)->Interrupt();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  platform::Status st = reading.get();
  EXPECT_EQ(st.code(), platform::Code::kCancelled);
  EXPECT_EQ(st.message(), "read tcp " + l.address() + ": use of closed network connection");
  // Interruption is permanent: a write started afterwards fails at once, though it has a second to
  // spare.
  EXPECT_EQ((*conn)->Write("x", 1s).code(), platform::Code::kCancelled);
}

}  // namespace
}  // namespace torva::common::transport
