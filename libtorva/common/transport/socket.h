// Listening and receiving sockets of the network inputs: TCP and Unix-domain stream listeners and
// UDP receivers, made from the addresses users write ("host:port", a socket path).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/status.h"

namespace torva::common::transport {

// An owned file descriptor, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

// Splits "host:port" (the host may be empty, an IPv6 host is written in brackets). Errors:
// "address <a>: missing port in address", "address <a>: too many colons in address",
// "address <a>: missing ']' in address".
platform::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The text form of a socket address: "192.0.2.1:514", "[2001:db8::1]:514".
std::string AddressText(const struct sockaddr* addr, socklen_t len);

// A resolved address; an empty host means every local address.
struct ResolvedAddress {
  struct sockaddr_storage storage {};
  socklen_t len = 0;
  const struct sockaddr* addr() const { return reinterpret_cast<const struct sockaddr*>(&storage); }
};
// Resolves "host:port" for a socket of `socktype` (SOCK_STREAM or SOCK_DGRAM); the first address
// the resolver gives wins. Errors name the address and the resolver's reason.
platform::Result<ResolvedAddress> Resolve(std::string_view address, int socktype);

// A non-blocking TCP listener on "host:port" with SO_REUSEADDR (a restarted agent can listen again
// while old connections linger in TIME_WAIT).
platform::Result<Socket> ListenTCP(std::string_view address, int backlog = 1024);
// A non-blocking stream listener on a Unix-domain socket path; the path must not exist.
platform::Result<Socket> ListenUnix(const std::string& path, int backlog = 1024);
// A non-blocking UDP socket bound to "host:port". `read_buffer` > 0 sets the receive buffer; when
// the system caps it below the request, the cap is lifted where the process may do so.
platform::Result<Socket> BindUDP(std::string_view address, size_t read_buffer = 0);

// The port a bound socket listens on (0 when unknown); for tests that bind port 0.
int LocalPort(const Socket& socket);

}  // namespace torva::common::transport
