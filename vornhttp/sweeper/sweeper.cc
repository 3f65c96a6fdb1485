/*
 * Walks a tree and deletes files by the time written in their names. Sweep examines the root,
 * Visit recurses through directories, and Judge handles everything else: it reads the seconds with
 * GetTimestamp, compares them with the clock in CheckIfExpired and unlinks what is too old. A name
 * without a usable timestamp is left alone without a message. The walk changes no member of the
 * Sweeper; its results are the deletions and the log lines.
 */
#include "vornhttp/sweeper/sweeper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <vector>

#include "libtorva/logp/stdlog.h"

namespace vornhttp::sweeper {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerHour = 3600 * kNanosPerSecond;

// The names in a directory, sorted bytewise; nothing when it cannot be read.
std::vector<std::string> ReadNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting is what makes the walk and its messages repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Joins and cleans lexically, the way reported paths are written.
std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Trailing slashes are dropped first, so "/a/b.log/" gives "b.log" instead of an empty name.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

SweepEnv DefaultSweepEnv() {
  return SweepEnv{[] { return Clock::now(); },
                  [](std::string_view message) { torva::logp::StdLogPrint(message); }};
}

platform::Result<std::int64_t> Sweeper::GetTimestamp(std::string_view name) {
  size_t dash = name.rfind('-');
  // "app-1700000000_1.log" leaves "1700000000_1.log" here, and the part before its single
  // underscore is "1700000000". A second underscore in this piece rejects the name.
  std::string_view last = dash == std::string_view::npos ? name : name.substr(dash + 1);
  size_t underscore = last.find('_');
  if (underscore == std::string_view::npos || last.find('_', underscore + 1) != last.npos) {
    return platform::Status::NotFound("no timestamp in file name");
  }
  std::string_view digits = last.substr(0, underscore);
  bool negative = false;
  // from_chars does not accept a leading plus, so one sign is taken off here; "++5" still leaves
  // "+5", which the parse refuses.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Parse the magnitude unsigned so that the most negative value is accepted too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars stops at the first character that is no digit, so "17000x0000" would pass as 17000
  // without the check on the end position.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return platform::Status::Invalid("malformed timestamp in file name");
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return platform::Status::Invalid("timestamp in file name out of range");
  }
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                  : static_cast<std::int64_t>(magnitude);
}

bool Sweeper::CheckIfExpired(std::int64_t unix_seconds) const {
  // 128 bits are needed because a large name overflows 64 bits once turned into nanoseconds:
  // 1700000000000 seconds is 1.7e21, against a limit of about 9.2e18.
  __int128 now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env_.now().time_since_epoch()).count();
  std::int64_t age = Saturate(now_ns - static_cast<__int128>(unix_seconds) * kNanosPerSecond);
  // Whole hours and remainder are converted apart to keep small differences: 24 hours and one
  // nanosecond gives 24 + 1/3.6e12, still greater than 24. Both parts carry the sign of the age,
  // so ten seconds ahead gives about -0.0028.
  double hours = static_cast<double>(age / kNanosPerHour) +
                 static_cast<double>(age % kNanosPerHour) / static_cast<double>(kNanosPerHour);
  return hours > remove_interval_;
}

void Sweeper::Sweep(std::stop_token stop) const {
  struct stat st;
  if (::lstat(dir_path_.c_str(), &st) != 0) return;  // a missing root sweeps nothing
  // A root that is a file or a link is judged by its own name like any other entry.
  Visit(dir_path_, S_ISDIR(st.st_mode), stop);
}

void Sweeper::Visit(const std::string& path, bool is_dir, std::stop_token stop) const {
  if (stop.stop_requested()) return;
  if (!is_dir) {
    Judge(path);
    return;
  }
  // The names are collected and the directory closed before the first child is visited, so
  // deletions do not disturb the listing and deep trees do not pile up open descriptors.
  for (const std::string& name : ReadNames(path)) {
    if (stop.stop_requested()) return;
    std::string child = JoinPath(path, name);
    struct stat st;
    // lstat: a link is judged as itself and never followed into a directory.
    if (::lstat(child.c_str(), &st) != 0) continue;
    Visit(child, S_ISDIR(st.st_mode), stop);
  }
}

void Sweeper::Judge(const std::string& path) const {
  platform::Result<std::int64_t> ts = GetTimestamp(BaseName(path));
  if (!ts.ok() || !CheckIfExpired(*ts)) return;
  // unlink never removes a directory, even one that replaced the file since it was examined.
  if (::unlink(path.c_str()) == 0) {
    env_.log(path + " removed");
  } else {
    // Taken before the message is built, since building strings may change errno.
    int err = errno;
    env_.log(path +
             " removing failed: " + platform::Status::FromErrno("remove " + path, err).message());
  }
}

}  // namespace vornhttp::sweeper
