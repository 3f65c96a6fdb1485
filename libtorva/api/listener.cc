/*
 * Turns the host setting into a listening TCP or Unix socket and hands out its connections until
 * it is closed. ResolveListenTarget picks the address without opening anything, and Listener::Open
 * then creates the socket together with a wake pipe. Accept polls both, so Close can end a wait by
 * setting closed_ and writing one byte to the pipe. Accept uses fd_ without a lock, so Release,
 * which closes it, must wait until Accept has returned for good. Accept does not check the peer;
 * the caller does that with Authorize.
 */
#include "libtorva/api/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace torva::api {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

platform::Status ParseError(std::string_view raw, std::string_view reason) {
  return platform::Status::Invalid(fmt::format("parse \"{}\": {}", raw, reason));
}

// Checks the port part of an authority ("host", "host:", "host:80", "[::1]:80").
platform::Status CheckAuthorityPort(std::string_view raw, std::string_view authority) {
  // Drops any user part. Without an "@", rfind gives npos and adding 1 wraps to 0, which keeps the
  // whole text.
  std::string_view host = authority.substr(authority.rfind('@') + 1);
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon == std::string_view::npos) return platform::Status::OK();
  // A last colon before the "]" belongs to the IPv6 address, as in "[::1]", so there is no port to
  // check.
  if (bracket != std::string_view::npos && colon < bracket) return platform::Status::OK();
  // Only digits are checked here. An empty port passes, and SplitHostPort refuses it later along
  // with ports out of range.
  for (char c : host.substr(colon + 1)) {
    if (!IsDigit(c)) {
      return ParseError(raw, fmt::format("invalid port \"{}\" after host", host.substr(colon)));
    }
  }
  return platform::Status::OK();
}

// Splits "host:port" (host possibly bracketed) and checks the port.
platform::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // Splitting at the last colon keeps a bracketed address whole: "[::1]:80" gives "[::1]" and
  // "80". For "::1:80" the host part "::1" still holds colons without brackets, so it is refused
  // as ambiguous.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return platform::Status::Invalid(
        fmt::format("listen tcp: address {}: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return platform::Status::Invalid(
        fmt::format("listen tcp: address {}: too many colons in address", address));
  }
  // The limit of five digits keeps std::stoi within int, so it cannot throw: "70000" converts and
  // then fails the range check. Port 0 is accepted and lets the kernel choose.
  bool valid = !port.empty() && port.size() <= 5;
  for (char c : port) valid = valid && IsDigit(c);
  if (!valid || std::stoi(std::string(port)) > 65535) {
    return platform::Status::Invalid(fmt::format("listen tcp: address {}: invalid port", port));
  }
  return std::make_pair(std::string(host), std::string(port));
}

// Any family other than IPv6 is read as IPv4, which holds because OpenTcp binds only these two.
// IPv6 addresses get brackets so that the port stays separable.
std::string FormatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
  return fmt::format("{}:{}", buf, ntohs(a->sin_port));
}

// Looks the name up with the reentrant call, doubling the buffer while it reports ERANGE. A zero
// return with no entry means the user does not exist, which is kept apart from a failed lookup.
platform::Result<uid_t> LookupUser(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no limit to suggest, so a fixed starting size is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int err;
  while ((err = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0) return platform::Status::FromErrno("lookup", err);
  if (found == nullptr) return platform::Status::NotFound(fmt::format("unknown user {}", name));
  return found->pw_uid;
}

// Whether a process is accepting on the Unix socket at `path`.
bool SocketInUse(const std::string& path) {
  // When no probe socket can be made the path counts as in use, so that the caller does not delete
  // a file it could not check.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies the terminating NUL too. The path must fit sun_path, which OpenUnix checks before it
  // calls this.
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int err = errno;
  close(fd);
  // Only ECONNREFUSED proves that nobody listens behind the file. Other failures, such as a denied
  // permission, count as in use.
  return rc == 0 || err != ECONNREFUSED;
}

}  // namespace

platform::Result<HostURL> ParseHostURL(std::string_view raw) {
  for (char c : raw) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(raw, "net/url: invalid control character in URL");
    }
  }
  HostURL url;
  std::string_view rest = raw.substr(0, raw.find('#'));
  // The scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // Digits and signs may continue a scheme but not begin one, so the text is then read as
      // having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      for (char s : rest.substr(0, i)) url.scheme.push_back(static_cast<char>(std::tolower(s)));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // The query goes before the authority is cut, so a "?" directly after the host ends it as well.
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    url.has_authority = true;
    url.authority = std::string(rest.substr(0, rest.find('/')));
    SKARVEL_RETURN_IF_ERROR(CheckAuthorityPort(raw, url.authority));
  } else if (url.scheme.empty()) {
    // Only the first segment is restricted, because a colon there could be mistaken for the end of
    // a scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  return url;
}

platform::Result<ListenTarget> ResolveListenTarget(const Settings& settings) {
  const NamedPipeSettings& pipe = settings.named_pipe;
  // Checked before the host is looked at, so the conflict is reported even when the host selects
  // TCP and neither field would be used.
  if (!pipe.user.empty() && !pipe.security_descriptor.empty()) {
    return platform::Status::Invalid(
        "user and security_descriptor are mutually exclusive, define only one of them");
  }
  const std::string& host = settings.host;
  ListenTarget target;
  if (host.starts_with(kNpipeScheme) || host.starts_with(kPipePrefix)) {
    std::string_view name = host;
    name.remove_prefix(host.starts_with(kNpipeScheme) ? kNpipeScheme.size() : kPipePrefix.size());
    target.kind = ListenTarget::Kind::kUnix;
    target.address = std::string(name);
    target.user = pipe.user;
    target.has_security_descriptor = !pipe.security_descriptor.empty();
    return target;
  }
  SKARVEL_ASSIGN_OR_RETURN(HostURL url, ParseHostURL(host));
  if (url.scheme.empty() && !url.has_authority) {
    target.address = fmt::format("{}:{}", host, settings.port);
  } else if (url.scheme == "http") {
    // The URL must bring its own port, as settings.port is not added here; without one,
    // SplitHostPort refuses the address.
    target.address = url.authority.substr(url.authority.rfind('@') + 1);
  } else if (url.scheme == "unix") {
    return platform::Status::Invalid(fmt::format(
        "cannot use {} as the host, unix sockets are not supported on Windows, use npipe instead",
        host));
  } else {
    return platform::Status::Invalid(
        fmt::format("unknown scheme {} for host string {}", url.scheme, host));
  }
  return target;
}

namespace {

// Binds the first usable address that the host resolves to and returns its descriptor, which the
// caller owns. `bound` is written only on success.
platform::Result<int> OpenTcp(const std::string& address, std::string* bound) {
  SKARVEL_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  const auto& [host, port] = host_port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE a null host, passed for an empty one, resolves to the wildcard addresses, so
  // ":5066" listens on all interfaces.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    return platform::Status::Error(
        fmt::format("listen tcp: lookup {}: {}", host, gai_strerror(gai)));
  }
  // IPv4 first, as "localhost" usually means 127.0.0.1 to clients.
  std::vector<addrinfo*> candidates;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) candidates.push_back(a);
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET6) candidates.push_back(a);
  }
  // Holds the latest failure and is returned when no candidate works; this first text remains if
  // there was no candidate at all.
  platform::Status last =
      platform::Status::Error(fmt::format("listen tcp {}: no suitable address found", address));
  int fd = -1;
  for (addrinfo* a : candidates) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = platform::Status::FromErrno(fmt::format("listen tcp {}: socket", address), errno);
      continue;
    }
    int one = 1;
    // Lets a restarted agent bind while old connections linger in TIME_WAIT. On Linux a port with
    // a live listener is still refused.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = platform::Status::FromErrno(fmt::format("listen tcp {}: bind", address), errno);
    } else if (listen(fd, SOMAXCONN) != 0) {
      last = platform::Status::FromErrno(fmt::format("listen tcp {}: listen", address), errno);
    } else {
      break;
    }
    // Runs after errno has been stored in `last`, since close may change it. The reset to -1 marks
    // this candidate as failed for the check after the loop.
    close(fd);
    fd = -1;
  }
  // The candidates point into this list, so it can be freed only once the loop is done.
  freeaddrinfo(list);
  if (fd < 0) return last;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // Asks the kernel for the address because port 0 in the request is replaced by a real port at
  // bind.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = FormatSockaddr(ss);
  return fd;
}

platform::Result<int> OpenUnix(const std::string& path) {
  sockaddr_un sa{};
  if (path.empty()) return platform::Status::Invalid("empty socket path");
  // A path of exactly the array's size is refused too, as the copy below needs one more byte for
  // the NUL.
  if (path.size() >= sizeof(sa.sun_path)) {
    return platform::Status::Invalid(
        fmt::format("socket path longer than {} bytes", sizeof(sa.sun_path) - 1));
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by an agent that ended without cleaning up is replaced; a live one (or any
  // other kind of file) is not.
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is left in place. Whatever stays
  // at the path makes bind fail with EADDRINUSE.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !SocketInUse(path)) {
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Status::FromErrno("socket", errno);
  platform::Status st_err;
  // A failed bind must not unlink, because the file at the path is not ours. The later branches
  // do, since bind has created it by then.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    st_err = platform::Status::FromErrno("bind", errno);
  } else if (chmod(path.c_str(), 0600) != 0) {
    // Nobody can connect before listen, so the mode is in place before the first peer.
    st_err = platform::Status::FromErrno("chmod", errno);
    unlink(path.c_str());
  } else if (listen(fd, SOMAXCONN) != 0) {
    st_err = platform::Status::FromErrno("listen", errno);
    unlink(path.c_str());
  }
  if (!st_err.ok()) {
    close(fd);
    return st_err;
  }
  return fd;
}

}  // namespace

// Fills the listener step by step. On an early return the unique_ptr destroys it, which closes
// what was opened so far and removes the socket file.
platform::Result<std::unique_ptr<Listener>> Listener::Open(const ListenTarget& target,
                                                           const logp::Logger& logger) {
  std::unique_ptr<Listener> l(new Listener());
  if (target.kind == ListenTarget::Kind::kUnix) {
    l->network_ = "unix";
    uid_t uid = geteuid();
    if (!target.user.empty()) {
      // Done before the socket is created, so an unknown user leaves no file behind.
      platform::Result<uid_t> found = LookupUser(target.user);
      if (!found.ok()) {
        // Each Wrap puts its text in front, so the message begins with "cannot generate" and ends
        // with the lookup's own error.
        return found.status()
            .Wrap(fmt::format("failed to retrieve the user {}", target.user))
            .Wrap("cannot generate security descriptor for the named pipe");
      }
      uid = *found;
    }
    if (target.has_security_descriptor) {
      logger.Warnf(
          "named_pipe.security_descriptor cannot be applied to the Unix socket {}; only the user "
          "running the agent may connect",
          target.address);
    }
    l->allowed_uid_ = uid;
    platform::Result<int> fd = OpenUnix(target.address);
    if (!fd.ok()) {
      return fd.status().Wrap(fmt::format("failed to listen on the named pipe {}", target.address));
    }
    l->fd_ = *fd;
    l->addr_ = target.address;
    l->unix_path_ = target.address;
    struct stat st {};
    // Records device and inode, by which Release can tell this file from a later one at the same
    // path.
    if (stat(target.address.c_str(), &st) == 0) {
      l->unix_dev_ = st.st_dev;
      l->unix_ino_ = st.st_ino;
    }
  } else {
    l->network_ = "tcp";
    SKARVEL_ASSIGN_OR_RETURN(l->fd_, OpenTcp(target.address, &l->addr_));
  }
  int wake[2];
  // The non-blocking mode keeps the write in Close from ever waiting.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return platform::Status::FromErrno("pipe", errno);
  l->wake_read_ = wake[0];
  l->wake_write_ = wake[1];
  return l;
}

Listener::~Listener() {
  Release();
  // The pipe outlives Release, so a Close that overlaps with Release still writes to a valid
  // descriptor.
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

platform::Status Listener::ClosedError() const {
  return platform::Status::Cancelled(
      fmt::format("accept {} {}: use of closed network connection", network_, addr_));
}

// Waits without a time limit on the socket and the wake pipe. The wake byte is never read, so the
// pipe stays readable and later calls fail at once as well.
platform::Result<int> Listener::Accept() {
  while (true) {
    if (closed_.load()) return ClosedError();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Status::FromErrno(fmt::format("accept {} {}", network_, addr_), errno);
    }
    // Tested before the socket, so a connection that is pending at the time of Close is not handed
    // out.
    if (closed_.load() || (fds[1].revents & POLLIN) != 0) return ClosedError();
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return conn;
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
        // These errors concern the interrupted call or one lost connection, not the listening
        // socket, so the wait starts again.
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // Out of resources for now: wait a little (or for Close) instead of spinning.
        pollfd wake{wake_read_, POLLIN, 0};
        poll(&wake, 1, 100);
        continue;
      }
      default:
        return platform::Status::FromErrno(fmt::format("accept {} {}", network_, addr_), errno);
    }
  }
}

// Only Open's Unix branch sets allowed_uid_, so TCP peers pass at the first line. The match is
// exact: with user 1000 allowed, even root is refused.
platform::Status Listener::Authorize(int conn_fd) const {
  if (!allowed_uid_.has_value()) return platform::Status::OK();
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(conn_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return platform::Status::FromErrno("peer credentials", errno);
  }
  if (cred.uid != *allowed_uid_) {
    return platform::Status(platform::Code::kInvalid,
                            fmt::format("peer user id {} is not allowed", cred.uid));
  }
  return platform::Status::OK();
}

platform::Status Listener::Close() {
  // The exchange lets just one caller through to write the wake byte. Release sets the flag too,
  // so a Close after it also fails.
  if (closed_.exchange(true)) return ClosedError().Wrap("close");
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(wake_write_, &byte, 1);
  return platform::Status::OK();
}

void Listener::Release() {
  // The lock and the reset of fd_ to -1 make repeated calls harmless: the descriptor is closed
  // once and the destructor can call this again.
  std::lock_guard lock(release_mu_);
  closed_.store(true);
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  if (!unix_path_.empty()) {
    // Remove the socket file only while it is still the one we created.
    struct stat st {};
    if (stat(unix_path_.c_str(), &st) == 0 && st.st_dev == unix_dev_ && st.st_ino == unix_ino_) {
      unlink(unix_path_.c_str());
    }
  }
}

}  // namespace torva::api
