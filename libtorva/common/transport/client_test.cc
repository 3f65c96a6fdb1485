// Client connections end to end: the dialer over TLS (modes, client certificates, ca_sha256 pins)
// and through a real SOCKS5 proxy (microsocks) with and without authentication.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "libtorva/common/transport/dialer.h"
#include "libtorva/common/transport/socket.h"
#include "libtorva/common/transport/testing.h"
#include "platform/process.h"
#include "platform/testing/temp_dir.h"

namespace torva::common::transport {
namespace {

using namespace std::chrono_literals;

// A loopback server that answers every connection once: it reads one line and writes it back,
// over TLS when given a server context (and then adds whether the client sent a certificate).
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, which is then read back for the clients. The thread
  // starts last because Loop uses socket_. A null `tls` selects plain text.
  explicit EchoServer(std::shared_ptr<ServerTLS> tls = nullptr) : tls_(std::move(tls)) {
    auto s = ListenTCP("127.0.0.1:0", 16);
    EXPECT_TRUE(s.ok()) << s.status().message();
    socket_ = std::move(*s);
    port_ = LocalPort(socket_);
    // The listener is non-blocking; the loop polls so that Stop ends it.
    thread_ = std::thread([this] { Loop(); });
  }
  // The flag must be set before the join, or Loop would never end. Loop looks at it between
  // connections, so a connection being served is finished first.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Loop() {
    // Clients that give up after the handshake leave this thread writing to a closed socket.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask covers this thread alone: a SIGPIPE raised by client code on the test's own thread
    // is still delivered and not hidden. Here the failed write just returns an error.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // With nobody waiting, accept4 fails at once; the pause keeps the loop from spinning while
        // leaving stop_ checked often.
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // On Linux an accepted socket does not inherit the listener's non-blocking mode, so reads on
      // fd block. The five-second limit keeps a client that sends nothing from holding up this
      // thread, and with it the destructor's join.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      if (tls_ == nullptr) {
        std::string line;
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
        testing::SendAll(fd, line + "\n");
      } else {
        SSL* ssl = tls_->NewConnection(fd);
        // A client that refuses the certificate makes the handshake fail here. The connection is
        // then dropped without an answer and the loop goes on, so one server can serve several
        // accepted and refused clients in turn.
        if (SSL_accept(ssl) == 1) {
          std::string line;
          char c;
          while (SSL_read(ssl, &c, 1) == 1 && c != '\n') line += c;
          // The get1 call returns a reference of its own, which must be freed; X509_free accepts
          // the null of a client without a certificate.
          X509* peer = SSL_get1_peer_certificate(ssl);
          line += peer != nullptr ? " with certificate\n" : "\n";
          X509_free(peer);
          SSL_write(ssl, line.data(), static_cast<int>(line.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  std::shared_ptr<ServerTLS> tls_;
  Socket socket_;
  int port_ = 0;
  // Written by the destructor's thread and read by Loop's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A microsocks proxy on a free port; with a user, only that user (and password) may connect.
class Socks5Proxy {
 public:
  // Finds a free port by listening on port 0, and closes that listener before the start because
  // microsocks must bind the same port itself.
  explicit Socks5Proxy(const std::string& user = "", const std::string& password = "") {
    auto probe = ListenTCP("127.0.0.1:0", 1);
    port_ = LocalPort(*probe);
    probe->Close();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    auto child = platform::StartBackgroundProcess("microsocks", argv, "");
    EXPECT_TRUE(child.ok()) << child.status().message();
    // pid_ stays 0 when the start failed, which tells the destructor that there is no process to
    // end.
    if (child.ok()) pid_ = child->pid();
    // A started process may not be listening yet, so connections are tried until one succeeds: 200
    // tries with 10 ms between them, about two seconds of waiting.
    for (int i = 0; i < 200; ++i) {
      int fd = testing::ConnectTCP(port_);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Socks5Proxy() {
    if (pid_ > 0) (void)platform::EndProcess(pid_, 2s);
  }
  // `credentials` goes in front of the host as it stands, so it must bring its own "@", as in
  // "ship:s3cret@".
  std::string url(const std::string& credentials = "") const {
    return "socks5://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }

 private:
  int port_ = 0;
  int pid_ = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the tests of the suite, so tests must not change
  // the files. F and the helpers built on it work only after this has run.
  static void SetUpTestSuite() {
    dir_ = new platform::testing::TempDir("client_test");
    ASSERT_TRUE(testing::MakeCertificates(dir_->path()));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string F(const std::string& name) { return *dir_ / name; }

  static std::shared_ptr<ServerTLS> Server(bool want_client_cert = false) {
    TLSConfig c;
    c.certificate = F("server.pem");
    c.key = F("server.key");
    if (want_client_cert) {
      c.certificate_authorities = {F("ca.pem")};
      // "optional" asks for a client certificate but also lets clients without one in, so a single
      // server can show both outcomes.
      c.client_authentication = "optional";
    }
    auto s = ServerTLS::New(c, "localhost");
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : nullptr;
  }
  // The SHA-256 fingerprint of a PEM certificate file, in upper-case hex with colons.
  static std::string Fingerprint(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // Room for the longest piece: a colon, two hex digits and the terminating null. Bytes 0A FF
      // come out as "0A:FF", and a full SHA-256 as 95 characters.
      char b[4];
      std::snprintf(b, sizeof(b), i == 0 ? "%02X" : ":%02X", md[i]);
      out += b;
    }
    return out;
  }

  // Dials `address` with `settings`, sends "hello" and returns the answer line, or the error.
  static platform::Result<std::string> RoundTrip(DialerSettings settings,
                                                 const std::string& address) {
    // Replaces whatever timeout the caller set, so a stuck dial fails the test and does not hang
    // it.
    settings.timeout = 5s;
    SKARVEL_ASSIGN_OR_RETURN(Dialer dialer, Dialer::New(std::move(settings)));
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, dialer.Dial(address));
    SKARVEL_RETURN_IF_ERROR(conn->Write("hello\n", 5s));
    std::string got;
    char buf[256];
    // TCP may deliver the line in pieces, so reading goes on until the newline. If the connection
    // ends first, what arrived so far is returned as a success, and the caller's comparison with
    // the full line shows the difference.
    while (!got.ends_with('\n')) {
      SKARVEL_ASSIGN_OR_RETURN(size_t n, conn->Read(buf, sizeof(buf), 5s));
      if (n == 0) break;
      got.append(buf, n);
    }
    return got;
  }

  static platform::testing::TempDir* dir_;
};
platform::testing::TempDir* ClientTest::dir_ = nullptr;

std::shared_ptr<const ClientTLS> Client(TLSConfig c) {
  auto t = ClientTLS::New(c);
  EXPECT_TRUE(t.ok()) << t.status().message();
  return t.ok() ? *t : nullptr;
}

DialerSettings WithTLS(std::shared_ptr<const ClientTLS> tls, std::string proxy_url = "") {
  DialerSettings s;
  s.tls = std::move(tls);
  s.proxy_url = std::move(proxy_url);
  return s;
}

DialerSettings ViaProxy(std::string proxy_url, bool local_resolver = false) {
  DialerSettings s;
  s.proxy_url = std::move(proxy_url);
  s.proxy_use_local_resolver = local_resolver;
  return s;
}

TEST_F(ClientTest, TLSConnectionsCarryDataAndCheckTheServer) {
  EchoServer server(Server(true));
  const std::string local = "localhost:" + std::to_string(server.port());
  TLSConfig trusted;
  trusted.certificate_authorities = {F("ca.pem")};
  auto got = RoundTrip(WithTLS(Client(trusted)), local);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "hello\n");

  // Starts from a copy of `trusted`, so the client certificate is the only difference from the
  // first dial.
  TLSConfig with_cert = trusted;
  with_cert.certificate = F("client.pem");
  with_cert.key = F("client.key");
  got = RoundTrip(WithTLS(Client(with_cert)), local);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "hello with certificate\n");

  TLSConfig other;
  other.certificate_authorities = {F("other-ca.pem")};
  got = RoundTrip(WithTLS(Client(other)), local);
  ASSERT_FALSE(got.ok());
  // The dial went to "localhost", yet the message names the resolved address. Matching the start
  // of the text also proves that the failure came from the handshake and not from the connect.
  EXPECT_EQ(got.status().message().rfind("TLS handshake with 127.0.0.1:", 0), 0u)
      << got.status().message();

  // The host name is checked against the certificate (localhost, 127.0.0.1) in "full" mode.
  got = RoundTrip(WithTLS(Client(trusted)), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(got.ok()) << got.status().message();
}

// The server resets the connection after the handshake: the client's read and write then fail as
// errors, and the write never raises SIGPIPE (which would end the process: nothing here ignores
// it).
TEST_F(ClientTest, WritingToATLSServerThatHasGoneIsAnError) {
  auto server_tls = Server();
  auto listener = ListenTCP("127.0.0.1:0", 4);
  ASSERT_TRUE(listener.ok());
  const int port = LocalPort(*listener);
  std::thread server([&] {
    int fd = -1;
    // Gives up after 500 tries of 10 ms, about five seconds, so that the join below returns even
    // if no client ever connects.
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    if (fd < 0) return;
    SSL* ssl = server_tls->NewConnection(fd);
    if (SSL_accept(ssl) == 1) {
      // Lingering switched on with a time of zero makes close send a reset in place of the normal
      // end of stream. It is set only after the handshake, which the client must complete for Dial
      // to succeed.
      linger hard{1, 0};  // close with a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    SSL_free(ssl);
    ::close(fd);
  });
  TLSConfig trusted;
  trusted.certificate_authorities = {F("ca.pem")};
  auto dialer = Dialer::New(WithTLS(Client(trusted)));
  ASSERT_TRUE(dialer.ok());
  auto conn = dialer->Dial("localhost:" + std::to_string(port));
  // Joining first guarantees that the server has already closed the socket, so the read below
  // cannot run ahead of the reset. It also comes before the check on `conn`, since leaving the
  // test with a joinable std::thread would terminate the process.
  server.join();
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // The read takes the reset; the socket is then shut for writing, where a write would raise
  // SIGPIPE.
  char buf[16];
  auto got = (*conn)->Read(buf, sizeof(buf), 5s);
  // The reset may show up as an error or as an end of stream; only received data would be wrong.
  EXPECT_TRUE(!got.ok() || *got == 0);
  const platform::Status st = (*conn)->Write("more", 5s);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("write tcp ", 0), 0u) << st.message();
}

TEST_F(ClientTest, CaSha256PinsAcceptOnlyTheirCertificates) {
  EchoServer server(Server());
  const std::string local = "localhost:" + std::to_string(server.port());
  struct Case {
    std::string pin, mode;
    bool accepted;
  } cases[] = {
      {Fingerprint(F("server.pem")), "none", true},
      {Fingerprint(F("ca.pem")), "full", true},  // a certificate of the verified chain
      {Fingerprint(F("other-ca.pem")), "none", false},
      {Fingerprint(F("other-ca.pem")), "full", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin + " " + c.mode);
    TLSConfig config;
    // The right authority is configured in each case, so a refusal can only come from the pin. The
    // "none" row with the foreign pin shows that pins are enforced even when the chain is not
    // verified.
    config.certificate_authorities = {F("ca.pem")};
    config.verification_mode = c.mode;
    config.ca_sha256 = {c.pin};
    ASSERT_TRUE(config.Validate().ok());
    auto got = RoundTrip(WithTLS(Client(config)), local);
    EXPECT_EQ(got.ok(), c.accepted) << got.status().message();
    if (!c.accepted) {
      // Checks the reason as well, so that an unrelated connection failure cannot pass for a pin
      // mismatch.
      EXPECT_NE(got.status().message().find("no certificate of the server matches ca_sha256"),
                std::string::npos)
          << got.status().message();
    }
  }
  TLSConfig bad;
  // Two bytes of hex where a SHA-256 fingerprint has 32, so Validate refuses it before any
  // connection is made.
  bad.ca_sha256 = {"abcd"};
  EXPECT_EQ(bad.Validate().message(), "invalid ca_sha256 fingerprint 'abcd'");
}

TEST_F(ClientTest, Socks5ProxiesWithAndWithoutAuthentication) {
  EchoServer plain;
  EchoServer tls(Server());
  const std::string target = "localhost:" + std::to_string(plain.port());

  Socks5Proxy open;
  for (bool local_resolver : {false, true}) {
    auto got = RoundTrip(ViaProxy(open.url(), local_resolver), target);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, "hello\n");
  }
  // TLS through the proxy, checked against the target's name.
  TLSConfig trusted;
  trusted.certificate_authorities = {F("ca.pem")};
  auto got =
      RoundTrip(WithTLS(Client(trusted), open.url()), "localhost:" + std::to_string(tls.port()));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "hello\n");

  Socks5Proxy guarded("ship", "s3cret");
  got = RoundTrip(ViaProxy(guarded.url("ship:s3cret@")), target);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "hello\n");
  // A wrong password and no credentials at all must both be refused, with an error that names the
  // proxy and not the target.
  for (const std::string& credentials : {std::string("ship:wrong@"), std::string()}) {
    got = RoundTrip(ViaProxy(guarded.url(credentials)), target);
    ASSERT_FALSE(got.ok()) << credentials;
    EXPECT_EQ(got.status().message().rfind("socks5 proxy 127.0.0.1:", 0), 0u)
        << got.status().message();
    // Neither the proxy's real password nor the wrong one sent may leak into the error text.
    EXPECT_EQ(got.status().message().find("s3cret"), std::string::npos);
    EXPECT_EQ(got.status().message().find("wrong"), std::string::npos);
  }
  // A target the proxy cannot reach is refused by the proxy.
  auto closed = ListenTCP("127.0.0.1:0", 1);
  // Closing the listener leaves a port where nothing answers. The dial uses the proxy without
  // authentication, so credentials cannot be the cause of the failure.
  const int dead_port = LocalPort(*closed);
  closed->Close();
  got = RoundTrip(ViaProxy(open.url()), "127.0.0.1:" + std::to_string(dead_port));
  EXPECT_FALSE(got.ok());
}

TEST(ProxyURLTest, ParsesAndHidesThePassword) {
  auto p = ParseProxyURL("socks5://user:pw@proxy.example:1080");
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->address, "proxy.example:1080");
  EXPECT_EQ(p->username, "user");
  EXPECT_EQ(p->password, "pw");
  EXPECT_EQ(p->Display(), "socks5://user@proxy.example:1080");
  // The rows cover a foreign scheme, credentials with no host after them, and a host without a
  // port. The second carries a password, which gives the "pw" check below something to catch.
  struct Bad {
    const char* url;
    const char* error;
  } bad[] = {
      {"http://proxy:3128", "invalid proxy_url: unsupported scheme 'http'"},
      {"socks5://user:pw@", "invalid proxy_url"},
      {"socks5://proxy", "invalid proxy_url"},
  };
  for (const Bad& b : bad) {
    auto r = ParseProxyURL(b.url);
    ASSERT_FALSE(r.ok()) << b.url;
    EXPECT_EQ(r.status().message().rfind(b.error, 0), 0u) << r.status().message();
    EXPECT_EQ(r.status().message().find("pw"), std::string::npos) << r.status().message();
  }
  EXPECT_EQ(WithDefaultPort("a", 5044), "a:5044");
  EXPECT_EQ(WithDefaultPort("a:1", 5044), "a:1");
  // The colons of a bare IPv6 address must not be taken for a port separator, so it gains brackets
  // before the port is added. An address already in brackets is not wrapped again, and an explicit
  // port wins over the default.
  EXPECT_EQ(WithDefaultPort("::1", 5044), "[::1]:5044");
  EXPECT_EQ(WithDefaultPort("[::1]", 5044), "[::1]:5044");
  EXPECT_EQ(WithDefaultPort("[::1]:7", 5044), "[::1]:7");
}

}  // namespace
}  // namespace torva::common::transport
