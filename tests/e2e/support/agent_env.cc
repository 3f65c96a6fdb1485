/*
 * Runs the agent executable as a child process for end-to-end tests and reads back what it did
 * from files. Process forks the child with its standard streams on files in the working directory,
 * and polling with waitpid is what records its end. LocalCollector starts a collector in the
 * test's own process whose events go to a file, which Lines() reads even while the collector is
 * down. The remaining helpers build numbered input, poll for conditions, look up offsets in the
 * registry file and compare delivered lines with expected ones.
 */
#include "tests/e2e/support/agent_env.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, so the content is flushed and the
// file closed before the caller goes on.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void AppendFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// A final newline adds no empty line, but empty lines in between are kept, and an unterminated
// last line is returned like any other.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The condition is checked before the clock, so it runs at least once even with a zero timeout. A
// condition that itself blocks can overrun the deadline.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string SkarvelExe() { return SKARVEL_EXE; }

Process::Process(Options options) : options_(std::move(options)) {
  // The counter keeps the stream files of several children started in one directory apart.
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_path_ = options_.cwd + "/.stdout-" + tag;
  err_path_ = options_.cwd + "/.stderr-" + tag;
  std::string in_path;
  if (!options_.stdin_text.empty()) {
    in_path = options_.cwd + "/.stdin-" + tag;
    WriteFile(in_path, options_.stdin_text);
  }
  const std::string exe = SkarvelExe();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A blocked-signal mask survives both fork and exec; without this reset, signals blocked in
    // the test would stay blocked in the agent.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(options_.cwd.c_str()) != 0) ::_exit(127);
    int in = ::open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::unsetenv("SKARVEL_DAEMON");
    // The inherited value was removed above, so the variable is set only on request; options_.env
    // comes last and can override either outcome.
    if (options_.child_role) ::setenv("SKARVEL_DAEMON", "SKARVEL_SUB_PROC", 1);
    for (const auto& [k, v] : options_.env) ::setenv(k.c_str(), v.c_str(), 1);
    // argv points into the strings of store, so store must not change once the pointers are taken.
    std::vector<std::string> store{exe};
    store.insert(store.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

// Reaps the child as a side effect. From then on the pid may belong to another process, which is
// why reaped_ guards every later kill and waitpid. Death by signal is stored as 128 plus its
// number, so SIGKILL (9) gives 137.
bool Process::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

// On timeout the child keeps running and -1 is returned, which no exit status can equal.
int Process::Wait(std::chrono::milliseconds timeout) {
  if (!WaitFor([this] { return !Running(); }, timeout)) return -1;
  return status_;
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

// After a timeout the output is whatever was written so far, and the destructor of p then kills
// the child.
int Run(const Process::Options& options, std::string* out, std::string* err,
        std::chrono::milliseconds timeout) {
  Process p(options);
  int status = p.Wait(timeout);
  if (out) *out = p.Stdout();
  if (err) *err = p.Stderr();
  return status;
}

LocalCollector::LocalCollector(const std::string& dir) : output_(dir + "/collected.ndjson") {
  tools::collector::CollectorOptions options;
  options.output = output_;
  auto c = tools::collector::Collector::Start(options);
  if (!c.ok()) throw std::runtime_error("collector: " + c.status().message());
  collector_ = std::move(*c);
}

LocalCollector::~LocalCollector() {
  if (collector_) collector_->Stop();
}

// The port must be saved before the collector is destroyed, because Up() binds the same one again
// to keep the URL in the agent's configuration valid.
void LocalCollector::Down() {
  port_ = collector_->port();
  collector_->Stop();
  collector_.reset();
}

void LocalCollector::Up() {
  tools::collector::CollectorOptions options;
  options.output = output_;
  options.port = port_;
  auto c = tools::collector::Collector::Start(options);
  if (!c.ok()) throw std::runtime_error("collector: " + c.status().message());
  collector_ = std::move(*c);
}

std::string LocalCollector::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/bulk";
}

std::vector<std::string> LocalCollector::Lines() const { return SplitLines(ReadFile(output_)); }

// Lines without a string message yield an empty string, so results keep the count and positions of
// the input.
std::vector<std::string> Messages(const std::vector<std::string>& event_lines) {
  std::vector<std::string> out;
  out.reserve(event_lines.size());
  for (const auto& line : event_lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) {
      out.push_back(j["message"].get<std::string>());
    } else {
      out.push_back("");
    }
  }
  return out;
}

std::string NumberedLines(const std::string& prefix, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += prefix + " line " + std::to_string(i) + "\n";
  return text;
}

std::map<std::string, int64_t> RegistryOffsets(const std::string& data_dir) {
  std::map<std::string, int64_t> out;
  auto j =
      nlohmann::json::parse(ReadFile(data_dir + "/registry/kestrup/data.json"), nullptr, false);
  // A missing or incomplete file parses to a discarded value rather than throwing, so callers that
  // poll get an empty map and try again.
  if (!j.is_array()) return out;
  for (const auto& s : j) {
    const std::string source = s.value("source", "");
    const int64_t offset = s.value("offset", int64_t{-1});
    auto [it, fresh] = out.try_emplace(source, offset);
    // Several states can share a source; the furthest offset wins, so 40 and 120 give 120.
    if (!fresh) it->second = std::max(it->second, offset);
  }
  return out;
}

int64_t RegistryOffset(const std::string& data_dir, const std::string& source) {
  auto offsets = RegistryOffsets(data_dir);
  auto it = offsets.find(source);
  return it == offsets.end() ? -1 : it->second;
}

// Compares as multisets, ignoring order: expected lines count up, received ones down, and zero is
// a match. Expecting a, b and getting a, a leaves a at -1 (repeated) and b at 1 (missing).
bool EachOnce(const std::vector<std::string>& got, const std::string& expected, std::string* why) {
  std::map<std::string, int> count;
  for (const auto& l : SplitLines(expected)) ++count[l];
  for (const auto& l : got) --count[l];
  std::string missing, extra;
  for (const auto& [line, n] : count) {
    // The length limit only shortens the report: the first offending line is always added, so an
    // empty string still means no mismatch.
    if (n > 0 && missing.size() < 400) missing += "\n  " + line;
    if (n < 0 && extra.size() < 400) extra += "\n  " + line;
  }
  if (missing.empty() && extra.empty()) return true;
  if (why) *why = "missing:" + missing + "\nunexpected or repeated:" + extra;
  return false;
}

}  // namespace e2e
