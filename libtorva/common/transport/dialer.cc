/*
 * Opens client connections, directly or through a SOCKS5 proxy, with TLS on top when configured.
 * New parses the proxy URL once, so a bad one fails there and not on each Dial. Dial splits the
 * address, connects, asks the proxy for the target and then does the handshake, with these steps
 * sharing one time budget.
 */
#include "libtorva/common/transport/dialer.h"

#include <fmt/format.h>

#include <charconv>

namespace torva::common::transport {

using platform::Status;
using Clock = std::chrono::steady_clock;

platform::Result<Dialer> Dialer::New(DialerSettings settings) {
  Dialer d(std::move(settings));
  if (!d.settings_.proxy_url.empty()) {
    SKARVEL_ASSIGN_OR_RETURN(d.proxy_, ParseProxyURL(d.settings_.proxy_url));
  }
  return d;
}

platform::Result<std::unique_ptr<Conn>> Dialer::Dial(std::string_view address) const {
  const Clock::time_point start = Clock::now();
  auto left = [&]() -> std::chrono::nanoseconds {
    if (settings_.timeout.count() <= 0) return std::chrono::nanoseconds(0);
    // Zero stands for no limit, so a spent budget becomes 1 ns instead. With a 5 s time-out, 2 s
    // gone leaves 3 s and 6 s gone leaves 1 ns.
    return std::max(settings_.timeout - (Clock::now() - start), std::chrono::nanoseconds(1));
  };
  SKARVEL_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  std::unique_ptr<Conn> conn;
  if (proxy_.has_value()) {
    uint16_t port = 0;
    const std::string& p = host_port.second;
    // The SOCKS5 request carries the port as a 16-bit number, so 70000 is refused here before
    // anything connects.
    if (std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc()) {
      return Status::Invalid(fmt::format("address {}: invalid port", address));
    }
    SKARVEL_ASSIGN_OR_RETURN(conn, Conn::Dial(settings_.network, proxy_->address, left()));
    SKARVEL_RETURN_IF_ERROR(Socks5Connect(*conn, *proxy_, host_port.first, port,
                                          settings_.proxy_use_local_resolver, left()));
  } else {
    SKARVEL_ASSIGN_OR_RETURN(conn, Conn::Dial(settings_.network, address, left()));
  }
  if (settings_.tls != nullptr) {
    // The handshake names the target host, even when the TCP connection itself goes to the proxy.
    SKARVEL_RETURN_IF_ERROR(conn->StartTLS(*settings_.tls, host_port.first, left()));
  }
  return conn;
}

std::string WithDefaultPort(std::string_view host, int default_port) {
  if (host.starts_with('[')) {
    if (host.ends_with(']')) return fmt::format("{}:{}", host, default_port);
    return std::string(host);
  }
  const size_t colons = std::count(host.begin(), host.end(), ':');
  if (colons == 0) return fmt::format("{}:{}", host, default_port);
  if (colons > 1) return fmt::format("[{}]:{}", host, default_port);  // a bare IPv6 address
  return std::string(host);
}

}  // namespace torva::common::transport
