// Capturing log records in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libtorva/logp/encoder.h"
#include "libtorva/logp/level.h"

namespace torva::logp {

struct ObservedEntry {
  Severity severity;
  std::string logger;
  std::string message;
  std::string caller;             // "dir/file.cc:line"
  nlohmann::ordered_json fields;  // context and record fields as one object
  std::string line;               // the encoded record
};

// Keeps every record written while it is installed. Thread-safe.
class Observer {
 public:
  void Record(const Entry& entry, const std::string& line);
  std::vector<ObservedEntry> Entries() const;
  std::vector<std::string> Messages() const;
  // Waits until a record satisfies `match`, at most `timeout`; returns whether one did.
  bool WaitFor(const std::function<bool(const ObservedEntry&)>& match,
               std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ObservedEntry> entries_;
};

// Installs logging that records into a new observer (and writes nowhere else) with the given
// minimum level and debug selectors, and returns the observer.
std::shared_ptr<Observer> ObserveLogs(Level level = Level::kDebug,
                                      std::vector<std::string> selectors = {}, Layout layout = {});

}  // namespace torva::logp
