/*
 * Starts, waits for and ends processes, and parses and stores process ids. EndProcess asks with
 * SIGTERM, waits for the grace period and only then sends SIGKILL. It opens one process descriptor
 * up front and shares it between the signals and the waits, so that signals sent through it stay
 * with the opened process even if the id is reused. Where descriptors are not available, the
 * helpers fall back to the plain id and to /proc.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/fs.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process may take to go.
constexpr std::chrono::milliseconds kKillWait{2000};

std::string ProcessName(int pid) { return "process " + std::to_string(pid); }

// True once `pid` has ended: gone, or a zombie waiting for its parent.
bool Ended(int pid) {
  // Signal 0 delivers nothing and only tests for existence. Another error, such as EPERM, means
  // that the process exists, so the check goes on.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which is in parentheses and may hold blanks.
  size_t close = content.rfind(')');
  // In "42 (a) b) S 1" the last parenthesis is the one found, and the state S stands two
  // characters after it.
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  char state = content[close + 2];
  return state == 'Z' || state == 'X';
}

// A descriptor that becomes readable when the process ends, or -1 where not available.
int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // EndProcess reads errno after a -1, so a leftover ESRCH must not show through.
  errno = ENOSYS;
  return -1;
#endif
}

// Waits until `pid` has ended or `limit` passed; true when it ended.
bool WaitEnded(int pid, int pidfd, std::chrono::milliseconds limit) {
  if (pidfd >= 0) {
    struct pollfd p {
      pidfd, POLLIN, 0
    };
    // Fixed once, so that interrupted polls use up the same limit instead of starting it again.
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (r > 0) return true;
      if (r == 0) return Ended(pid);
      // Any other poll error leads to the interval loop below, which starts its own limit.
      if (errno != EINTR) break;
    }
  }
  // No descriptor to wait on: look at the process at short intervals.
  auto deadline = Clock::now() + limit;
  while (!Ended(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Status SendSignal(int pid, int pidfd, int sig) {
  int r;
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    r = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
  } else {
    r = ::kill(pid, sig);
  }
#else
  (void)pidfd;
  r = ::kill(pid, sig);
#endif
  if (r != 0) return Status::FromErrno(ProcessName(pid), errno);
  return Status::OK();
}

std::string SignalName(int sig) {
  const char* d = ::strsignal(sig);
  return d != nullptr ? d : "signal " + std::to_string(sig);
}

}  // namespace

int CurrentProcessId() { return static_cast<int>(::getpid()); }

// Reaps the child, so a second call has nothing left to wait for. Exit status 0 is the only
// success; 3 gives "exit status 3", and death by a signal is reported with the signal's name.
Status ChildProcess::Wait() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Status::FromErrno("wait " + ProcessName(pid_), errno);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Status::OK();
    return Status::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Status::Error("signal: " + SignalName(WTERMSIG(status)));
  return Status::Error("wait " + ProcessName(pid_) + ": unexpected status");
}

Result<ChildProcess> StartBackgroundProcess(const std::string& program,
                                            const std::vector<std::string>& argv,
                                            std::string_view extra_env) {
  // Without a '=', npos + 1 wraps to 0 and the name stays empty, which turns the filter below off.
  std::string name(extra_env.substr(0, extra_env.find('=') + 1));  // "NAME="
  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The '=' is part of the comparison: with "MODE=1" an inherited MODE=0 is dropped, while
    // MODE_X=0 stays.
    if (name.size() > 1 && std::strncmp(*e, name.c_str(), name.size()) == 0) continue;
    env_store.emplace_back(*e);
  }
  env_store.emplace_back(extra_env);
  std::vector<char*> envp;
  // Pointers are taken only once env_store is complete, since growth could move short strings
  // whose characters live inside the string objects.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store(argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The launcher may run with the stop signals blocked (they are taken synchronously); the child
  // starts with an empty mask and default dispositions so that it can be stopped like any process.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than reporting it through errno.
  if (err != 0) return Status::FromErrno("fork/exec " + program, err);
  return ChildProcess(static_cast<int>(pid));
}

Result<int> ParseProcessId(std::string_view text) {
  auto invalid = [&] {
    return Status::Invalid("invalid process id \"" + std::string(text) + "\"");
  };
  // Ten digits hold the largest 32-bit id and cannot overflow the 64-bit sum; "2147483648" passes
  // the loop and is refused by the range check.
  if (text.empty() || text.size() > 10) return invalid();
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > std::numeric_limits<pid_t>::max()) return invalid();
  return static_cast<int>(v);
}

Status EndProcess(int pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return Status::Invalid("invalid process id " + std::to_string(pid));
  int pidfd = OpenPidFd(pid);
  // Only a missing process ends the call here; after other failures the work goes on with the
  // plain id.
  if (pidfd < 0 && errno == ESRCH) return Status::FromErrno(ProcessName(pid), ESRCH);
  Status st = SendSignal(pid, pidfd, SIGTERM);
  if (st.ok() && !WaitEnded(pid, pidfd, grace)) {
    st = SendSignal(pid, pidfd, SIGKILL);
    // SIGKILL cannot be caught, but a process stuck in the kernel may outlast it, so this wait is
    // bounded too.
    if (st.ok() && !WaitEnded(pid, pidfd, kKillWait)) {
      st = Status::Timeout(ProcessName(pid) + ": still running after kill");
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return st;
}

Status WritePidFile(const std::string& path, int pid) {
  SKARVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<File> file,
      FileSystem::Default().Open(path, {.truncate = true, .perm = 0644, .force_perm = true}));
  Status st = file->Append(std::to_string(pid));
  // Closed even after a failed append, whose error then takes precedence.
  Status closed = file->Close();
  return st.ok() ? closed : st;
}

}  // namespace platform
