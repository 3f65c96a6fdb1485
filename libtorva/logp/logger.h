// Named loggers on the process-wide structured logger, and the module-level logging functions.
//
//   logp::Logger log("registrar");
//   log.Infof("Loading registrar data from {}", path);
//   log.Debugw("state updated", {{"source", path}, {"offset", 42}});
//   logp::Debug("harvester", "opened {}", path);
//
// Formats use fmt syntax and are checked at compile time; the caller's file and line are taken
// where the call is written. A disabled debug call costs one relaxed atomic load when the level is
// above debug, and two plus a compare when the level is debug with selectors; its arguments are
// never formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libtorva/logp/core.h"
#include "libtorva/logp/field.h"
#include "libtorva/logp/level.h"

namespace torva::logp {

// A compile-time checked format string that also records where it was written.
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s,  // NOLINT: implicit so that calls read like fmt::format
                     std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};
template <typename... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

namespace detail {
inline bool RankEnabled(Level level) {
  return static_cast<int>(level) >= g_min_rank.load(std::memory_order_relaxed);
}
}  // namespace detail

// A named handle on the process-wide logger. Cheap to copy; safe to use from any thread.
class Logger {
 public:
  Logger() = default;  // the root logger (empty name)
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger& other) : name_(other.name_), context_(other.context_) {}
  Logger& operator=(const Logger& other) {
    name_ = other.name_;
    context_ = other.context_;
    debug_cache_.store(0, std::memory_order_relaxed);
    return *this;
  }

  const std::string& name() const { return name_; }
  // A logger named "<name>.<child>" (just "<child>" under the root).
  Logger Named(std::string_view child) const;
  // A logger that adds `fields` to every record, after the fields it had already.
  Logger With(std::initializer_list<Field> fields) const;

  // Whether debug records of this logger are written now.
  bool IsDebug() const {
    if (!detail::RankEnabled(Level::kDebug)) return false;
    uint64_t gen = detail::g_generation.load(std::memory_order_relaxed);
    uint64_t cached = debug_cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == gen) return (cached & 1) != 0;
    return RefreshDebug();
  }

  template <typename... Args>
  void Debugf(Format<Args...> f, Args&&... args) const {
    if (!IsDebug()) return;
    Log(Level::kDebug, Severity::kDebug, f.loc,
        fmt::vformat(f.fmt, fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Infof(Format<Args...> f, Args&&... args) const {
    LogF(Level::kInfo, Severity::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(Format<Args...> f, Args&&... args) const {
    LogF(Level::kWarning, Severity::kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(Format<Args...> f, Args&&... args) const {
    LogF(Level::kError, Severity::kError, f, std::forward<Args>(args)...);
  }
  // Written at the error level; passes a configured minimum level of critical.
  template <typename... Args>
  void Criticalf(Format<Args...> f, Args&&... args) const {
    LogF(Level::kCritical, Severity::kError, f, std::forward<Args>(args)...);
  }
  // Writes the record, flushes the output and ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(Format<Args...> f, Args&&... args) const {
    FatalMessage(f.loc, fmt::vformat(f.fmt, fmt::make_format_args(args...)));
  }

  // Key-value forms: a fixed message and fields.
  void Debugw(std::string_view message, std::initializer_list<Field> fields = {},
              std::source_location loc = std::source_location::current()) const {
    if (IsDebug()) Log(Level::kDebug, Severity::kDebug, loc, message, fields);
  }
  void Infow(std::string_view message, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (detail::RankEnabled(Level::kInfo)) Log(Level::kInfo, Severity::kInfo, loc, message, fields);
  }
  void Warnw(std::string_view message, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (detail::RankEnabled(Level::kWarning)) {
      Log(Level::kWarning, Severity::kWarn, loc, message, fields);
    }
  }
  void Errorw(std::string_view message, std::initializer_list<Field> fields = {},
              std::source_location loc = std::source_location::current()) const {
    if (detail::RankEnabled(Level::kError)) {
      Log(Level::kError, Severity::kError, loc, message, fields);
    }
  }
  // The fields as a vector, for records whose fields are built at run time.
  void Log(Level level, Severity severity, const std::source_location& loc,
           std::string_view message, std::span<const Field> fields = {}) const;

  // Call from a catch handler on the way out of a failing task: logs
  // "<message>. Recovering, but please report this." at error level with the fields "panic" (the
  // exception's text) and "stack" (the call stack), and returns normally.
  void Recover(std::string_view message,
               std::source_location loc = std::source_location::current()) const;

 private:
  template <typename... Args>
  void LogF(Level level, Severity severity, const Format<Args...>& f, Args&&... args) const {
    if (!detail::RankEnabled(level)) return;
    Log(level, severity, f.loc, fmt::vformat(f.fmt, fmt::make_format_args(args...)));
  }
  bool RefreshDebug() const;
  [[noreturn]] void FatalMessage(const std::source_location& loc, std::string_view message) const;

  std::string name_;
  std::shared_ptr<const std::vector<Field>> context_;
  // (generation << 1) | enabled, for the generation in which the decision was taken.
  mutable std::atomic<uint64_t> debug_cache_{0};
};

// ---- Module-level functions on the global (root) logger.

// Whether debug records for `selector` are written now.
bool IsDebug(std::string_view selector);
// Whether `selector` is in the installed selector set.
bool HasSelector(std::string_view selector);

template <typename... Args>
void Debug(std::string_view selector, Format<Args...> f, Args&&... args) {
  if (!detail::RankEnabled(Level::kDebug) || !IsDebug(selector)) return;
  Logger(std::string(selector))
      .Log(Level::kDebug, Severity::kDebug, f.loc,
           fmt::vformat(f.fmt, fmt::make_format_args(args...)));
}
template <typename... Args>
void Info(Format<Args...> f, Args&&... args) {
  if (!detail::RankEnabled(Level::kInfo)) return;
  Logger().Log(Level::kInfo, Severity::kInfo, f.loc,
               fmt::vformat(f.fmt, fmt::make_format_args(args...)));
}
template <typename... Args>
void Warn(Format<Args...> f, Args&&... args) {
  if (!detail::RankEnabled(Level::kWarning)) return;
  Logger().Log(Level::kWarning, Severity::kWarn, f.loc,
               fmt::vformat(f.fmt, fmt::make_format_args(args...)));
}
template <typename... Args>
void Err(Format<Args...> f, Args&&... args) {
  if (!detail::RankEnabled(Level::kError)) return;
  Logger().Log(Level::kError, Severity::kError, f.loc,
               fmt::vformat(f.fmt, fmt::make_format_args(args...)));
}
template <typename... Args>
void Critical(Format<Args...> f, Args&&... args) {
  if (!detail::RankEnabled(Level::kCritical)) return;
  Logger().Log(Level::kCritical, Severity::kError, f.loc,
               fmt::vformat(f.fmt, fmt::make_format_args(args...)));
}

// A debug function bound to one selector; keeps its enabled decision cached.
class DebugFunc {
 public:
  explicit DebugFunc(std::string selector) : logger_(std::move(selector)) {}
  template <typename... Args>
  void operator()(Format<Args...> f, Args&&... args) const {
    logger_.Debugf(f, std::forward<Args>(args)...);
  }
  bool enabled() const { return logger_.IsDebug(); }

 private:
  Logger logger_;
};
inline DebugFunc MakeDebug(std::string selector) { return DebugFunc(std::move(selector)); }

}  // namespace torva::logp
