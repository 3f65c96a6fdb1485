// StreamServer: one task that serves a listening stream socket (TCP, optionally with TLS, or a
// Unix-domain socket) and all of its connections through one epoll loop: accepting, TLS
// handshakes, reading, the connection limit and idle time-outs. There is never a task per
// connection.
//
// The handler's callbacks run on the server's task. A receiver may block in Receive (a full
// pipeline): the whole server then stops reading, which the peers see as TCP flow control. Time
// spent inside callbacks does not count towards a connection's idle time. Whoever can block a
// callback must also be able to release it (the inputs close their outlet) before Wait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libtorva/common/transport/socket.h"
#include "libtorva/common/transport/tls.h"
#include "platform/status.h"

namespace torva::common::transport {

// The far end of an accepted connection.
struct Peer {
  std::string remote_address;  // "host:port"; empty for Unix-domain sockets
};

// Receives one connection's bytes. Used only on the server's task.
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;
  // A TLS handshake finished (TLS listeners only; before the first Receive).
  virtual void Secured(const TLSInfo& /*info*/) {}
  // Bytes as they arrive. An error closes the connection and is handed to Closed.
  virtual platform::Status Receive(std::string_view bytes) = 0;
  // The peer ended its stream. An error is handed to Closed.
  virtual platform::Status End() = 0;
  // The last call: OK after a clean End, otherwise why the connection was closed (an error of
  // Receive or End, a read or handshake failure, "i/o timeout", or the server's stop:
  // kClosedConnection).
  virtual void Closed(const platform::Status& reason) = 0;
};

// The reason given to the connections that the server's stop closes.
inline constexpr const char* kClosedConnection = "use of closed network connection";
// The reason given to connections that were idle for the time-out.
inline constexpr const char* kIdleTimeout = "read: i/o timeout";

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // A connection was accepted (before any TLS handshake). Returns its receiver (not null).
  virtual std::unique_ptr<StreamReceiver> Accepted(const Peer& peer) = 0;
  // Accepting failed for another reason than the server's stop; the server goes on.
  virtual void AcceptFailed(const platform::Status& /*error*/) {}
  // Ends each round of the loop in which bytes were received: senders that hand on events in
  // bursts flush here.
  virtual void RoundDone() {}
};

struct StreamServerSettings {
  // A connection that delivers no bytes for this long is closed; zero or less: never.
  std::chrono::nanoseconds idle_timeout{0};
  // At most this many connections are open at once; accepting waits while the limit is reached.
  // Zero or less: no limit.
  int max_connections = 0;
  std::shared_ptr<ServerTLS> tls;  // null: plain connections
};

class StreamServer {
 public:
  // Serves `listener` (a listening, non-blocking socket) once started. `handler` must outlive the
  // server.
  StreamServer(Socket listener, StreamServerSettings settings, StreamHandler* handler);
  // Stops and waits.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Starts the task. Errors when the loop cannot be set up.
  platform::Status Start();
  // Asks the task to close the listener and every connection (each gets Closed with
  // kClosedConnection) and to end. Returns at once; safe from any thread, more than once.
  void RequestStop();
  // Waits for the task to end.
  void Wait();
  void Stop() {
    RequestStop();
    Wait();
  }

  // Connections open now.
  int Connections() const { return open_.load(std::memory_order_relaxed); }
  // The listener's port (TCP), for tests that listen on port 0.
  int Port() const { return port_; }

 private:
  class Loop;

  std::unique_ptr<Loop> loop_;
  std::jthread task_;
  std::atomic<int> open_{0};
  int port_ = 0;
};

}  // namespace torva::common::transport
