/*
 * A worker thread reads from below and hands each message with its status to Next through slot_,
 * which mu_ guards. Next waits for the slot only as long as the timeout, while the worker keeps a
 * late message for a later call. The worker starts with the first call and ends after handing over
 * an error.
 */
#include "libtorva/reader/timeout.h"

#include <utility>

namespace torva::reader {

TimeoutReader::TimeoutReader(Reader* below, platform::Status timeout_error,
                             std::chrono::nanoseconds timeout)
    : below_(below),
      timeout_error_(timeout_error.ok() ? platform::Status::Timeout("timeout")
                                        : std::move(timeout_error)),
      timeout_(timeout) {}

TimeoutReader::~TimeoutReader() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void TimeoutReader::Work(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Message msg;
    platform::Status st = below_->Next(&msg);
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [this] { return !slot_.has_value(); })) return;
    // Read before st is moved into the slot, since the moved-from status could no longer tell
    // whether to stop.
    bool failed = !st.ok();
    slot_.emplace(std::move(msg), std::move(st));
    cv_.notify_all();
    if (failed) return;
  }
}

platform::Status TimeoutReader::Next(Message* msg) {
  std::unique_lock lock(mu_);
  if (worker_done_ && !slot_.has_value()) {
    lock.unlock();
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread([this](std::stop_token st) { Work(st); });
    lock.lock();
    worker_done_ = false;
  }
  if (!cv_.wait_for(lock, timeout_, [this] { return slot_.has_value(); })) {
    msg->Clear();
    return timeout_error_;
  }
  auto [m, st] = std::move(*slot_);
  slot_.reset();
  if (!st.ok()) worker_done_ = true;
  cv_.notify_all();
  *msg = std::move(m);
  return st;
}

}  // namespace torva::reader
