/*
 * Sends windows of events over a connection and matches them with the server's acknowledgements.
 * Connection does this in lockstep: WriteWindow, then AwaitAcks. AsyncConnection splits the two,
 * with Send writing on the caller's thread and AckLoop reading on its own, joined by a queue of
 * pending windows. mu_ guards that queue, the in-flight count and the two end flags, while
 * write_mu_ keeps writers apart.
 */
#include "libtorva/outputs/ferrow/protocol.h"

#include <fmt/format.h>

namespace torva::outputs::ferrow {

using platform::Status;

Connection::Connection(std::unique_ptr<common::transport::Conn> conn,
                       std::chrono::nanoseconds timeout, int compression_level,
                       std::shared_ptr<Observer> observer)
    : conn_(std::move(conn)),
      timeout_(timeout),
      compression_level_(compression_level),
      observer_(std::move(observer)) {}

Status Connection::WriteWindow(DataFrames& frames, size_t first, size_t n) {
  SKARVEL_RETURN_IF_ERROR(writer_.Build(static_cast<uint32_t>(n), frames.Renumber(first, n),
                                        compression_level_, &out_));
  Status st = conn_->Write(out_, timeout_);
  if (!st.ok()) {
    observer_->WriteError(st);
    return st;
  }
  observer_->WriteBytes(static_cast<int>(out_.size()));
  return Status::OK();
}

// Bytes past the frames consumed stay in in_ for the next call, so acknowledgements of several
// windows may arrive in one read. With n = 50, frames carrying 20 and then 50 raise acked to 20,
// then finish the window.
SendResult Connection::AwaitAcks(int64_t n) {
  SendResult r;
  char buf[256];
  while (r.acked < n) {
    // Whole frames first: a server may acknowledge in several steps in one read.
    for (;;) {
      platform::Result<int64_t> seq = TakeAck(&in_);
      if (!seq.ok()) {
        r.error = seq.status();
        return r;
      }
      if (*seq < 0) break;
      if (*seq > n) {
        r.acked = n;
        r.error = Status::Error(
            fmt::format("invalid sequence number received (seq={}, expected={})", *seq, n));
        return r;
      }
      // A repeated or lower number must not take back progress already reported.
      r.acked = std::max(r.acked, *seq);
      if (r.acked == n) return r;
    }
    platform::Result<size_t> got = conn_->Read(buf, sizeof(buf), timeout_);
    if (!got.ok()) {
      observer_->ReadError(got.status());
      r.error = got.status();
      return r;
    }
    if (*got == 0) {
      r.error = Status::Error("EOF");
      observer_->ReadError(r.error);
      return r;
    }
    observer_->ReadBytes(static_cast<int>(*got));
    in_.append(buf, *got);
  }
  return r;
}

SendResult Connection::Send(DataFrames& frames, size_t first, size_t n) {
  if (Status st = WriteWindow(frames, first, n); !st.ok()) return SendResult{0, st};
  return AwaitAcks(static_cast<int64_t>(n));
}

AsyncConnection::AsyncConnection(std::unique_ptr<common::transport::Conn> conn,
                                 std::chrono::nanoseconds timeout, int compression_level,
                                 int pipelining, std::shared_ptr<Observer> observer)
    : conn_(std::move(conn), timeout, compression_level, std::move(observer)),
      pipelining_(static_cast<size_t>(std::max(pipelining, 1))) {
  // Started last, when conn_ and the state shared with the loop are already constructed.
  task_ = std::thread([this] { AckLoop(); });
}

AsyncConnection::~AsyncConnection() { Close(); }

Status AsyncConnection::Send(DataFrames& frames, size_t first, size_t n, Callback callback) {
  // Held from the wait until the window is queued, so queue order equals write order.
  // Acknowledgements do not name their window, and AckLoop relies on that order to match them.
  std::lock_guard writing(write_mu_);
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || task_ended_ || in_flight_ < pipelining_; });
    if (closed_ || task_ended_) {
      lock.unlock();
      Status st = Status::Error("connection closed");
      callback(0, st);
      return st;
    }
    ++in_flight_;
  }
  // Written without mu_, so AckLoop can go on finishing earlier windows meanwhile.
  Status st = conn_.WriteWindow(frames, first, n);
  bool queued = false;
  {
    // The acknowledgement task may have ended while the window was written (an error on an
    // earlier window): it no longer takes windows, so this one is answered here.
    std::lock_guard lock(mu_);
    if (!task_ended_) {
      // A failed write is queued too: AckLoop then reports it after the windows before it.
      queue_.push_back(Pending{static_cast<int64_t>(n), st, std::move(callback)});
      queued = true;
    }
  }
  if (!queued) {
    if (st.ok()) st = Status::Error("connection closed");
    callback(0, st);
    return st;
  }
  cv_.notify_all();
  return st;
}

void AsyncConnection::AckLoop() {
  Status last;
  for (;;) {
    Pending p;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // Closing alone does not end the loop while windows are queued; they are still taken out and
      // answered first.
      if (queue_.empty()) break;  // closed
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!p.write_error.ok()) {
      last = p.write_error;
      p.callback(0, last);
      break;
    }
    SendResult r = conn_.AwaitAcks(p.n);
    p.callback(r.acked, r.error);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    cv_.notify_all();
    if (!r.error.ok()) {
      last = r.error;
      break;
    }
  }
  // Ends a write that a Send may be busy with, since nobody will read its acknowledgements.
  conn_.Interrupt();
  std::deque<Pending> rest;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap: a concurrent Send either queued its window in time to
    // be answered below, or sees the flag and answers it itself.
    task_ended_ = true;
    rest.swap(queue_);
  }
  cv_.notify_all();
  if (last.ok()) last = Status::Error("EOF");
  for (Pending& p : rest) p.callback(0, last);
}

void AsyncConnection::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // Wakes AckLoop out of a blocked read, so the join need not wait for the timeout.
  conn_.Interrupt();
  // A thread cannot join itself, hence the check of the id.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

}  // namespace torva::outputs::ferrow
