// The process-wide logging state. Replaced as a whole by Configure; readers take a consistent
// snapshot. Before the first Configure everything logged is discarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "libtorva/logp/encoder.h"
#include "libtorva/logp/field.h"
#include "libtorva/logp/level.h"
#include "libtorva/logp/output.h"

namespace torva::logp {

class Observer;

namespace detail {
// The lowest level (as a rank, Level values) any record may have to be written; the one load on the
// fast path of disabled records. Above every level until logging is configured.
inline constexpr int kDiscardAll = 127;
inline std::atomic<int> g_min_rank{kDiscardAll};
// Bumped after each installation; loggers cache their debug decision per generation.
inline std::atomic<uint64_t> g_generation{1};
}  // namespace detail

struct CoreState {
  int min_rank = detail::kDiscardAll;
  // With selectors a debug record is written only for a logger whose full name is in the set, or
  // for any logger when the set holds "*". Without selectors every debug record is written.
  bool filter_debug = false;
  std::set<std::string, std::less<>> selectors;
  Layout layout;
  std::shared_ptr<Output> output;      // null: nothing is written
  std::shared_ptr<Observer> observer;  // tests only
};

std::shared_ptr<const CoreState> LoadCore();
// Flushes the previous state's output, then installs `state` in one step.
void InstallCore(std::shared_ptr<const CoreState> state);

// Whether a debug record of logger `name` passes the installed level and selectors.
bool DebugEnabledFor(std::string_view name);

// Writes one record through the installed state. `rank` is the level used for filtering (Level
// values; panic and fatal rank above critical), `severity` the level printed.
void WriteRecord(int rank, Severity severity, std::string_view logger,
                 const std::source_location& caller, std::string_view message,
                 std::span<const Field> context, std::span<const Field> fields);

// Flushes the installed output.
platform::Status Sync();

}  // namespace torva::logp
