/*
 * Turns each log record into a self-contained ObservedEntry and keeps it in memory for tests to
 * inspect. ObserveLogs builds a core state that points at a new observer and installs it. Record
 * then appends entries and wakes waiters, while the readers copy or scan the list under the same
 * mutex.
 */
#include "libtorva/logp/observer.h"

#include <fmt/format.h>

#include "libtorva/logp/core.h"

namespace torva::logp {

void Observer::Record(const Entry& entry, const std::string& line) {
  ObservedEntry e{.severity = entry.severity,
                  .logger = std::string(entry.logger),
                  .message = std::string(entry.message),
                  .caller = fmt::format("{}:{}", entry.caller_file, entry.caller_line),
                  .fields = nlohmann::ordered_json::object(),
                  .line = line};
  // Context goes in first, so a record field with the same key overwrites the context value.
  for (const Field& f : entry.context) e.fields[f.key] = f.value;
  for (const Field& f : entry.fields) e.fields[f.key] = f.value;
  {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  cv_.notify_all();
}

std::vector<ObservedEntry> Observer::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> Observer::Messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.message);
  return out;
}

bool Observer::WaitFor(const std::function<bool(const ObservedEntry&)>& match,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held and rescans from the first entry, so earlier records count
  // too. `match` must not call back into this observer, because mu_ is not recursive.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : entries_) {
      if (match(e)) return true;
    }
    return false;
  });
}

std::shared_ptr<Observer> ObserveLogs(Level level, std::vector<std::string> selectors,
                                      Layout layout) {
  auto observer = std::make_shared<Observer>();
  auto state = std::make_shared<CoreState>();
  state->min_rank = static_cast<int>(level);
  state->filter_debug = !selectors.empty();
  state->selectors.insert(selectors.begin(), selectors.end());
  state->layout = layout;
  state->observer = observer;
  InstallCore(std::move(state));
  return observer;
}

}  // namespace torva::logp
