// The client side of the pipeline-server protocol over one connection: windows out,
// acknowledgements in.
//
// Connection sends one window at a time and waits for its acknowledgements (the synchronous
// client). AsyncConnection keeps up to `pipelining` windows in flight, their acknowledgements read
// in order by a task of its own that reports each window's outcome to the window's callback (the
// pipelining client).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libtorva/common/transport/conn.h"
#include "libtorva/outputs/ferrow/frames.h"
#include "libtorva/outputs/observer.h"
#include "platform/status.h"

namespace torva::outputs::ferrow {

// How a window ended: how many of its events the server took, and the failure, if any.
struct SendResult {
  int64_t acked = 0;
  platform::Status error;
};

class Connection {
 public:
  // `timeout` bounds the write of a window and each read of an acknowledgement.
  Connection(std::unique_ptr<common::transport::Conn> conn, std::chrono::nanoseconds timeout,
             int compression_level, std::shared_ptr<Observer> observer);

  // Writes frames [first, first + n) of `frames` as one window (renumbering them).
  platform::Status WriteWindow(DataFrames& frames, size_t first, size_t n);
  // Reads acknowledgements until the server took all `n` events of the window written last.
  // A failure keeps the number taken before it: "pennrow protocol error" for a frame that is not
  // an acknowledgement, "invalid sequence number received (seq=<s>, expected=<n>)" for an
  // acknowledgement past the window (then `acked` is n), or the read's error.
  SendResult AwaitAcks(int64_t n);
  // WriteWindow, then AwaitAcks.
  SendResult Send(DataFrames& frames, size_t first, size_t n);

  // Ends a running write or read at once, and every later one. Safe from any task.
  void Interrupt() { conn_->Interrupt(); }
  const common::transport::Conn& conn() const { return *conn_; }

 private:
  std::unique_ptr<common::transport::Conn> conn_;
  const std::chrono::nanoseconds timeout_;
  const int compression_level_;
  const std::shared_ptr<Observer> observer_;
  WindowWriter writer_;
  std::string out_;
  std::string in_;
};

class AsyncConnection {
 public:
  // Called once per window, on the acknowledgement task: (events taken, failure or OK).
  using Callback = std::function<void(int64_t acked, const platform::Status& error)>;

  AsyncConnection(std::unique_ptr<common::transport::Conn> conn, std::chrono::nanoseconds timeout,
                  int compression_level, int pipelining, std::shared_ptr<Observer> observer);
  // Closes.
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  // Waits until fewer than `pipelining` windows are in flight, writes the window and queues it
  // for its acknowledgements. The callback is called exactly once in every case: a failed write
  // is returned and given to the callback too; after Close, or once the acknowledgement task has
  // ended, the send fails with "connection closed" and the callback gets that at once.
  platform::Status Send(DataFrames& frames, size_t first, size_t n, Callback callback);

  // Ends the connection and the acknowledgement task; every window still waiting gets its
  // callback with 0 and the last error (or "EOF"). Safe from any task but the acknowledgement
  // task itself; idempotent.
  void Close();

 private:
  struct Pending {
    int64_t n;
    platform::Status write_error;
    Callback callback;
  };
  void AckLoop();

  Connection conn_;
  const size_t pipelining_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  size_t in_flight_ = 0;  // queued plus the one being read
  bool closed_ = false;
  bool task_ended_ = false;
  std::mutex write_mu_;  // one writer at a time
  std::thread task_;
};

}  // namespace torva::outputs::ferrow
