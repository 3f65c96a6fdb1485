/*
 * Runs a server program as a child process for a test. Start forks, learns through a pipe whether
 * the exec worked, then polls the loopback port until a connection is accepted, the child ends or
 * the time is up. Stop ends the child and reaps it, and the destructor relies on it. `pid_`
 * carries the state between them: it is above 0 only while there is a child left to reap.
 */
#include "platform/testing/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::testing {

namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The port is left at 0 for the bind, so the kernel picks a free one, which getsockname reads
// back. The socket is closed again so that the server can bind the port itself.
int FreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(std::vector<std::string> argv, int port, std::string log)
    : argv_(std::move(argv)), port_(port), log_(std::move(log)) {}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return true;
  error_.clear();
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer to the strings in `argv_`.
  std::vector<char*> args;
  for (std::string& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  // The child reports a failed exec through a pipe that a successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Appending keeps the output of earlier starts, so Output() returns that as well. If the log
  // cannot be opened, the child keeps the test's own output and error.
  const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The server ends with the test program, even
    // when the test program crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::execvp(args[0], args.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof(err));
    ::_exit(127);
  }
  if (log_fd >= 0) ::close(log_fd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    error_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  int exec_err = 0;
  // Blocks until the child's end of the pipe closes. A successful exec gives 0 bytes; a failed one
  // gives a whole int holding errno. The parent's own write end has to be closed by now, or the
  // end of the pipe would never be seen.
  ssize_t got = ::read(report[0], &exec_err, sizeof(exec_err));
  ::close(report[0]);
  if (got == sizeof(exec_err)) {
    ::waitpid(pid, nullptr, 0);
    error_ = exec_err == ENOENT ? argv_[0] + " not found: install it with scripts/setup.sh"
                                : argv_[0] + ": " + std::strerror(exec_err);
    return false;
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has just been reaped and its id may be reused, so Stop must not signal it any
      // more.
      pid_ = -1;
      error_ =
          argv_[0] + " ended before it listened on port " + std::to_string(port_) + ": " + Output();
      return false;
    }
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopped before the log is read, so that the message includes what the program wrote while
  // ending.
  Stop();
  error_ = argv_[0] + " did not listen on port " + std::to_string(port_) + ": " + Output();
  return false;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // A result of 0 means the child is still running; once it has been reaped, the loop ends without
  // SIGKILL.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string ServerProcess::Output() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace platform::testing
