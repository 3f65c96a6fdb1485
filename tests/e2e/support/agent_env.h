// What the end-to-end tests share: a temporary working directory, the real program run as the
// agent (child role) or as the launcher, the local collector in the test process, and waiting for
// conditions with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "tools/collector/collector.h"

namespace e2e {

// A directory under /tmp, removed with everything in it on destruction.
using TempDir = platform::testing::TempDir;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
void AppendFile(const std::string& path, const std::string& content);
std::vector<std::string> SplitLines(const std::string& text);

// Polls `condition` every few milliseconds until it holds or `timeout` passed; returns whether it
// held.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The program under test (the build's skarvel).
std::string SkarvelExe();

// One run of the program, its output kept in files of the working directory.
class Process {
 public:
  struct Options {
    std::string cwd;
    std::vector<std::string> args;           // after the program path
    bool child_role = true;                  // run the agent's command line, not the launcher
    std::map<std::string, std::string> env;  // added to the environment
    std::string stdin_text;                  // fed to standard input, then closed
  };
  explicit Process(Options options);
  // Kills a process still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for the end; returns the exit status (128+signal when killed), or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Options options_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string out_path_, err_path_;
};

// Runs the program to its end and returns the exit status; output in `out`/`err` when given.
int Run(const Process::Options& options, std::string* out = nullptr, std::string* err = nullptr,
        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The local collector on a free port, its event lines written to `dir`/collected.ndjson.
class LocalCollector {
 public:
  explicit LocalCollector(const std::string& dir);
  ~LocalCollector();
  uint16_t port() const { return collector_ ? collector_->port() : port_; }
  std::string url() const;
  tools::collector::Collector& collector() { return *collector_; }
  // The event lines received so far.
  std::vector<std::string> Lines() const;
  // Stops serving: connections to the port are refused until Up serves it again (the same port,
  // the same output file, appended to).
  void Down();
  void Up();
  const std::string& output() const { return output_; }

 private:
  std::string output_;
  std::unique_ptr<tools::collector::Collector> collector_;
  uint16_t port_ = 0;  // kept while down
};

// The "message" value of every collected event line, in arrival order.
std::vector<std::string> Messages(const std::vector<std::string>& event_lines);

// "<prefix> line <i>\n" for i in [from, to).
std::string NumberedLines(const std::string& prefix, int from, int to);

// The registry's offsets by source path (data_dir/registry/kestrup/data.json); empty while the
// file does not exist. RegistryOffset gives one source's largest offset, -1 when absent.
std::map<std::string, int64_t> RegistryOffsets(const std::string& data_dir);
int64_t RegistryOffset(const std::string& data_dir, const std::string& source);

// Whether `got` holds exactly the lines of `expected`, each as often; `why` tells how not.
bool EachOnce(const std::vector<std::string>& got, const std::string& expected, std::string* why);

}  // namespace e2e
