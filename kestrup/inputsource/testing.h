// For the tests of the network inputs: a connector whose outlet records every event, and can hold
// events back like a full pipeline. Only tests include this.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "kestrup/channel/outleter.h"
#include "libtorva/torva/event.h"

namespace kestrup::inputsource::testing {

class EventRecorder : public channel::Outleter {
 public:
  platform::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    done_.request_stop();
    cv_.notify_all();
    return {};
  }
  std::stop_token Done() const override { return done_.get_token(); }
  bool OnEvent(torva::Event e) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || closed_; });
    if (closed_) return false;
    events_.push_back(std::move(e));
    cv_.notify_all();
    return true;
  }
  // While held, OnEvent waits: a full pipeline.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<torva::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits up to ten seconds for at least `n` events.
  bool Await(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::stop_source done_;
  std::vector<torva::Event> events_;
  bool closed_ = false;
  bool held_ = false;
};

class RecordingConnector : public channel::Connector {
 public:
  explicit RecordingConnector(std::shared_ptr<EventRecorder> r) : r_(std::move(r)) {}
  platform::Result<std::shared_ptr<channel::Outleter>> Connect(const torva::cfg::Config&) override {
    return std::shared_ptr<channel::Outleter>(r_);
  }
  platform::Result<std::shared_ptr<channel::Outleter>> ConnectWith(
      const torva::cfg::Config& c, torva::publisher::ClientConfig client) override {
    last_client = std::move(client);
    return Connect(c);
  }
  torva::publisher::ClientConfig last_client;

 private:
  std::shared_ptr<EventRecorder> r_;
};

// A field of an event as text ("" when absent or not a text).
inline std::string Text(const torva::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  if (!v.ok() || (*v)->AsString() == nullptr) return "";
  return *(*v)->AsString();
}

}  // namespace kestrup::inputsource::testing
