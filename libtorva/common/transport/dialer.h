// Dialer: how the network outputs open their connections. One dialer per configured host holds
// the network, the connect time-out, an optional SOCKS5 proxy and optional TLS settings, and opens
// a new connection on every Dial: TCP to the host (or to the proxy, which then connects to the
// host), then the TLS handshake naming the host.
//
//   auto tls = ClientTLS::New(config);                 // once per output
//   auto dialer = Dialer::New({.timeout = 5s, .tls = *tls});
//   auto conn = dialer->Dial("redis.example:6379");    // a transport::Conn, TLS included
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libtorva/common/transport/conn.h"
#include "libtorva/common/transport/socks5.h"
#include "libtorva/common/transport/tls.h"
#include "platform/status.h"

namespace torva::common::transport {

struct DialerSettings {
  std::string network = "tcp";          // "tcp", "tcp4", "tcp6"
  std::chrono::nanoseconds timeout{0};  // the whole of connect, proxy and handshake; 0: no limit
  std::string proxy_url;                // empty: connect directly
  bool proxy_use_local_resolver = false;
  std::shared_ptr<const ClientTLS> tls;  // null: plain TCP
};

class Dialer {
 public:
  // Fails for a `proxy_url` that ParseProxyURL refuses.
  static platform::Result<Dialer> New(DialerSettings settings);

  // Connects to `address` ("host:port").
  platform::Result<std::unique_ptr<Conn>> Dial(std::string_view address) const;

  const DialerSettings& settings() const { return settings_; }

 private:
  explicit Dialer(DialerSettings settings) : settings_(std::move(settings)) {}
  DialerSettings settings_;
  std::optional<ProxyURL> proxy_;
};

// `host` with `default_port` when it names none: "a" -> "a:5044", "a:1" stays, "::1" ->
// "[::1]:5044", "[::1]" -> "[::1]:5044".
std::string WithDefaultPort(std::string_view host, int default_port);

}  // namespace torva::common::transport
