// Metric variable kinds and their constructors.
//
//   auto acked = monitoring::NewUint(registry, "events.acked");  // null registry: Default()
//   acked->Add(n);  // one relaxed atomic add
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/monitoring/registry.h"
#include "platform/status.h"

namespace torva::monitoring {

class Int : public Var {
 public:
  int64_t Get() const { return v_.load(std::memory_order_relaxed); }
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void Sub(int64_t d) { v_.fetch_sub(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }
  void Visit(Mode, Visitor& v) const override { v.OnInt(Get()); }

 private:
  std::atomic<int64_t> v_{0};
};

// Read as an integer with the top bit cleared.
class Uint : public Var {
 public:
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }
  void Set(uint64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(uint64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void Sub(uint64_t d) { v_.fetch_sub(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }
  void Visit(Mode, Visitor& v) const override {
    v.OnInt(static_cast<int64_t>(Get() & 0x7fffffffffffffffULL));
  }

 private:
  std::atomic<uint64_t> v_{0};
};

class Bool : public Var {
 public:
  bool Get() const { return v_.load(std::memory_order_relaxed); }
  void Set(bool v) { v_.store(v, std::memory_order_relaxed); }
  void Visit(Mode, Visitor& v) const override { v.OnBool(Get()); }

 private:
  std::atomic<bool> v_{false};
};

class String : public Var {
 public:
  std::string Get() const;
  void Set(std::string v);
  void Clear() { Set(""); }
  void Fail(const platform::Status& error) { Set(error.message()); }
  void Visit(Mode, Visitor& v) const override;

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// Read as UTC text "2020-05-07T12:00:01.250Z"; the text is made once per value.
class Timestamp : public Var {
 public:
  std::chrono::system_clock::time_point Get() const;
  void Set(std::chrono::system_clock::time_point t);
  void Visit(Mode, Visitor& v) const override;

 private:
  // Nanoseconds since the epoch: set on hot paths (once per event), formatted only when read.
  std::atomic<int64_t> nanos_{0};
};

// A value computed at every read: the callback reports any number of values and groups with the
// Report* helpers below.
class Func : public Var {
 public:
  using Callback = std::function<void(Mode, Visitor&)>;
  explicit Func(Callback fn) : fn_(std::move(fn)) {}
  void Visit(Mode mode, Visitor& v) const override;

 private:
  Callback fn_;
};

// Per-name counters; read as a group with "count" (sum of all counters) and "names" (the names
// whose counter is above 0).
class UniqueList : public Var {
 public:
  void Add(const std::string& name);
  void Remove(const std::string& name);
  void Visit(Mode, Visitor& v) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counts_;
};

// Constructors: add a new variable to `registry` (Default() when null). A name already used stops
// the process.
std::shared_ptr<Int> NewInt(Registry* registry, std::string_view name, VarOpts opts = {});
std::shared_ptr<Uint> NewUint(Registry* registry, std::string_view name, VarOpts opts = {});
std::shared_ptr<Bool> NewBool(Registry* registry, std::string_view name, VarOpts opts = {});
std::shared_ptr<String> NewString(Registry* registry, std::string_view name, VarOpts opts = {});
std::shared_ptr<Timestamp> NewTimestamp(Registry* registry, std::string_view name,
                                        VarOpts opts = {});
std::shared_ptr<Func> NewFunc(Registry* registry, std::string_view name, Func::Callback fn,
                              VarOpts opts = {});
std::shared_ptr<UniqueList> NewUniqueList(Registry* registry, std::string_view name,
                                          VarOpts opts = {});

// Helpers for Func callbacks.
void ReportInt(Visitor& v, std::string_view name, int64_t value);
void ReportFloat(Visitor& v, std::string_view name, double value);
void ReportBool(Visitor& v, std::string_view name, bool value);
void ReportString(Visitor& v, std::string_view name, std::string_view value);
void ReportStringSlice(Visitor& v, std::string_view name, const std::vector<std::string>& value);
void ReportNamespace(Visitor& v, std::string_view name, const std::function<void()>& nested);

// The UTC text form of Timestamp.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace torva::monitoring
