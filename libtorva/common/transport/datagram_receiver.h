// DatagramReceiver: one task that receives the datagrams of one UDP socket, many per system call.
//
// A datagram longer than the receive buffer arrives cut to it and marked truncated. When the
// handler cannot keep up (a full pipeline blocks it), the socket's receive buffer fills and the
// system drops further datagrams; the receiver learns how many from the socket and reports them,
// so no datagram is buffered without bound and no loss goes unreported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "libtorva/common/transport/socket.h"
#include "platform/status.h"

namespace torva::common::transport {

class DatagramHandler {
 public:
  virtual ~DatagramHandler() = default;
  // One datagram (cut to the buffer when `truncated`) and its sender as "host:port".
  virtual void Received(std::string_view bytes, std::string_view sender, bool truncated) = 0;
  // The system dropped `count` datagrams since the last report because the socket's buffer was
  // full. Reported after every batch and every second while idle, and at the end.
  virtual void Dropped(uint64_t /*count*/) {}
  // Ends each batch of received datagrams: senders that hand on events in bursts flush here.
  virtual void RoundDone() {}
  // A receive failed for another reason than the receiver's stop; receiving goes on.
  virtual void ReceiveFailed(const platform::Status& /*error*/) {}
};

class DatagramReceiver {
 public:
  // Receives from `socket` (bound, non-blocking) into buffers of `max_message_size` bytes; every
  // `poll_timeout` (at most a second) the wait is simply repeated. `handler` must outlive the
  // receiver.
  DatagramReceiver(Socket socket, size_t max_message_size, std::chrono::nanoseconds poll_timeout,
                   DatagramHandler* handler);
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  platform::Status Start();
  // Asks the task to end; returns at once. The handler must release a blocked Received itself.
  void RequestStop();
  void Wait();
  void Stop() {
    RequestStop();
    Wait();
  }
  int Port() const { return port_; }

 private:
  void Run();

  Socket socket_;
  Socket wake_;
  const size_t max_message_size_;
  const std::chrono::nanoseconds poll_timeout_;
  DatagramHandler* const handler_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::jthread task_;
};

}  // namespace torva::common::transport
