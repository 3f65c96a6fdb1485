// Test doubles for runner lists and reloaders: a factory whose runners report to a Journal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libtorva/cfgfile/reload_runner.h"

namespace torva::cfgfile::testing {

// What the runners did. A runner is labelled "<name>:<v>" from its subtree's `name` and `v` keys
// (`v` defaults to 0), so a changed value gives a new label.
class Journal {
 public:
  void Record(const std::string& what, const std::string& label) {
    std::lock_guard lock(mu_);
    if (what == "create") ++creates_[label];
    if (what == "start") ++live_[label];
    if (what == "stop" && --live_[label] == 0) live_.erase(label);
    cv_.notify_all();
  }
  // The labels of started and not yet stopped runners, with their counts.
  std::map<std::string, int> Live() const {
    std::lock_guard lock(mu_);
    return live_;
  }
  int Creates(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = creates_.find(label);
    return it == creates_.end() ? 0 : it->second;
  }
  // Waits until exactly `labels` run, one runner each.
  bool WaitLive(const std::vector<std::string>& labels) const {
    std::map<std::string, int> want;
    for (const auto& l : labels) ++want[l];
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return live_ == want; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, int> live_;
  std::map<std::string, int> creates_;
};

inline std::string Label(const cfg::Config& c) {
  auto name = c.String("name");
  auto v = c.String("v");
  return (name.ok() ? *name : "?") + ":" + (v.ok() ? *v : "0");
}

class FakeRunner : public Runner {
 public:
  FakeRunner(std::string label, std::shared_ptr<Journal> journal)
      : label_(std::move(label)), journal_(std::move(journal)) {}
  void Start() override { journal_->Record("start", label_); }
  void Stop() override { journal_->Record("stop", label_); }
  std::string String() const override { return "fake [" + label_ + "]"; }

 private:
  std::string label_;
  std::shared_ptr<Journal> journal_;
};

// Create fails with "cannot create <label>" for a subtree with `fail: true`; CheckConfig fails
// with "rejected <label>" for one with `bad: true`.
class FakeFactory : public RunnerFactory {
 public:
  explicit FakeFactory(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  platform::Result<std::unique_ptr<Runner>> Create(
      std::shared_ptr<publisher::PipelineConnector>, const cfg::Config& config,
      std::shared_ptr<publisher::DynamicFields>) const override {
    if (config.Bool("fail").value_or(false)) {
      return platform::Status::Invalid("cannot create " + Label(config));
    }
    journal_->Record("create", Label(config));
    return std::unique_ptr<Runner>(std::make_unique<FakeRunner>(Label(config), journal_));
  }
  platform::Status CheckConfig(const cfg::Config& config) const override {
    if (config.Bool("bad").value_or(false)) {
      return platform::Status::Invalid("rejected " + Label(config));
    }
    return platform::Status::OK();
  }

 private:
  std::shared_ptr<Journal> journal_;
};

inline cfg::Config Yaml(const std::string& text) {
  auto c = cfg::NewConfigFrom(text);
  EXPECT_TRUE(c.ok()) << text << ": " << c.status().message();
  return c.ok() ? *c : cfg::Config();
}

}  // namespace torva::cfgfile::testing
