/*
 * Opens client connections over TCP or Unix sockets and moves bytes over them on non-blocking
 * descriptors. Dial connects a socket and wraps it in a Conn; Write and Read then try the system
 * call first and go to Await only when the kernel says it would block. Each call turns its
 * time-out into one fixed deadline, so retries after signals or partial transfers do not extend
 * it. Once ssl_ is set, Write and Read hand over to TLSWrite and TLSRead, which wait through the
 * same Await. The interrupted_ flag is checked around each wait, so another thread can end the
 * call.
 */
#include "libtorva/common/transport/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torva::common::transport {

using platform::Code;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Zero or a negative time-out gives the largest time point, which PollWait turns into -1, so poll
// waits without limit.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return Clock::time_point::max();
  return Clock::now() + timeout;
}

// Milliseconds until `deadline` for poll, rounded up; -1 for no deadline.
int PollWait(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left.count() <= 0) return 0;
  // Rounding up keeps 0 for a deadline that has passed: 0.4 ms left gives 1, where rounding down
  // would give 0 and end the wait early. The cap keeps the value within int; a wait cut short by
  // it goes round the caller's loop again.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits for a non-blocking connect on `fd`; returns 0 or the errno of the failure (ETIMEDOUT at
// the deadline).
int AwaitConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int wait = PollWait(deadline);
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) {
      if (wait != 0) continue;  // woken early by rounding: look again
      return ETIMEDOUT;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // Readiness only means that the connect has finished, well or badly; SO_ERROR holds the
    // outcome, 0 for success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// Starts a non-blocking connect and waits for it; 0 or the errno of the failure.
int ConnectOne(const Socket& s, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  if (::connect(s.fd(), addr, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return errno;
  return AwaitConnect(s.fd(), deadline);
}

std::string Reason(int err) {
  if (err == ETIMEDOUT) return "i/o timeout";
  std::string r = std::strerror(err);
  // Lowers the first letter so that the text reads on after the prefix, as in "connect: connection
  // refused".
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return "connect: " + r;
}

}  // namespace

// A Unix path gets one attempt. For TCP the first address that connects wins, and when none does,
// the error of the last attempt is the one reported.
platform::Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view network,
                                                   std::string_view address,
                                                   std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline = DeadlineAfter(timeout);
  auto fail = [&](const std::string& reason, Code code = Code::kError) {
    return Status(code, fmt::format("dial {} {}: {}", network, address, reason));
  };
  if (network == "unix") {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that the cleared sun_path supplies, so a
    // path exactly as long as the array is refused too.
    if (address.empty() || address.size() >= sizeof(un.sun_path)) {
      return fail("invalid socket path");
    }
    std::memcpy(un.sun_path, address.data(), address.size());
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(Reason(errno));
    int err = ConnectOne(s, reinterpret_cast<const sockaddr*>(&un), sizeof(un), deadline);
    if (err != 0) return fail(Reason(err), err == ETIMEDOUT ? Code::kTimeout : Code::kError);
    return std::make_unique<Conn>(std::move(s), std::string(network), std::string(address));
  }
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Status::Invalid(fmt::format("dial {}: unknown network {}", network, network));
  }
  SKARVEL_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  // An address such as ":80" has an empty host and dials localhost.
  const std::string host = host_port.first.empty() ? "localhost" : host_port.first;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), host_port.second.c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  // Frees the list on every way out of the function, while found stays usable as the loop's start.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int last = EHOSTUNREACH;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
      last = errno;
      continue;
    }
    last = ConnectOne(s, ai->ai_addr, ai->ai_addrlen, deadline);
    if (last == 0) {
      int one = 1;
      (void)::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::string remote = AddressText(ai->ai_addr, ai->ai_addrlen);
      return std::make_unique<Conn>(std::move(s), std::string(network), std::move(remote));
    }
    if (last == ETIMEDOUT) break;  // the one time-out is spent
  }
  return fail(Reason(last), last == ETIMEDOUT ? Code::kTimeout : Code::kError);
}

// Dial's sockets are non-blocking already; the flag is added for sockets that come from elsewhere.
// Read and Write need it, since only EAGAIN leads them to Await, where the deadline is applied.
Conn::Conn(Socket socket, std::string network, std::string remote)
    : socket_(std::move(socket)), network_(std::move(network)), remote_(std::move(remote)) {
  int flags = ::fcntl(socket_.fd(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
    (void)::fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK);
  }
}

// The body runs before the members are destroyed, so the SSL object goes while socket_ still owns
// the descriptor it uses.
Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Status Conn::Failure(std::string_view op, std::string_view reason, Code code) const {
  return Status(code, fmt::format("{} {} {}: {}", op, network_, remote_, reason));
}

// An expired deadline still polls once with a wait of 0, so a socket that is ready by then counts
// as ready and not as timed out.
Status Conn::Await(short events, Clock::time_point deadline, std::string_view op) {
  for (;;) {
    if (interrupted()) {
      return Failure(op, "use of closed network connection", Code::kCancelled);
    }
    pollfd p{socket_.fd(), events, 0};
    int wait = PollWait(deadline);
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(op, std::strerror(errno));
    if (n > 0) {
      // The shutdown in Interrupt also makes the socket ready, so the flag decides whether this
      // wake-up means data or cancellation.
      if (interrupted()) {
        return Failure(op, "use of closed network connection", Code::kCancelled);
      }
      return Status::OK();  // ready, or an error that the next call reports
    }
    if (wait == 0) return Failure(op, "i/o timeout", Code::kTimeout);
  }
}

Status Conn::Write(std::string_view data, std::chrono::nanoseconds timeout) {
  if (ssl_ != nullptr) return TLSWrite(data, timeout);
  // One deadline covers all of the data, not each send. After a failure some bytes may already
  // have gone out, and the status does not say how many.
  const Clock::time_point deadline = DeadlineAfter(timeout);
  while (!data.empty()) {
    if (interrupted()) {
      return Failure("write", "use of closed network connection", Code::kCancelled);
    }
    // MSG_NOSIGNAL turns a write to a departed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      SKARVEL_RETURN_IF_ERROR(Await(POLLOUT, deadline, "write"));
      continue;
    }
    return Failure("write", std::strerror(errno));
  }
  return Status::OK();
}

platform::Result<size_t> Conn::Read(char* buf, size_t size, std::chrono::nanoseconds timeout) {
  if (ssl_ != nullptr) return TLSRead(buf, size, timeout);
  const Clock::time_point deadline = DeadlineAfter(timeout);
  for (;;) {
    if (interrupted()) {
      return Failure("read", "use of closed network connection", Code::kCancelled);
    }
    ssize_t n = ::recv(socket_.fd(), buf, size, 0);
    if (n >= 0) {
      // A shut-down socket reads as the end of the stream; say why instead.
      if (n == 0 && interrupted()) {
        return Failure("read", "use of closed network connection", Code::kCancelled);
      }
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      SKARVEL_RETURN_IF_ERROR(Await(POLLIN, deadline, "read"));
      continue;
    }
    return Failure("read", std::strerror(errno));
  }
}

void Conn::Interrupt() {
  // The flag is set before the shutdown, so a thread woken by it finds the flag and reports
  // kCancelled. The exchange lets only the first call go on to the shutdown.
  if (interrupted_.exchange(true, std::memory_order_acq_rel)) return;
  // Wakes a poll on the socket at once; the descriptor itself stays until the owner closes it.
  if (socket_.valid()) (void)::shutdown(socket_.fd(), SHUT_RDWR);
}

}  // namespace torva::common::transport
