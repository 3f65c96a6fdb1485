/*
 * Reads facts about processes from the /proc file system. Stat lines go through ReadText and
 * ParseProcStat, which yields raw ticks and pages; the callers turn these into milliseconds, bytes
 * and a wall-clock start time, the last with the help of BootTime. Stat lines and cgroup listings
 * are parsed apart from the reading, so both parsers work on plain text. Nothing is cached, and a
 * process may end between two reads of one call.
 */
#include "platform/procinfo.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Pid 0 stands for the calling process. ReadProcessInfo, OpenHandleCount, ProcessCwd and
// ProcessExe pass it through to here.
std::string ProcPath(pid_t pid, std::string_view leaf) {
  std::string path = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  path += '/';
  path.append(leaf);
  return path;
}

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Status::FromErrno(path, errno != 0 ? errno : ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Status::FromErrno(path, errno);
  // readlink writes no terminating zero, so the length has to come from n.
  return std::string(buf.data(), static_cast<size_t>(n));
}

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  // The number must take up the whole text: "12x" stops short of the end, an empty text or an
  // overflow sets ec.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

uint64_t TicksToMs(uint64_t ticks) {
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // At 100 ticks per second, 250 ticks give 250 * 1000 / 100 = 2500 ms. Multiplying first keeps
  // the fractions of a second.
  return ticks * 1000 / static_cast<uint64_t>(hz);
}

// Seconds since the epoch when the system booted, from the "btime" line of /proc/stat.
Result<int64_t> BootTime() {
  SKARVEL_ASSIGN_OR_RETURN(std::string text, ReadText("/proc/stat"));
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      int64_t t = 0;
      if (ParseNumber(std::string_view(line).substr(6), &t)) return t;
    }
  }
  return Status::NotFound("btime not found in /proc/stat");
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (name) state ppid ...": the name ends at the last ')' because it may hold one itself.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Status::Invalid("malformed process stat line");
  }
  ProcStat st;
  // In "12 (a) b (c))" open is 3 and close is 12, so the 8 characters from index 4 are taken: "a)
  // b (c)".
  st.name = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;  // fields[0] is the state (field 3 of the line)
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Field numbers as in proc(5), relative to the state field 3.
  auto field = [&fields](int number) { return fields[static_cast<size_t>(number - 3)]; };
  // The highest field used is 24, at index 21, so 22 entries are needed. The size test has to come
  // first because field() checks no bounds.
  if (fields.size() < 22 || field(3).size() != 1) {
    return Status::Invalid("malformed process stat line");
  }
  st.state = field(3)[0];
  if (!ParseNumber(field(4), &st.ppid) || !ParseNumber(field(14), &st.utime_ticks) ||
      !ParseNumber(field(15), &st.stime_ticks) || !ParseNumber(field(20), &st.num_threads) ||
      !ParseNumber(field(22), &st.start_ticks) || !ParseNumber(field(24), &st.rss_pages)) {
    return Status::Invalid("malformed process stat line");
  }
  return st;
}

Result<ProcessInfo> ReadProcessInfo(pid_t pid) {
  SKARVEL_ASSIGN_OR_RETURN(std::string text, ReadText(ProcPath(pid, "stat")));
  SKARVEL_ASSIGN_OR_RETURN(ProcStat st, ParseProcStat(text));
  ProcessInfo info;
  info.pid = pid == 0 ? ::getpid() : pid;
  info.name = std::move(st.name);
  info.user_ms = TicksToMs(st.utime_ticks);
  info.system_ms = TicksToMs(st.stime_ticks);
  long page = ::sysconf(_SC_PAGESIZE);
  // A negative page count becomes 0 before the cast, which would otherwise turn it into a huge
  // number. 321 pages of 4096 bytes give 1314816.
  info.rss_bytes = static_cast<uint64_t>(st.rss_pages > 0 ? st.rss_pages : 0) *
                   static_cast<uint64_t>(page > 0 ? page : 4096);
  info.num_threads = st.num_threads;
  SKARVEL_ASSIGN_OR_RETURN(int64_t boot, BootTime());
  // start_ticks counts from boot, so the boot time is added. That is known in whole seconds, and
  // the result is no more exact than that.
  info.start_time = std::chrono::system_clock::from_time_t(boot) +
                    std::chrono::milliseconds(TicksToMs(st.start_ticks));
  return info;
}

Result<uint64_t> OpenHandleCount(pid_t pid) {
  std::string path = ProcPath(pid, "fd");
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Status::FromErrno(path, errno);
  uint64_t count = 0;
  while (struct dirent* e = ::readdir(d)) {
    // Descriptors are listed by number, so this leaves out just "." and "..".
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  // Reading our own table, the directory stream itself was one of the entries.
  bool own = pid == 0 || pid == ::getpid();
  return own && count > 0 ? count - 1 : count;
}

Result<std::string> ProcessCwd(pid_t pid) { return ReadLink(ProcPath(pid, "cwd")); }

Result<std::string> ProcessExe(pid_t pid) { return ReadLink(ProcPath(pid, "exe")); }

Result<ProcessDetails> ReadProcessDetails(pid_t pid) {
  // This must come before ProcPath, which would turn 0 into the caller's own process.
  if (pid <= 0) return Status::NotFound("no process with id " + std::to_string(pid));
  SKARVEL_ASSIGN_OR_RETURN(std::string text, ReadText(ProcPath(pid, "stat")));
  SKARVEL_ASSIGN_OR_RETURN(ProcStat st, ParseProcStat(text));
  ProcessDetails d;
  d.pid = pid;
  d.ppid = st.ppid;
  d.name = std::move(st.name);
  // The command line and the executable are optional: if one can't be read, its field stays empty
  // and the call still succeeds.
  if (auto cmdline = ReadText(ProcPath(pid, "cmdline")); cmdline.ok()) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      size_t end = rest.find('\0');
      // A zero byte ends each argument, so "sh" followed by two zero bytes gives "sh" and an empty
      // argument. The last terminator adds nothing more, as rest is then empty and the loop stops.
      d.args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (auto exe = ReadLink(ProcPath(pid, "exe")); exe.ok()) d.exe = std::move(*exe);
  SKARVEL_ASSIGN_OR_RETURN(int64_t boot, BootTime());
  d.start_time = std::chrono::system_clock::from_time_t(boot) +
                 std::chrono::milliseconds(TicksToMs(st.start_ticks));
  return d;
}

std::vector<std::string> ParseCgroupPaths(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // The path starts after the second colon and may hold colons itself: "0::/user.slice/x:y"
    // gives "/user.slice/x:y". Lines with fewer than two colons were skipped above.
    paths.emplace_back(line.substr(second + 1));
  }
  return paths;
}

Result<std::vector<std::string>> ReadCgroupPaths(std::string_view root, pid_t pid) {
  // Trailing slashes are dropped from the root, so "/" becomes empty and the path starts with
  // "/proc/".
  std::string path(root);
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/proc/" + std::to_string(pid) + "/cgroup";
  std::ifstream in(path);
  if (!in) {
    // Copy errno first, as building the messages below may change it.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ESRCH) {
      return Status::NotFound("no cgroup listing at " + path);
    }
    return Status::FromErrno("failed to read cgroups for pid=" + std::to_string(pid), err);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return Status::Error("failed to read cgroups for pid=" + std::to_string(pid) + ": read error");
  }
  return ParseCgroupPaths(ss.str());
}

int NumCpu() {
  // The library may return 0 when the count is unknown; callers get at least 1.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace platform
