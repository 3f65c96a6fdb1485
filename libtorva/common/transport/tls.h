// TLS settings and the server side of TLS connections (OpenSSL).
//
// TLSConfig is the settings record of an `ssl` section; the network inputs read it as their server
// settings and the network outputs read the same record for their client connections.
//
//   supported_protocols   "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3" (default: TLSv1.2 and
//                         TLSv1.3); the lowest and highest named bound the versions offered.
//   cipher_suites         OpenSSL cipher names for TLS 1.2 and older
//   ("ECDHE-RSA-AES128-GCM-SHA256")
//                         and TLS 1.3 suite names ("TLS_AES_128_GCM_SHA256"); empty: OpenSSL's
//                         defaults.
//   curve_types           key exchange groups: "P-256", "P-384", "P-521", "X25519", "X448".
//   certificate, key,     a file path, or the PEM text itself.
//   certificate_authorities
//   key_passphrase        decrypts an encrypted key; never logged.
//   verification_mode     "full" (default), "strict", "certificate": peer certificates are checked
//                         against the authorities; "none": they are not checked (the host name
//                         check of "full" and "strict" is the client's business).
//   client_authentication (servers) "none", "optional" or "required"; default "required" when
//                         certificate_authorities are given, else "none".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace torva::common::transport {

struct TLSConfig {
  std::optional<bool> enabled;  // a present section is enabled unless it says otherwise
  std::string verification_mode = "full";
  std::vector<std::string> supported_protocols;
  std::vector<std::string> cipher_suites;
  std::vector<std::string> certificate_authorities;
  std::string certificate;
  std::string key;
  std::string key_passphrase;
  std::vector<std::string> curve_types;
  std::string client_authentication;  // empty: the default described above

  bool IsEnabled() const { return !enabled.has_value() || *enabled; }
  // Checks the names of modes, versions and client authentication.
  platform::Status Validate() const;
  static void Describe(torva::cfg::Record<TLSConfig>& r);
};

// What a finished handshake negotiated.
struct TLSInfo {
  std::string version;                         // "TLSv1.3"
  std::string cipher;                          // OpenSSL's name of the cipher suite
  std::string server_name;                     // the name the client asked for (SNI), "" when none
  std::vector<std::string> peer_certificates;  // subjects, the peer's own certificate first
};

// The server side of TLS: certificates, versions and ciphers loaded once, shared by every
// connection of one listener. Thread-safe.
class ServerTLS {
 public:
  // Loads the certificate, key and authorities. Errors name what could not be loaded, for
  // example "TLS: cannot load certificate <path>: <OpenSSL reason>".
  static platform::Result<std::shared_ptr<ServerTLS>> New(const TLSConfig& config,
                                                          std::string server_name);
  ~ServerTLS();
  ServerTLS(const ServerTLS&) = delete;
  ServerTLS& operator=(const ServerTLS&) = delete;

  // A server-side connection over `fd` (not owned), in accept state; null on allocation failure.
  SSL* NewConnection(int fd) const;
  const std::string& server_name() const { return server_name_; }

 private:
  ServerTLS() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string server_name_;
};

// The negotiated details of a connection whose handshake has finished.
TLSInfo ConnectionInfo(SSL* ssl);

// The text of the last OpenSSL error of this thread (and clears the queue), or `fallback`.
std::string LastTLSError(std::string_view fallback);

}  // namespace torva::common::transport
