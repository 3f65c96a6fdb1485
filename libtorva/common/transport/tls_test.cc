/*
 * Runs a real StreamServer with TLS on the loopback interface, connects to it with a test client
 * and checks what the server side saw. The fixture is also the server's handler: each accepted
 * connection gets its own receiver, which gathers bytes and, on closing, queues them with the
 * reason for the test thread. The queue and the handshake details are shared under one mutex. A
 * test calls Serve, connects to the port the server reports and takes the outcome from NextClosed.
 * The tests of bad settings and of key forms call ServerTLS::New directly, with no server.
 */
#include "libtorva/common/transport/tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "libtorva/common/transport/stream_server.h"
#include "libtorva/common/transport/testing.h"
#include "platform/testing/temp_dir.h"

namespace torva::common::transport {
namespace {

using namespace std::chrono_literals;
using testing::TLSClient;

class TLSServerTest : public ::testing::Test, public StreamHandler {
 protected:
  // The certificates are made once, before the first test, and shared by the whole suite through
  // file names passed to F.
  static void SetUpTestSuite() {
    dir_ = new platform::testing::TempDir("tls_test");
    ASSERT_TRUE(testing::MakeCertificates(dir_->path()));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string F(const std::string& name) { return *dir_ / name; }

  void TearDown() override {
    // server_ is null in tests that never call Serve. It is declared before mu_, cv_ and closed_
    // and so destroyed after them, while its receivers reach them through a pointer to the
    // fixture; stopping it here comes before any of that destruction.
    if (server_) server_->Stop();
  }

  // The TLS settings are loaded before a port is opened, so bad settings return their error with
  // nothing listening. Port 0 lets the system pick a free port, which tests read back with
  // server_->Port().
  platform::Status Serve(const TLSConfig& config) {
    SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<ServerTLS> tls, ServerTLS::New(config, "localhost"));
    auto listener = ListenTCP("127.0.0.1:0");
    if (!listener.ok()) return listener.status();
    StreamServerSettings settings;
    settings.tls = tls;
    settings.idle_timeout = 10s;
    server_ = std::make_unique<StreamServer>(std::move(*listener), settings, this);
    return server_->Start();
  }

  TLSConfig ServerConfig(const std::string& auth) {
    TLSConfig c;
    c.certificate = F("server.pem");
    c.key = F("server.key");
    // Authorities are given in every mode, so the explicit `auth` value decides whether a client
    // needs a certificate, not the default derived from them.
    c.certificate_authorities = {F("ca.pem")};
    c.client_authentication = auth;
    return c;
  }

  // The next closed connection's bytes and reason.
  std::pair<std::string, platform::Status> NextClosed() {
    std::unique_lock lock(mu_);
    // The predicate also covers a connection that closed before the wait began, whose notification
    // would otherwise be missed.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return !closed_.empty(); }));
    // After a timeout the queue is still empty and front() would be undefined, so a placeholder
    // error goes back; the expectation above has already recorded the failure.
    if (closed_.empty()) return {"", platform::Status::Error("none")};
    auto c = closed_.front();
    // Taking the entry out lets a test with several connections call this once for each, in the
    // order they closed.
    closed_.erase(closed_.begin());
    return c;
  }

  std::unique_ptr<StreamReceiver> Accepted(const Peer&) override {
    struct Rx : StreamReceiver {
      TLSServerTest* t;
      std::string bytes;
      explicit Rx(TLSServerTest* test) : t(test) {}
      // A later handshake overwrites info_, so it describes the connection secured last.
      void Secured(const TLSInfo& info) override {
        std::lock_guard lock(t->mu_);
        t->info_ = info;
      }
      platform::Status Receive(std::string_view b) override {
        bytes.append(b);
        return platform::Status::OK();
      }
      platform::Status End() override { return platform::Status::OK(); }
      // Also reached when the handshake fails: the refusal tests get empty bytes and a reason
      // starting with "tls handshake: " from here.
      void Closed(const platform::Status& reason) override {
        std::lock_guard lock(t->mu_);
        t->closed_.emplace_back(bytes, reason);
        t->cv_.notify_all();
      }
    };
    return std::make_unique<Rx>(this);
  }

  static platform::testing::TempDir* dir_;
  std::unique_ptr<StreamServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, platform::Status>> closed_;
  TLSInfo info_;
};
platform::testing::TempDir* TLSServerTest::dir_ = nullptr;

TEST_F(TLSServerTest, TrustedClientCertificateIsServed) {
  ASSERT_TRUE(Serve(ServerConfig("required")).ok());
  TLSClient client(F("ca.pem"), F("client.pem"), F("client.key"));
  ASSERT_TRUE(client.Connect(server_->Port()));
  ASSERT_TRUE(client.Write("hello over tls\n"));
  client.Shutdown();
  auto [bytes, reason] = NextClosed();
  EXPECT_EQ(bytes, "hello over tls\n");
  EXPECT_TRUE(reason.ok()) << reason.message();
  // NextClosed has released mu_ by now, so taking it again cannot deadlock.
  std::lock_guard lock(mu_);
  EXPECT_EQ(info_.version, "TLSv1.3");
  EXPECT_EQ(info_.server_name, "localhost");
  ASSERT_FALSE(info_.peer_certificates.empty());
  EXPECT_NE(info_.peer_certificates[0].find("CN=client"), std::string::npos);
}

TEST_F(TLSServerTest, RequiredClientAuthenticationRefusesOthers) {
  ASSERT_TRUE(Serve(ServerConfig("required")).ok());
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {{"no certificate", "", ""},
               {"certificate of another authority", F("stranger.pem"), F("stranger.key")}};
  for (const Case& c : cases) {
    TLSClient client(F("ca.pem"), c.cert, c.key);
    // With TLS 1.3 the client's side of the handshake ends before the server checks its
    // certificate; the refusal then arrives at the first read.
    if (client.Connect(server_->Port())) {
      (void)client.Write("must not arrive\n");
      EXPECT_TRUE(client.Refused()) << c.name;
    }
    auto [bytes, reason] = NextClosed();
    EXPECT_EQ(bytes, "") << c.name;
    // rfind with position 0 matches at the very start or not at all, so a result of 0 means
    // "starts with".
    EXPECT_EQ(reason.message().rfind("tls handshake: ", 0), 0u)
        << c.name << ": " << reason.message();
  }
}

TEST_F(TLSServerTest, OptionalAndNoneAcceptClientsWithoutCertificates) {
  for (const char* auth : {"optional", "none"}) {
    ASSERT_TRUE(Serve(ServerConfig(auth)).ok());
    TLSClient client(F("ca.pem"), "", "");
    ASSERT_TRUE(client.Connect(server_->Port())) << auth;
    ASSERT_TRUE(client.Write("anonymous\n"));
    client.Shutdown();
    EXPECT_EQ(NextClosed().first, "anonymous\n") << auth;
    // Each mode needs its own server, since the TLS settings are fixed when it is built; this one
    // is stopped before Serve replaces it.
    server_->Stop();
  }
}

TEST_F(TLSServerTest, SupportedProtocolsBoundTheVersions) {
  TLSConfig c = ServerConfig("none");
  c.supported_protocols = {"TLSv1.3"};
  ASSERT_TRUE(Serve(c).ok());
  TLSClient old(F("ca.pem"), "", "");
  // The client is held to TLS 1.2 while the server's lowest version is 1.3, so they share no
  // version and the handshake fails.
  old.SetVersion(TLS1_2_VERSION);
  EXPECT_FALSE(old.Connect(server_->Port()));
  EXPECT_EQ(NextClosed().second.message().rfind("tls handshake: ", 0), 0u);
}

TEST_F(TLSServerTest, SettingsThatCannotBeLoaded) {
  struct Case {
    const char* name;
    std::function<void(TLSConfig&)> change;
    std::string error;
  } cases[] = {
      {"no key", [](TLSConfig& c) { c.key.clear(); },
       "TLS: a server needs a certificate and a key"},
      {"missing file", [](TLSConfig& c) { c.certificate = "/nonexistent/cert.pem"; },
       "TLS: cannot open certificate /nonexistent/cert.pem"},
      {"key of another certificate", [](TLSConfig& c) { c.key = F("client.key"); },
       "TLS: key " + F("client.key") + " does not match the certificate"},
      {"unknown version", [](TLSConfig& c) { c.supported_protocols = {"SSLv3"}; },
       "unsupported tls version: SSLv3"},
      {"unknown cipher", [](TLSConfig& c) { c.cipher_suites = {"NOT-A-CIPHER"}; },
       "TLS: unsupported cipher suites NOT-A-CIPHER"},
      {"unknown curve", [](TLSConfig& c) { c.curve_types = {"P-999"}; },
       "TLS: unsupported curve types P-999"},
      {"unknown client authentication", [](TLSConfig& c) { c.client_authentication = "maybe"; },
       "unknown client authentication type 'maybe'"},
      {"unknown verification mode", [](TLSConfig& c) { c.verification_mode = "some"; },
       "unknown verification_mode 'some'"},
  };
  for (const Case& c : cases) {
    // Each case starts from working settings and spoils a single one, so the error can come from
    // nothing else.
    TLSConfig config = ServerConfig("required");
    c.change(config);
    auto tls = ServerTLS::New(config, "localhost");
    ASSERT_FALSE(tls.ok()) << c.name;
    // Compared as a prefix, because a reason from OpenSSL may follow the expected text.
    EXPECT_EQ(tls.status().message().rfind(c.error, 0), 0u)
        << c.name << ": " << tls.status().message();
  }
}

TEST_F(TLSServerTest, InlinePEMAndEncryptedKeys) {
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // Needs the openssl command on the PATH; it writes an encrypted copy of the server key beside
  // the plain one.
  ASSERT_EQ(std::system(("openssl pkey -in " + F("server.key") +
                         " -aes256 -passout pass:s3cret -out " + F("server-enc.key"))
                            .c_str()),
            0);
  TLSConfig c = ServerConfig("none");
  // The certificate is passed as PEM text and the key as a path, so both forms are used in one
  // configuration.
  c.certificate = read(F("server.pem"));
  c.key = F("server-enc.key");
  c.key_passphrase = "s3cret";
  EXPECT_TRUE(ServerTLS::New(c, "").ok());
  c.key_passphrase = "wrong";
  auto bad = ServerTLS::New(c, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace torva::common::transport
