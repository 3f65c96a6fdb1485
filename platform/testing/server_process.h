// Real servers as test peers (redis-server, mosquitto): a program started by the test on a free
// loopback port, waited for until it accepts connections, and ended with the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTCPPort();

// The program is ended when the thread that started it ends (so also when the test program
// crashes): start it from the test's own thread.
class ServerProcess {
 public:
  // `argv[0]` is looked up on PATH. `port` is the loopback port the program will listen on;
  // `log` receives its standard output and error.
  ServerProcess(std::vector<std::string> argv, int port, std::string log);
  // Ends the program (SIGTERM, then SIGKILL after five seconds).
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program and waits up to `timeout` until it accepts connections on the port.
  // Returns false with a message in error() when the program cannot be run (not installed:
  // "<program> not found: install it with scripts/setup.sh"), ends early or never listens.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Ends the program and waits for it; the port is free again afterwards.
  void Stop();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // The program's output so far, for failure messages.
  std::string Output() const;

 private:
  std::vector<std::string> argv_;
  int port_;
  std::string log_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace platform::testing
