/*
 * Checks address splitting and the socket constructors against the real network stack and file
 * system. The listeners ask for port 0 and read back the port the system chose, so the tests need
 * no fixed port to be free. The Unix-domain test works in a temporary directory for the same
 * reason.
 */
#include "libtorva/common/transport/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libtorva/common/transport/testing.h"
#include "platform/testing/temp_dir.h"

namespace torva::common::transport {
namespace {

TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"localhost:514", "localhost", "514", ""},
      {":9000", "", "9000", ""},
      {"[::1]:80", "::1", "80", ""},
      {"127.0.0.1:", "127.0.0.1", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    // An empty error text marks a row that must parse.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

TEST(SocketTest, ListensOnTheResolvedAddress) {
  auto s = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(s.ok()) << s.status().message();
  const int port = LocalPort(*s);
  EXPECT_GT(port, 0);
  // The same port cannot be taken twice.
  auto again = ListenTCP("127.0.0.1:" + std::to_string(port));
  // SO_REUSEADDR on both sockets does not let the second bind while the first is still listening.
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.status().message().find("Address already in use"), std::string::npos)
      << again.status().message();

  // An empty host listens on every address, IPv4 ones included.
  auto any = ListenTCP(":0");
  ASSERT_TRUE(any.ok()) << any.status().message();
  int fd = testing::ConnectTCP(LocalPort(*any));
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  auto bad = ListenTCP("no.such.host.invalid:80");
  EXPECT_FALSE(bad.ok());
  // Resolve accepts numeric ports only, so the resolver refuses this one.
  EXPECT_FALSE(ListenTCP("127.0.0.1:notaport").ok());

  auto udp = BindUDP("127.0.0.1:0", 1 << 20);
  ASSERT_TRUE(udp.ok()) << udp.status().message();
  int size = 0;
  socklen_t len = sizeof(size);
  ASSERT_EQ(getsockopt(udp->fd(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  // Where the cap cannot be lifted, this still holds if net.core.rmem_max is at least 524288,
  // since the doubled figure is then 1048576 or more.
  EXPECT_GE(size, 1 << 20);  // as root the cap is lifted; the system reports twice the size
}

TEST(SocketTest, UnixSocketPath) {
  platform::testing::TempDir dir("transport_test");
  const std::string path = dir / "s.sock";
  {
    auto s = ListenUnix(path);
    ASSERT_TRUE(s.ok()) << s.status().message();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Bind creates the socket file itself and refuses a path that is already there.
    EXPECT_FALSE(ListenUnix(path).ok());  // the path exists
  }
  // Refused by the length check, before a socket is made.
  EXPECT_FALSE(ListenUnix(std::string(200, 'x')).ok());  // longer than a socket path can be
}

}  // namespace
}  // namespace torva::common::transport
