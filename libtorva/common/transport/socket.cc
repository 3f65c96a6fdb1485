/*
 * Turns written addresses into non-blocking listening or receiving sockets, and socket addresses
 * back into text. The TCP and UDP functions go through Resolve, which splits the address and asks
 * getaddrinfo; they then create a socket, set its options and bind, in that order because
 * SO_REUSEADDR and IPV6_V6ONLY have to be in place when bind runs. A Socket owns the descriptor
 * from its creation, so an early error return closes it.
 */
#include "libtorva/common/transport/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torva::common::transport {

using platform::Status;

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

platform::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Status::Invalid(fmt::format("address {}: {}", address, why));
  };
  std::string host;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // For "[::1]:80" the closing bracket is at index 4, so the host is the 3 characters "::1" and
    // ":80" remains.
    host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("missing port in address");
    rest.remove_prefix(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(address.substr(0, colon));
    // The split is at the last colon, so one left in the host means an IPv6 address without
    // brackets: "::1:80" leaves "::1".
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    rest = address.substr(colon + 1);
  }
  return std::make_pair(std::move(host), std::string(rest));
}

std::string AddressText(const struct sockaddr* addr, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    // A dual-stack socket reports an IPv4 peer as ::ffff:192.0.2.1. The IPv4 address is the last 4
    // of the 16 bytes, from offset 12, and is printed alone so that a peer reads the same on
    // either kind of socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof(host));
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (addr->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    // A socket path need not end in a NUL, so the search for one is bounded by the length the
    // system gave. Unnamed sockets and abstract ones, whose name starts with a NUL, both become
    // "@".
    if (len > offsetof(sockaddr_un, sun_path) && un->sun_path[0] != '\0') {
      return std::string(un->sun_path,
                         strnlen(un->sun_path, len - offsetof(sockaddr_un, sun_path)));
    }
    return "@";
  }
  return "";
}

namespace {

// Whether the system has IPv6 sockets at all (a kernel may be started without them).
bool HasIPv6() {
  // Probed on the first call and kept for the life of the process; initialising a function-local
  // static is thread-safe.
  static const bool has = [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return has;
}

}  // namespace

platform::Result<ResolvedAddress> Resolve(std::string_view address, int socktype) {
  SKARVEL_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  auto& [host, port] = host_port;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // AI_PASSIVE makes a null host mean the wildcard address rather than loopback. AI_NUMERICSERV
  // refuses service names, so "http" is an error and not port 80.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Status::Invalid(fmt::format("address {}: {}", address, gai_strerror(rc)));
  }
  ResolvedAddress out;
  // Every local address: the IPv6 wildcard, where there is IPv6, takes IPv4 connections too.
  const struct addrinfo* pick = res;
  if (host.empty()) {
    const int family = HasIPv6() ? AF_INET6 : AF_INET;
    for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == family) {
        pick = ai;
        break;
      }
    }
  }
  // The entry lies in the resolver's list, so it is copied out before the list is freed.
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

namespace {

platform::Result<Socket> NewSocket(int family, int type) {
  // Setting both flags at creation leaves no moment in which a program started by another thread
  // could inherit the descriptor.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::FromErrno("socket", errno);
  return Socket(fd);
}

Status BindAndListen(const Socket& s, const struct sockaddr* addr, socklen_t len,
                     std::string_view what, int backlog) {
  if (::bind(s.fd(), addr, len) != 0) {
    return Status::FromErrno(fmt::format("listen {}: bind", what), errno);
  }
  // A backlog of 0 means bind only, which is what BindUDP asks for, as datagram sockets do not
  // listen.
  if (backlog > 0 && ::listen(s.fd(), backlog) != 0) {
    return Status::FromErrno(fmt::format("listen {}", what), errno);
  }
  return Status::OK();
}

}  // namespace

platform::Result<Socket> ListenTCP(std::string_view address, int backlog) {
  SKARVEL_ASSIGN_OR_RETURN(ResolvedAddress a, Resolve(address, SOCK_STREAM));
  SKARVEL_ASSIGN_OR_RETURN(Socket s, NewSocket(a.addr()->sa_family, SOCK_STREAM));
  int on = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (a.addr()->sa_family == AF_INET6) {
    int off = 0;  // dual stack for the wildcard
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  SKARVEL_RETURN_IF_ERROR(
      BindAndListen(s, a.addr(), a.len, fmt::format("tcp {}", address), backlog));
  return s;
}

platform::Result<Socket> ListenUnix(const std::string& path, int backlog) {
  struct sockaddr_un un {};
  un.sun_family = AF_UNIX;
  // The path must be shorter than sun_path to leave room for its final NUL, which the
  // zero-initialised struct already holds. Embedding a longer one would overrun the copy below.
  if (path.empty() || path.size() >= sizeof(un.sun_path)) {
    return Status::Invalid(fmt::format("listen unix {}: invalid socket path", path));
  }
  std::memcpy(un.sun_path, path.data(), path.size());
  SKARVEL_ASSIGN_OR_RETURN(Socket s, NewSocket(AF_UNIX, SOCK_STREAM));
  // The length covers the family field, the path and its NUL: with a 2-byte family, "/tmp/a" gives
  // 2 + 6 + 1 = 9.
  SKARVEL_RETURN_IF_ERROR(
      BindAndListen(s, reinterpret_cast<const sockaddr*>(&un),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1),
                    fmt::format("unix {}", path), backlog));
  return s;
}

platform::Result<Socket> BindUDP(std::string_view address, size_t read_buffer) {
  SKARVEL_ASSIGN_OR_RETURN(ResolvedAddress a, Resolve(address, SOCK_DGRAM));
  SKARVEL_ASSIGN_OR_RETURN(Socket s, NewSocket(a.addr()->sa_family, SOCK_DGRAM));
  if (a.addr()->sa_family == AF_INET6) {
    int off = 0;
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (read_buffer > 0) {
    // The option is an int, so a larger size_t is cut to INT32_MAX / 2, whose double still fits.
    int want = read_buffer > static_cast<size_t>(INT32_MAX / 2) ? INT32_MAX / 2
                                                                : static_cast<int>(read_buffer);
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0) {
      return Status::FromErrno("setsockopt SO_RCVBUF", errno);
    }
    // The system caps SO_RCVBUF at net.core.rmem_max (and reports twice the size it keeps); a
    // process with the right to lift the cap gets what was asked for.
    int got = 0;
    socklen_t len = sizeof(got);
    // With a cap of 212992, a request for 1048576 reads back as 425984; half of that is below the
    // request, so the forced option is tried. Its result is ignored: without the privilege the
    // socket keeps the capped buffer.
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got / 2 < want) {
      (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want));
    }
  }
  SKARVEL_RETURN_IF_ERROR(BindAndListen(s, a.addr(), a.len, fmt::format("udp {}", address), 0));
  return s;
}

// Also gives 0 for a Unix-domain socket, which has no port.
int LocalPort(const Socket& socket) {
  struct sockaddr_storage ss {};
  socklen_t len = sizeof(ss);
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace torva::common::transport
