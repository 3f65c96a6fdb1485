/*
 * Supports end-to-end tests that run the agent against a local collector. The fixture writes a
 * kestrup.yml that points the agent at the collector and at a data directory inside the temporary
 * directory, then starts the program there. Tests wait on two outside signs of progress, the event
 * lines the collector holds and the offsets in the registry file, and stop the agent with SIGTERM.
 * Free functions beside it fetch a page over loopback HTTP, pick integers out of stats and read a
 * process's memory from /proc.
 */
#include "tests/e2e/support/agent_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace e2e {

AgentTest::AgentTest() { ::mkdir((dir_ / "logs").c_str(), 0755); }

void AgentTest::TearDown() {
  // Every run in the child role records itself in sv.pid, so the file mostly names a process that
  // has ended and whose id may be another's by now: only one still working in this directory is
  // the test's.
  const std::string pid = ReadFile(dir_ / "sv.pid");
  // Besides covering an empty text, this leaves std::stoi below with digits only.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return;
  std::error_code ec;
  const auto cwd = std::filesystem::read_symlink("/proc/" + pid + "/cwd", ec);
  // The kernel gives the cwd link as a resolved path, so the test's directory is made canonical
  // before comparing. If the process has gone, read_symlink sets ec and nothing is killed.
  if (!ec && cwd == std::filesystem::canonical(dir_.path(), ec)) ::kill(std::stoi(pid), SIGKILL);
}

void AgentTest::WriteConfig(const std::string& inputs, const std::string& extra) {
  WriteConfig(inputs, extra, ConfigOptions{});
}

void AgentTest::WriteConfig(const std::string& inputs, const std::string& extra,
                            const ConfigOptions& options) {
  std::string yml;
  if (!inputs.empty()) yml += "kestrup.inputs:\n" + inputs;
  // With output_yaml set, batch_size and http_extra have no effect. Otherwise http_extra follows
  // batch_size directly, so its two-space indent keeps it under output.http.
  if (options.output_yaml.empty()) {
    yml += "output.http:\n  url: " + collector_.url() +
           "\n  app_id: e2e\n  batch_size: " + std::to_string(options.batch_size) + "\n" +
           options.http_extra;
  } else {
    yml += options.output_yaml;
  }
  yml += "path.data: " + data_ + "\npath.logs: " + dir_.path() + "/agentlogs\n";
  yml += std::string("logging.metrics.enabled: ") + (options.metrics_log ? "true" : "false") + "\n";
  yml += extra;
  WriteFile(dir_ / "kestrup.yml", yml);
}

std::string AgentTest::LogInput(const std::string& glob, const std::string& keys) const {
  return "  - type: log\n    paths: [" + dir_.path() + "/logs/" + glob +
         "]\n    scan_frequency: 100ms\n    backoff: 10ms\n    max_backoff: 50ms\n" + keys;
}

std::unique_ptr<Process> AgentTest::StartAgent(std::vector<std::string> extra_args,
                                               std::map<std::string, std::string> env,
                                               std::string stdin_text) {
  Process::Options o;
  o.cwd = dir_.path();
  o.args = {"run", "-e"};
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.env = std::move(env);
  o.stdin_text = std::move(stdin_text);
  return std::make_unique<Process>(o);
}

void AgentTest::Stop(std::unique_ptr<Process>& agent) {
  agent->Signal(SIGTERM);
  // Wait gives 128+signal for a killed process, so an agent that merely dies of SIGTERM yields 143
  // and fails here, as does a time-out with -1.
  EXPECT_EQ(agent->Wait(), 0) << ErrTail(*agent);
}

int AgentTest::Skarvel(std::vector<std::string> args, std::string* out, std::string* err,
                       std::string stdin_text, std::map<std::string, std::string> env) {
  Process::Options o;
  o.cwd = dir_.path();
  o.args = std::move(args);
  o.stdin_text = std::move(stdin_text);
  o.env = std::move(env);
  return e2e::Run(o, out, err);
}

std::vector<nlohmann::json> AgentTest::Events() const {
  std::vector<nlohmann::json> out;
  for (const auto& line : collector_.Lines()) out.push_back(nlohmann::json::parse(line));
  return out;
}

bool AgentTest::HasMessage(const std::string& message) const {
  auto all = Collected();
  return std::find(all.begin(), all.end(), message) != all.end();
}

// More than `n` events also satisfy this, so duplicates need ExpectEachOnce. The assertion leaves
// just this function; a caller that must stop as well wraps the call, as AwaitShipped does.
void AgentTest::AwaitCount(size_t n, std::chrono::seconds timeout) {
  ASSERT_TRUE(WaitFor([&] { return collector_.Lines().size() >= n; }, timeout))
      << "collected " << collector_.Lines().size() << " of " << n;
}

bool AgentTest::AwaitRegistry(const std::string& path, int64_t offset,
                              std::chrono::seconds timeout) {
  return WaitFor([&] { return RegistryOffset(data_, path) == offset; }, timeout);
}

void AgentTest::AwaitShipped(size_t n, const std::map<std::string, int64_t>& sizes) {
  ASSERT_NO_FATAL_FAILURE(AwaitCount(n));
  ASSERT_TRUE(WaitFor([&] {
    auto offsets = RegistryOffsets(data_);
    for (const auto& [path, size] : sizes) {
      // operator[] yields 0 for a path the registry does not list yet, so a missing path keeps the
      // wait going unless its size is 0.
      if (offsets[path] != size) return false;
    }
    return true;
  })) << ReadFile(registry_file());
}

void AgentTest::ExpectEachOnce(const std::vector<std::string>& got, const std::string& expected) {
  std::string why;
  EXPECT_TRUE(EachOnce(got, expected, &why)) << why;
}

std::string AgentTest::ErrTail(Process& agent, size_t bytes) {
  const std::string err = agent.Stderr();
  // With 10000 bytes of output and the default 6000, the text starts at 4000; shorter output is
  // returned whole.
  return err.substr(err.size() > bytes ? err.size() - bytes : 0);
}

int FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  // The zeroed sin_port asks the kernel to choose a port, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int64_t StatInt(const nlohmann::json& stats, const std::string& pointer, int64_t missing) {
  const nlohmann::json::json_pointer at(pointer);
  // at() throws for a missing pointer, hence the check first.
  if (!stats.is_object() || !stats.contains(at)) return missing;
  const nlohmann::json& v = stats.at(at);
  return v.is_number_integer() ? v.get<int64_t>() : missing;
}

std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return "";
  }
  // Connection: close asks the server to end the connection, which ends the read loop below.
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "";
  }
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto body = resp.find("\r\n\r\n");
  // The status line is not looked at, so the body of an error answer is returned too.
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

namespace {

// A "Name:   <n> kB" line of /proc/<pid>/status.
int64_t StatusKiB(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon check keeps a name from matching a longer one that starts the same. std::stoll
    // skips the padding and stops at " kB".
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoll(line.substr(name.size() + 1));
    }
  }
  return 0;
}

}  // namespace

int64_t RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

int64_t PeakRssKiB(pid_t pid) { return StatusKiB(pid, "VmHWM"); }

// GCC defines the __SANITIZE macros, while Clang answers through __has_feature. The nested #if
// spares compilers without __has_feature from parsing it.
bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

bool MemoryBoundsApply() { return !SanitizerBuild(); }

}  // namespace e2e
