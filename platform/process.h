// Processes: the own id, starting a background copy of a program, and ending a recorded process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform {

// The calling process's id.
int CurrentProcessId();

// A process started by StartBackgroundProcess.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid() const { return pid_; }
  // Waits for the process to end. An error when it ended with a non-zero status ("exit status N"),
  // by a signal ("signal: <name>"), or when waiting failed. Call at most once.
  Status Wait();

 private:
  int pid_ = 0;
};

// Starts `program` with the argument list `argv` (argv[0] included) in the calling process's
// working directory, with the null device as standard input, output and error. The program is
// used as given; a name without "/" is looked up in the executable search path. The environment is
// the calling process's environment with `extra_env` ("NAME=value") appended last; an inherited
// entry of the same name is dropped so that the appended one is the one the child sees.
Result<ChildProcess> StartBackgroundProcess(const std::string& program,
                                            const std::vector<std::string>& argv,
                                            std::string_view extra_env);

// Reads a process id recorded as text: positive decimal digits only (no sign, blank or line end),
// within the range of process ids. Anything else is an error naming the text.
Result<int> ParseProcessId(std::string_view text);

// Ends the process `pid`: asks it to terminate, waits up to `grace` for it to end, then kills it
// and waits a short bounded time more. A process that has ended but not yet been reaped by its
// parent counts as ended. Errors: no such process, not permitted, or still alive after the kill.
Status EndProcess(int pid, std::chrono::milliseconds grace);

// The pid file of a recorded process: the id as decimal digits with no line end, written in one
// piece, creating or truncating the file, permission bits 0644.
Status WritePidFile(const std::string& path, int pid);

}  // namespace platform
