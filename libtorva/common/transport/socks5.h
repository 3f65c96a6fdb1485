// SOCKS5 proxies (RFC 1928) for client connections, with user name and password authentication
// (RFC 1929) when the proxy's URL carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "libtorva/common/transport/conn.h"
#include "platform/status.h"

namespace torva::common::transport {

// A parsed `proxy_url`: "socks5://[user[:password]@]host:port". The password is a secret: no
// error or display form carries it.
struct ProxyURL {
  std::string address;  // host:port of the proxy
  std::string username;
  std::string password;

  // "socks5://<address>", with "<user>@" when there is one.
  std::string Display() const;
};

// Errors: "invalid proxy_url: <why>" (a scheme other than socks5, no host, no port).
platform::Result<ProxyURL> ParseProxyURL(std::string_view url);

// Asks the proxy at the other end of `conn` to connect to `host`:`port`. With `resolve_locally`
// the host name is resolved here and the proxy gets an address; otherwise the proxy gets the name.
// Everything happens within `timeout`. Errors read "socks5 proxy <address>: <why>", for example
// "... authentication failed" or "... connection refused" (the proxy's reply code).
platform::Status Socks5Connect(Conn& conn, const ProxyURL& proxy, std::string_view host,
                               uint16_t port, bool resolve_locally,
                               std::chrono::nanoseconds timeout);

}  // namespace torva::common::transport
