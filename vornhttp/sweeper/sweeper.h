// Sweeping one directory tree: files whose names carry a Unix time further in the past than the
// configured interval are deleted. The files' own dates are never looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace vornhttp::sweeper {

using Clock = std::chrono::system_clock;

// What a sweep needs from its surroundings; tests replace both.
struct SweepEnv {
  std::function<Clock::time_point()> now;     // the current time
  std::function<void(std::string_view)> log;  // one console message per call
};

// The default environment: the system clock and the process's plain message logger.
SweepEnv DefaultSweepEnv();

// One directory and one run.
class Sweeper {
 public:
  Sweeper(std::string dir_path, double remove_interval, SweepEnv env)
      : dir_path_(std::move(dir_path)), remove_interval_(remove_interval), env_(std::move(env)) {}

  // Walks the tree under the directory, entries of each directory in byte order of their names,
  // without following symbolic links. Directories are descended into, never deleted; an expired
  // file or link is deleted and reported with "<path> removed", a failed deletion with
  // "<path> removing failed: <error>". Entries the walk cannot examine are skipped silently.
  // Returns early, between entries, once `stop` is signalled.
  void Sweep(std::stop_token stop = {}) const;

  // The Unix seconds written in a file's base name: the last "-"-separated piece, split at "_",
  // must give exactly two pieces, the first a signed decimal 64-bit integer.
  static platform::Result<std::int64_t> GetTimestamp(std::string_view name);

  // Whether `unix_seconds` lies strictly more than the interval's hours before now.
  bool CheckIfExpired(std::int64_t unix_seconds) const;

  const std::string& dir_path() const { return dir_path_; }
  double remove_interval() const { return remove_interval_; }

 private:
  void Visit(const std::string& path, bool is_dir, std::stop_token stop) const;
  void Judge(const std::string& path) const;

  std::string dir_path_;
  double remove_interval_;
  SweepEnv env_;
};

}  // namespace vornhttp::sweeper
