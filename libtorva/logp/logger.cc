/*
 * Holds the parts of the logger that need not be inline: deriving loggers, refreshing the cached
 * debug decision and passing records on to WriteRecord. Log does no level check of its own; the
 * inline callers test the level first so that disabled calls skip formatting.
 */
#include "libtorva/logp/logger.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <vector>

namespace torva::logp {
namespace {

// Takes at most 64 frames. backtrace_symbols returns a single allocation, so only the array is
// freed, not each string; if it fails, the stack is empty.
std::string CallStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string stack;
  if (symbols == nullptr) return stack;
  for (int i = 0; i < n; ++i) {
    stack += symbols[i];
    stack += '\n';
  }
  std::free(symbols);
  return stack;
}

// Rethrowing is how the type of the current exception is recovered. With no exception in flight
// the text is "unknown".
std::string CurrentExceptionText() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "unknown";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Logger Logger::Named(std::string_view child) const {
  Logger l(name_.empty() ? std::string(child) : name_ + "." + std::string(child));
  l.context_ = context_;
  return l;
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  // Builds a new vector because other loggers may share the old one; the logger With is called on
  // keeps its own fields.
  auto context = std::make_shared<std::vector<Field>>();
  if (context_) *context = *context_;
  context->insert(context->end(), fields.begin(), fields.end());
  Logger l(name_);
  l.context_ = std::move(context);
  return l;
}

bool Logger::RefreshDebug() const {
  // The generation is read before the decision. If a new state is installed in between, the result
  // is stored under the old generation and is worked out again after the bump. Generation 3 with
  // debug enabled is stored as 7.
  uint64_t gen = detail::g_generation.load(std::memory_order_acquire);
  bool enabled = DebugEnabledFor(name_);
  debug_cache_.store((gen << 1) | (enabled ? 1 : 0), std::memory_order_relaxed);
  return enabled;
}

void Logger::Log(Level level, Severity severity, const std::source_location& loc,
                 std::string_view message, std::span<const Field> fields) const {
  std::span<const Field> context;
  if (context_) context = *context_;
  WriteRecord(static_cast<int>(level), severity, name_, loc, message, context, fields);
}

void Logger::FatalMessage(const std::source_location& loc, std::string_view message) const {
  // Rank 5 lies above kCritical (3), so no Level set as the minimum filters the record out.
  Log(static_cast<Level>(5), Severity::kFatal, loc, message);
  Sync().ok();
  std::exit(1);
}

void Logger::Recover(std::string_view message, std::source_location loc) const {
  std::vector<Field> fields{Field("panic", CurrentExceptionText()), Field("stack", CallStack())};
  Log(Level::kError, Severity::kError, loc,
      fmt::format("{}. Recovering, but please report this.", message), fields);
}

bool IsDebug(std::string_view selector) {
  return detail::RankEnabled(Level::kDebug) && DebugEnabledFor(selector);
}

// The temporary pointer keeps the state alive during the lookup. This is plain membership: "*" in
// the set does not make other names match.
bool HasSelector(std::string_view selector) { return LoadCore()->selectors.contains(selector); }

}  // namespace torva::logp
