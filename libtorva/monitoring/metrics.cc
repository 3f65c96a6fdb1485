/*
 * Implements the metric variables that need more than a single inline atomic, along with the
 * constructors that register them and the helpers that report named values. Writers update a
 * variable through its own methods, and a read calls Visit, which passes the current value to a
 * Visitor. Variables guarded by a mutex copy their state out first and call the visitor with the
 * lock released.
 */
#include "libtorva/monitoring/metrics.h"

#include <fmt/format.h>

#include <ctime>

#include "libtorva/monitoring/namespace.h"

namespace torva::monitoring {
namespace {

// Registers the variable and returns it with its concrete type, so the caller can reach update
// methods such as Add or Set that a plain Var does not offer.
template <typename T>
std::shared_ptr<T> AddNew(Registry* registry, std::string_view name, std::shared_ptr<T> var,
                          VarOpts opts) {
  MustAdd(registry != nullptr ? registry : Default(), name, var, opts.mode);
  return var;
}

}  // namespace

std::string String::Get() const {
  std::lock_guard lock(mu_);
  return v_;
}

void String::Set(std::string v) {
  std::lock_guard lock(mu_);
  v_ = std::move(v);
}

void String::Visit(Mode, Visitor& v) const { v.OnString(Get()); }

std::chrono::system_clock::time_point Timestamp::Get() const {
  // The clock's own tick may be coarser than a nanosecond, hence the cast back to its duration
  // type.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanos_.load(std::memory_order_relaxed))));
}

void Timestamp::Set(std::chrono::system_clock::time_point t) {
  nanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
               std::memory_order_relaxed);
}

void Timestamp::Visit(Mode, Visitor& v) const { v.OnString(FormatTimestamp(Get())); }

void Func::Visit(Mode mode, Visitor& v) const {
  // The group is opened and closed even without a callback, so an empty Func reads as an empty
  // group.
  v.OnRegistryStart();
  if (fn_) fn_(mode, v);
  v.OnRegistryFinished();
}

void UniqueList::Add(const std::string& name) {
  std::lock_guard lock(mu_);
  ++counts_[name];
}

void UniqueList::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(name);
  // Removing an unknown name does nothing, so a counter never goes below zero. Erasing at zero
  // keeps the map limited to names in use.
  if (it == counts_.end()) return;
  if (--it->second <= 0) counts_.erase(it);
}

void UniqueList::Visit(Mode, Visitor& v) const {
  int64_t count = 0;
  std::vector<std::string> names;
  {
    // Total and names are gathered under one lock, so they describe the same moment. For counters
    // a = 2 and b = 1, the group reads count 3 with names a and b.
    std::lock_guard lock(mu_);
    for (const auto& [name, n] : counts_) {
      count += n;
      if (n > 0) names.push_back(name);
    }
  }
  v.OnRegistryStart();
  ReportInt(v, "count", count);
  ReportStringSlice(v, "names", names);
  v.OnRegistryFinished();
}

std::shared_ptr<Int> NewInt(Registry* r, std::string_view name, VarOpts opts) {
  return AddNew(r, name, std::make_shared<Int>(), opts);
}
std::shared_ptr<Uint> NewUint(Registry* r, std::string_view name, VarOpts opts) {
  return AddNew(r, name, std::make_shared<Uint>(), opts);
}
std::shared_ptr<Bool> NewBool(Registry* r, std::string_view name, VarOpts opts) {
  return AddNew(r, name, std::make_shared<Bool>(), opts);
}
std::shared_ptr<String> NewString(Registry* r, std::string_view name, VarOpts opts) {
  return AddNew(r, name, std::make_shared<String>(), opts);
}
std::shared_ptr<Timestamp> NewTimestamp(Registry* r, std::string_view name, VarOpts opts) {
  return AddNew(r, name, std::make_shared<Timestamp>(), opts);
}
std::shared_ptr<Func> NewFunc(Registry* r, std::string_view name, Func::Callback fn, VarOpts opts) {
  return AddNew(r, name, std::make_shared<Func>(std::move(fn)), opts);
}
std::shared_ptr<UniqueList> NewUniqueList(Registry* r, std::string_view name, VarOpts opts) {
  return AddNew(r, name, std::make_shared<UniqueList>(), opts);
}

// Like the other helpers, this sends the key immediately before its value; the visitor relies on
// that order to pair them.
void ReportInt(Visitor& v, std::string_view name, int64_t value) {
  v.OnKey(name);
  v.OnInt(value);
}
void ReportFloat(Visitor& v, std::string_view name, double value) {
  v.OnKey(name);
  v.OnFloat(value);
}
void ReportBool(Visitor& v, std::string_view name, bool value) {
  v.OnKey(name);
  v.OnBool(value);
}
void ReportString(Visitor& v, std::string_view name, std::string_view value) {
  v.OnKey(name);
  v.OnString(value);
}
void ReportStringSlice(Visitor& v, std::string_view name, const std::vector<std::string>& value) {
  v.OnKey(name);
  v.OnStringSlice(value);
}
void ReportNamespace(Visitor& v, std::string_view name, const std::function<void()>& nested) {
  v.OnKey(name);
  v.OnRegistryStart();
  // `nested` reports its values between the start and finish calls, which places them under
  // `name`.
  nested();
  v.OnRegistryFinished();
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down rather than toward zero, so that times before the epoch keep a millisecond part of
  // 0 to 999. For ms = -1, secs is -1000 / 1000 = -1 and the remainder is -1 + 1000 = 999, which
  // prints as 23:59:59.999 on the last day of 1969.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  // gmtime_r fills a local struct, so threads can format at the same time without sharing a
  // buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", std::string_view(buf, n),
                     static_cast<int>(ms - static_cast<int64_t>(secs) * 1000));
}

}  // namespace torva::monitoring
