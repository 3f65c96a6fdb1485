// The client side of network connections: dialing with a time-out, and reads and writes that give
// up after a time-out. The Redis client speaks through it; the network outputs will too.
//
// A time-out of zero or less waits without limit (the system's own connect time-out still
// applies to a connect). A connection is used by one task at a time; Interrupt alone may come
// from another task, to end a read or write that would otherwise wait on.
//
// StartTLS turns a connection into a TLS client connection (client_tls.cc): reads and writes then
// carry application data through TLS with the same time-outs and errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "libtorva/common/transport/socket.h"
#include "libtorva/common/transport/tls.h"
#include "platform/status.h"

namespace torva::common::transport {

class Conn {
 public:
  // Connects to `address` over `network`: "tcp", "tcp4", "tcp6" with "host:port" (every address
  // the name resolves to is tried in turn within the one time-out), or "unix" with a socket path.
  // Errors read "dial <network> <address>: <reason>"; an unknown network fails with
  // "dial <network>: unknown network <network>"; a time-out has the code kTimeout.
  static platform::Result<std::unique_ptr<Conn>> Dial(std::string_view network,
                                                      std::string_view address,
                                                      std::chrono::nanoseconds timeout);

  // Takes a connected socket (made non-blocking here).
  Conn(Socket socket, std::string network, std::string remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes all of `data`. Errors read "write <network> <remote>: <reason>"; a time-out
  // ("i/o timeout") has the code kTimeout, an interrupted write the code kCancelled.
  platform::Status Write(std::string_view data, std::chrono::nanoseconds timeout);
  // Reads what has arrived, at least one byte and at most `size`; 0 once the peer ended the
  // stream. Errors as for Write, with "read".
  platform::Result<size_t> Read(char* buf, size_t size, std::chrono::nanoseconds timeout);

  // Runs the TLS handshake as a client of `tls` within `timeout`, asking for `server_name` (sent
  // as SNI and checked against the server's certificate as `tls` says). Errors read
  // "TLS handshake with <remote>: <reason>"; a time-out has the code kTimeout.
  platform::Status StartTLS(const ClientTLS& tls, const std::string& server_name,
                            std::chrono::nanoseconds timeout);
  bool is_tls() const { return ssl_ != nullptr; }
  // What the handshake negotiated; empty without TLS.
  TLSInfo tls_info() const;

  // Ends the current and every later read and write at once ("use of closed network
  // connection"). Safe from any task.
  void Interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  const std::string& network() const { return network_; }
  const std::string& remote() const { return remote_; }
  int fd() const { return socket_.fd(); }

 private:
  // Waits until the socket is ready for `events` (POLLIN or POLLOUT) or the deadline passed.
  platform::Status Await(short events, std::chrono::steady_clock::time_point deadline,
                         std::string_view op);
  platform::Status Failure(std::string_view op, std::string_view reason,
                           platform::Code code = platform::Code::kError) const;
  platform::Status TLSWrite(std::string_view data, std::chrono::nanoseconds timeout);
  platform::Result<size_t> TLSRead(char* buf, size_t size, std::chrono::nanoseconds timeout);

  Socket socket_;
  std::string network_;
  std::string remote_;
  std::atomic<bool> interrupted_{false};
  SSL* ssl_ = nullptr;  // set by StartTLS
};

}  // namespace torva::common::transport
