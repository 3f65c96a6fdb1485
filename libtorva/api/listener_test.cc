/*
 * Tests the choice of listen address as pure text rules, and then the listener with real loopback
 * and Unix sockets. The fixture supplies a temporary directory for socket files and helpers that
 * open a listener or connect a client. Clients and Accept mostly share one thread, which works
 * because the kernel completes a connection in the listen queue before it is accepted. Error texts
 * are compared in full where they are fixed and in part where they depend on the system.
 */
#include "libtorva/api/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/testing/temp_dir.h"

namespace torva::api {
namespace {

Settings WithHost(std::string host, int64_t port = 5066) {
  Settings s;
  s.host = std::move(host);
  s.port = port;
  return s;
}

TEST(ResolveListenTargetTest, AppliesTheHostRules) {
  using Kind = ListenTarget::Kind;
  struct Case {
    Settings settings;
    Kind kind;
    std::string address;
  };
  const Case cases[] = {
      {Settings{}, Kind::kTcp, "localhost:5066"},
      {WithHost("127.0.0.1", 6000), Kind::kTcp, "127.0.0.1:6000"},
      {WithHost("http://[::1]:7", 1), Kind::kTcp, "[::1]:7"},
      {WithHost("http://127.0.0.1:8080", 1), Kind::kTcp, "127.0.0.1:8080"},
      {WithHost("HTTP://user@localhost:9/path?q", 1), Kind::kTcp, "localhost:9"},
      {WithHost("npipe:///kestrup-api"), Kind::kUnix, "kestrup-api"},
      {WithHost("npipe:////run/k.sock"), Kind::kUnix, "/run/k.sock"},
      {WithHost("\\\\.\\pipe\\kestrup"), Kind::kUnix, "kestrup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.host);
    platform::Result<ListenTarget> t = ResolveListenTarget(c.settings);
    ASSERT_TRUE(t.ok()) << t.status().message();
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->address, c.address);
  }
}

TEST(ResolveListenTargetTest, RefusesOtherFormsWithTheirTexts) {
  // Both pipe fields are set, once with a pipe host and once with a TCP host, because the conflict
  // is refused whatever the host is.
  Settings both = WithHost("npipe:///x");
  both.named_pipe.user = "root";
  both.named_pipe.security_descriptor = "D:P(A;;GA;;;S-1-5-18)";
  Settings both_tcp = both;
  both_tcp.host = "localhost";
  struct Case {
    Settings settings;
    std::string error;
  };
  const Case cases[] = {
      {both, "user and security_descriptor are mutually exclusive, define only one of them"},
      {both_tcp, "user and security_descriptor are mutually exclusive, define only one of them"},
      {WithHost("unix:///tmp/k.sock"),
       "cannot use unix:///tmp/k.sock as the host, unix sockets are not supported on Windows, use "
       "npipe instead"},
      {WithHost("https://localhost:5066"),
       "unknown scheme https for host string https://localhost:5066"},
      {WithHost("localhost:5066"), "unknown scheme localhost for host string localhost:5066"},
      {WithHost("//localhost:5066"), "unknown scheme  for host string //localhost:5066"},
      {WithHost("127.0.0.1:5066"),
       "parse \"127.0.0.1:5066\": first path segment in URL cannot contain colon"},
      {WithHost(":5066"), "parse \":5066\": missing protocol scheme"},
      {WithHost("[::1]"), "parse \"[::1]\": first path segment in URL cannot contain colon"},
      {WithHost("http://localhost:50x"),
       "parse \"http://localhost:50x\": invalid port \":50x\" "
       "after host"},
      {WithHost("local\nhost"), "parse \"local\nhost\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.host);
    platform::Result<ListenTarget> t = ResolveListenTarget(c.settings);
    ASSERT_FALSE(t.ok()) << t->address;
    EXPECT_EQ(t.status().message(), c.error);
  }
}

// Opens Unix targets directly through Listener::Open, without the host rules, so that a test can
// choose any path and user.
class ListenerTest : public ::testing::Test {
 protected:
  static platform::Result<std::unique_ptr<Listener>> OpenUnix(const std::string& path,
                                                              std::string user = "") {
    ListenTarget t;
    t.kind = ListenTarget::Kind::kUnix;
    t.address = path;
    t.user = std::move(user);
    return Listener::Open(t, logp::Logger("api"));
  }
  // Returns a connected descriptor that the test must close, or -1 when nobody accepts connections
  // at the path.
  static int ConnectUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  platform::testing::TempDir dir_{"api_listener"};
};

TEST_F(ListenerTest, TcpReportsTheBoundAddressAndRefusesAPortInUse) {
  ListenTarget t;
  // Port 0 makes the kernel pick a free port, so the test cannot collide with other programs.
  t.address = "127.0.0.1:0";
  auto first = Listener::Open(t, logp::Logger("api"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ((*first)->network(), "tcp");
  const std::string& addr = (*first)->addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  // The reported address must carry the port actually bound, not the 0 that was asked for.
  EXPECT_NE(addr, "127.0.0.1:0");

  // The first listener is still open, so its exact address is sure to be taken, even though both
  // sockets set SO_REUSEADDR.
  t.address = addr;
  auto second = Listener::Open(t, logp::Logger("api"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(),
            "listen tcp " + addr + ": bind: " + std::string(std::strerror(EADDRINUSE)));
}

// These addresses are refused while the text is split, before any name lookup or socket call.
// "70000" has a valid length but exceeds 65535, "-1" holds a non-digit, and "::1:80" leaves the
// unbracketed host "::1".
TEST_F(ListenerTest, TcpAddressErrors) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    ListenTarget t;
    t.address = c.address;
    auto l = Listener::Open(t, logp::Logger("api"));
    ASSERT_FALSE(l.ok()) << c.address;
    EXPECT_EQ(l.status().message(), c.error);
  }
}

TEST_F(ListenerTest, UnixSocketIsPrivateAndRemovedOnRelease) {
  std::string path = dir_ / "api.sock";
  auto l = OpenUnix(path);
  ASSERT_TRUE(l.ok()) << l.status().message();
  EXPECT_EQ((*l)->network(), "unix");
  EXPECT_EQ((*l)->addr(), path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask leaves only the permission bits, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The connection succeeds before Accept is called because it waits in the listen queue; Accept
  // then returns without blocking.
  int client = ConnectUnix(path);
  ASSERT_GE(client, 0);
  platform::Result<int> conn = (*l)->Accept();
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_TRUE((*l)->Authorize(*conn).ok());  // same user on both ends
  close(*conn);
  close(client);

  (*l)->Release();
  // The file must be gone after Release, while the listener object itself still exists.
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(ListenerTest, UnixSocketRefusesPeersOfAnotherUser) {
  // The configured user is never the one running this test, so this process is a stranger.
  std::string other = geteuid() == 0 ? "nobody" : "root";
  auto l = OpenUnix(dir_ / "api.sock", other);
  ASSERT_TRUE(l.ok()) << l.status().message();
  // Connecting works, because this process owns the socket file and mode 0600 admits it. The
  // refusal must therefore come from Authorize, after an ordinary Accept.
  int client = ConnectUnix(dir_ / "api.sock");
  ASSERT_GE(client, 0);
  platform::Result<int> conn = (*l)->Accept();
  ASSERT_TRUE(conn.ok());
  platform::Status st = (*l)->Authorize(*conn);
  EXPECT_FALSE(st.ok());
  // The kernel reports the peer's effective user id, which here is the test's own.
  EXPECT_EQ(st.message(), "peer user id " + std::to_string(geteuid()) + " is not allowed");
  close(*conn);
  close(client);
}

TEST_F(ListenerTest, UnixSocketErrors) {
  // The user is looked up before the socket is made, and the expected text shows the order of the
  // wrapped messages, outermost first.
  auto unknown = OpenUnix(dir_ / "a.sock", "no-such-user-kestrup");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.status().message(),
            "cannot generate security descriptor for the named pipe: failed to retrieve the user "
            "no-such-user-kestrup: unknown user no-such-user-kestrup");

  // bind cannot create the file in a directory that does not exist. Only the text up to the
  // system's own error is compared.
  std::string missing_dir = dir_ / "missing/a.sock";
  auto no_dir = OpenUnix(missing_dir);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_TRUE(no_dir.status().message().starts_with("failed to listen on the named pipe " +
                                                    missing_dir + ": bind: "))
      << no_dir.status().message();

  // A name of 200 characters exceeds sun_path whatever the directory is, so the length check fails
  // before anything is created.
  auto too_long = OpenUnix(dir_ / std::string(200, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.status().message().find("socket path longer than"), std::string::npos);
}

TEST_F(ListenerTest, UnixSocketReplacesAStaleSocketButNotALiveOneOrAFile) {
  std::string path = dir_ / "api.sock";
  {
    // A socket file whose listener is gone, as a crashed agent leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    // The socket is bound but never listens, and closing it leaves the file behind. A connection
    // to it is then refused, which is the sign by which OpenUnix knows a stale file.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    close(fd);
  }
  auto live = OpenUnix(path);
  ASSERT_TRUE(live.ok()) << live.status().message();

  // The first listener is still held in `live`, so the probe connects, the file stays and bind
  // reports the address as in use.
  auto second = OpenUnix(path);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.status().message().find(std::strerror(EADDRINUSE)), std::string::npos);

  // A regular file is not a socket, so it is never removed; bind fails on it, and reading it back
  // proves that its content survived.
  std::string file = dir_ / "plain";
  std::ofstream(file) << "keep me";
  auto over_file = OpenUnix(file);
  ASSERT_FALSE(over_file.ok());
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

// Close may come before the thread reaches Accept or during its wait. Both orders give the same
// error, through the flag at the top of the loop or through the wake pipe, so the test needs no
// delay.
TEST_F(ListenerTest, CloseWakesAcceptAndASecondCloseFails) {
  auto l = OpenUnix(dir_ / "api.sock");
  ASSERT_TRUE(l.ok());
  // Starts with an unrelated error, so the message check below passes only if Accept has replaced
  // it.
  platform::Result<int> result = platform::Status::Error("not run");
  std::thread waiter([&] { result = (*l)->Accept(); });
  EXPECT_TRUE((*l)->Close().ok());
  // The join must come before `result` is read, because the thread writes it without a lock.
  waiter.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), platform::Code::kCancelled);
  EXPECT_EQ(result.status().message(),
            "accept unix " + dir_ / "api.sock" + ": use of closed network connection");
  EXPECT_FALSE((*l)->Close().ok());
}

}  // namespace
}  // namespace torva::api
