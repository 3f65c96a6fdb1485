/*
 * Slows down reconnecting by holding back the return of a failed connect or publish. BackoffClient
 * forwards to its inner client and passes the status to WaitOnError, which resets the backoff or
 * sleeps on the calling thread.
 */
#include "libtorva/outputs/backoff.h"

#include <algorithm>

namespace torva::outputs {

EqualJitterBackoff::EqualJitterBackoff(Duration init, Duration max)
    : init_(init), max_(max), duration_(2 * init) {}

void EqualJitterBackoff::Reset() {
  std::lock_guard lock(mu_);
  duration_ = 2 * init_;
}

EqualJitterBackoff::Duration EqualJitterBackoff::Next() {
  std::lock_guard lock(mu_);
  // With init 1 s and max 60 s the waits lie in [1, 2), [2, 4), [4, 8) and so on, up to [30, 60).
  // A zero half skips the draw, whose range would be invalid.
  Duration half = duration_ / 2;
  Duration jitter{0};
  if (half.count() > 0) {
    jitter = Duration(std::uniform_int_distribution<int64_t>(0, half.count() - 1)(rng_));
  }
  duration_ = std::min(duration_ * 2, max_);
  return half + jitter;
}

bool EqualJitterBackoff::Wait() {
  // Next takes the same non-recursive mutex, so it must finish before the lock below.
  Duration d = Next();
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, d, [this] { return closed_; })) return false;
  last_ = std::chrono::steady_clock::now();
  return true;
}

void EqualJitterBackoff::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a waiter about to sleep can't miss it. Reset doesn't clear it.
    closed_ = true;
  }
  cv_.notify_all();
}

BackoffClient::BackoffClient(std::shared_ptr<NetworkClient> client, std::chrono::nanoseconds init,
                             std::chrono::nanoseconds max)
    : client_(std::move(client)), backoff_(init, max) {}

void BackoffClient::WaitOnError(const platform::Status& st) {
  if (st.ok()) {
    backoff_.Reset();
  } else {
    backoff_.Wait();
  }
}

platform::Status BackoffClient::Connect() {
  platform::Status st = client_->Connect();
  WaitOnError(st);
  return st;
}

platform::Status BackoffClient::Publish(Batch* batch) {
  platform::Status st = client_->Publish(batch);
  // The close status is dropped so the caller gets the publish error.
  if (!st.ok()) (void)client_->Close();
  WaitOnError(st);
  return st;
}

platform::Status BackoffClient::Close() {
  platform::Status st = client_->Close();
  backoff_.Close();
  return st;
}

std::string BackoffClient::String() const { return "backoff(" + client_->String() + ")"; }

void BackoffClient::Test(TestDriver& driver) { TestOrReport(client_.get(), driver); }

}  // namespace torva::outputs
