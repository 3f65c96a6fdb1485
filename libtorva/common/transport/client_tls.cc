// The TLS half of Conn: the client handshake and application data through OpenSSL over the
// connection's non-blocking socket, waiting with the same deadlines and interruption as plain
// reads and writes.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "libtorva/common/transport/conn.h"

namespace torva::common::transport {

using platform::Code;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point Deadline(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return Clock::time_point::max();
  return Clock::now() + timeout;
}

// Why an OpenSSL call failed, for `ssl` after a return value `ret`.
std::string TLSReason(SSL* ssl, int ret, int err) {
  if (err == SSL_ERROR_SYSCALL) {
    unsigned long e = ERR_peek_error();
    if (e != 0) return LastTLSError("error");
    if (ret == 0 || errno == 0) return "connection closed by peer";
    return std::strerror(errno);
  }
  (void)ssl;
  return LastTLSError("TLS error");
}

// OpenSSL writes to the socket with write(), so a peer that has gone would raise SIGPIPE and end
// the process; plain writes avoid it with MSG_NOSIGNAL. While this lives, SIGPIPE is blocked on
// the calling thread, and one raised meanwhile is taken back before the mask is restored (unless
// one was already pending, which is left for its owner).
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    const int saved = errno;
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

Status Conn::StartTLS(const ClientTLS& tls, const std::string& server_name,
                      std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline = Deadline(timeout);
  const std::string what = "TLS handshake with " + remote_;
  NoSigpipe no_sigpipe;
  if (ssl_ != nullptr) return Status::Error(what + ": TLS already started");
  ssl_ = tls.NewConnection(socket_.fd(), server_name);
  if (ssl_ == nullptr) return Status::Error(what + ": " + LastTLSError("cannot allocate"));
  ERR_clear_error();
  for (;;) {
    if (interrupted()) {
      return Status(Code::kCancelled, what + ": use of closed network connection");
    }
    const int ret = SSL_connect(ssl_);
    if (ret == 1) break;
    const int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      Status st = Await(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "tls handshake");
      if (!st.ok()) {
        return Status(st.code(), what + ": " +
                                     std::string(st.code() == Code::kTimeout
                                                     ? "i/o timeout"
                                                     : "use of closed network connection"));
      }
      continue;
    }
    std::string reason;
    if (long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
      reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v));
      ERR_clear_error();
    } else {
      reason = TLSReason(ssl_, ret, err);
    }
    return Status::Error(what + ": " + reason);
  }
  if (Status st = tls.CheckPins(ssl_); !st.ok()) return st.Wrap(what);
  return Status::OK();
}

TLSInfo Conn::tls_info() const { return ssl_ == nullptr ? TLSInfo{} : ConnectionInfo(ssl_); }

Status Conn::TLSWrite(std::string_view data, std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline = Deadline(timeout);
  NoSigpipe no_sigpipe;
  while (!data.empty()) {
    if (interrupted()) {
      return Failure("write", "use of closed network connection", Code::kCancelled);
    }
    ERR_clear_error();
    size_t written = 0;
    const int ret = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (ret == 1) {
      data.remove_prefix(written);
      continue;
    }
    const int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      SKARVEL_RETURN_IF_ERROR(
          Await(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write"));
      continue;
    }
    if (interrupted()) {
      return Failure("write", "use of closed network connection", Code::kCancelled);
    }
    return Failure("write", TLSReason(ssl_, ret, err));
  }
  return Status::OK();
}

platform::Result<size_t> Conn::TLSRead(char* buf, size_t size, std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline = Deadline(timeout);
  NoSigpipe no_sigpipe;  // a read may write too (alerts, key updates)
  for (;;) {
    if (interrupted()) {
      return Failure("read", "use of closed network connection", Code::kCancelled);
    }
    ERR_clear_error();
    size_t got = 0;
    const int ret = SSL_read_ex(ssl_, buf, size, &got);
    if (ret == 1) return got;
    const int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_ZERO_RETURN) {
      if (interrupted()) {
        return Failure("read", "use of closed network connection", Code::kCancelled);
      }
      return size_t{0};
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      SKARVEL_RETURN_IF_ERROR(
          Await(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "read"));
      continue;
    }
    if (interrupted()) {
      return Failure("read", "use of closed network connection", Code::kCancelled);
    }
    return Failure("read", TLSReason(ssl_, ret, err));
  }
}

}  // namespace torva::common::transport
