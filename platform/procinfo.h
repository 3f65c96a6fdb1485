// Figures about a running process, read from /proc. Used for the agent's own process metrics and
// for process metadata.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform {

// The fields of /proc/<pid>/stat that the agent uses, in the kernel's units.
struct ProcStat {
  std::string name;  // the command name, without the surrounding parentheses
  char state = '?';
  pid_t ppid = 0;
  uint64_t utime_ticks = 0;  // clock ticks (sysconf(_SC_CLK_TCK)) spent in user mode
  uint64_t stime_ticks = 0;  // ... and in kernel mode
  int64_t num_threads = 0;
  uint64_t start_ticks = 0;  // clock ticks after boot when the process started
  int64_t rss_pages = 0;
};

// Parses the text of /proc/<pid>/stat. The command name may hold blanks and parentheses.
Result<ProcStat> ParseProcStat(std::string_view text);

// A process's figures in common units.
struct ProcessInfo {
  pid_t pid = 0;
  std::string name;
  uint64_t user_ms = 0;    // CPU time in user mode
  uint64_t system_ms = 0;  // CPU time in kernel mode
  uint64_t rss_bytes = 0;
  int64_t num_threads = 0;
  std::chrono::system_clock::time_point start_time;
};

// Reads a process's figures; pid 0 means the calling process.
Result<ProcessInfo> ReadProcessInfo(pid_t pid = 0);
// The number of open file descriptors of a process; pid 0 means the calling process.
Result<uint64_t> OpenHandleCount(pid_t pid = 0);
// The working directory and the executable of a process; pid 0 means the calling process.
Result<std::string> ProcessCwd(pid_t pid = 0);
Result<std::string> ProcessExe(pid_t pid = 0);
// The number of logical processors available to the process (at least 1).
int NumCpu();

// What the agent tells about another process.
struct ProcessDetails {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;               // the command name the kernel keeps (at most 15 bytes)
  std::vector<std::string> args;  // the command line; empty for kernel threads and zombies
  std::string exe;                // the executable's path; empty when it cannot be read
  std::chrono::system_clock::time_point start_time;
};
// Reads a process by its id (which must be above 0). A process that does not exist fails with
// code kNotFound.
Result<ProcessDetails> ReadProcessDetails(pid_t pid);

// The control-group paths of a process, in the order of its cgroup listing, read from
// "<root>/proc/<pid>/cgroup" (root "/" for this host; another root reads a host whose process
// information is mounted there). A missing listing fails with code kNotFound, any other failure
// with "failed to read cgroups for pid=<pid>: <cause>".
Result<std::vector<std::string>> ReadCgroupPaths(std::string_view root, pid_t pid);
// The paths of a cgroup listing's lines "hierarchy:controllers:path".
std::vector<std::string> ParseCgroupPaths(std::string_view text);

}  // namespace platform
