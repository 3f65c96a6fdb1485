// The program's entry. Invoked with `start`, `stop` or `restart` it is a launcher that manages one
// background copy of itself through the pid file "./sv.pid"; with SKARVEL_DAEMON=SKARVEL_SUB_PROC
// in its environment it is that copy: it records its own id in the pid file and runs the agent's
// command line.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrup/cmd/root.h"
#include "libtorva/cmd/instance/actions.h"
#include "libtorva/cmd/normalize.h"
#include "libtorva/logp/stdlog.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "vornhttp/agent/agent.h"
#include "vornhttp/sweeper/start.h"

// The allocator's settings, read before the first allocation (MALLOC_CONF in the environment
// still overrides them). One arena: an event is allocated by a harvester's thread and freed by an
// output worker's, and with a single arena the freed memory goes straight back to where the next
// events are allocated from, which costs less CPU and holds less memory than an arena per thread
// on the few cores the agent runs on. The heap profiler is made ready but left inactive: only
// --memprofile or the profiling endpoint switch its sampling on.
extern "C" {
// NOLINTNEXTLINE: the allocator looks this name up.
const char* malloc_conf = "narenas:1,prof:true,prof_active:false";
}

namespace {

using platform::Status;
using torva::logp::StdLogFatal;
using torva::logp::StdLogPrint;

const std::string kPidFileName = "./sv.pid";
const std::string kEnvName = "SKARVEL_DAEMON";
const std::string kSubProcessEnvVal = "SKARVEL_SUB_PROC";

// How long a recorded process gets to end after the terminate request before it is killed.
constexpr std::chrono::milliseconds kStopGrace{5000};

// The process's arguments after normalisation; args[0] is the program path as invoked.
std::vector<std::string> g_args;

// What the role decision came to.
struct RunnerResult {
  // A launcher operation failed; the entry reports it with this prefix and ends with status 1.
  Status error;
  std::string error_prefix = "Unable to start: ";
};

Status StartSubProcess() {
  StdLogPrint("Starting skarvel");
  if (platform::ReadWholeFile(kPidFileName).ok()) {
    return Status::Exists("skarvel already running");
  }
  const std::string program = g_args[0];
  auto child =
      platform::StartBackgroundProcess(program, {program}, kEnvName + "=" + kSubProcessEnvVal);
  if (!child.ok()) return child.status();
  // Reports an early end of the child while the launcher still runs; the launcher does not wait
  // for it, and once the launcher has exited the child is reparented and reaped by the system.
  std::thread([c = *child]() mutable {
    Status st = c.Wait();
    if (!st.ok()) StdLogPrint("skarvel exit with err: " + st.message());
  }).detach();
  StdLogPrint("Skarvel started");
  return Status::OK();
}

// Ends the recorded process. Without a pid file the process ends here with "Skarvel not running";
// once the file was found it is removed on every way out.
Status StopSubProcess() {
  StdLogPrint("Stoping skarvel");
  auto content = platform::ReadWholeFile(kPidFileName);
  if (!content.ok()) StdLogFatal("Skarvel not running");
  // From here on the pid file goes on every way out; a failure to remove it changes nothing.
  struct RemovePidFile {
    ~RemovePidFile() { (void)platform::RemoveFile(kPidFileName); }
  } remove_pid_file;
  auto pid = platform::ParseProcessId(*content);
  if (!pid.ok()) return pid.status().Wrap(kPidFileName);
  Status st = platform::EndProcess(*pid, kStopGrace);
  if (!st.ok()) return st;
  StdLogPrint("Skarvel stopped");
  return Status::OK();
}

// Decides the role. Returns nullopt for the child role.
std::optional<RunnerResult> runner() {
  const char* marker = std::getenv(kEnvName.c_str());
  if (marker != nullptr && marker == kSubProcessEnvVal) return std::nullopt;
  RunnerResult r;
  if (g_args.size() < 2) {
    r.error = Status::Invalid("no operation provided");
    return r;
  }
  const std::string op = g_args[1];
  g_args.resize(1);  // what a child would receive: the program path alone
  if (op == "stop") {
    Status st = StopSubProcess();
    if (!st.ok()) {
      r.error = st;
      r.error_prefix = "Unable to stop: ";
      return r;
    }
  } else if (op == "start") {
    r.error = StartSubProcess();
  } else if (op == "restart") {
    // The old process may already be gone; its pid file is removed either way, so start anew.
    Status st = StopSubProcess();
    if (!st.ok()) StdLogPrint("Unable to stop: " + st.message());
    r.error = StartSubProcess();
  } else {
    r.error = Status::Invalid("invalid operation: " + op);
  }
  return r;
}

// Child role: executes the agent's root command over the process's own arguments.
int RunRootCommand() {
  torva::cmd::Streams io{std::cout, std::cerr};
  std::vector<std::string> args(g_args.begin() + 1, g_args.end());
  Status st = vornhttp::agent::RegisterPlugins();
  if (!st.ok()) StdLogFatal("unable to register the agent's plugins: " + st.message());
  auto& tree = kestrup::cmd::RootCmd();
  torva::cmd::instance::InstallActions(*tree.hooks,
                                       vornhttp::agent::MakeActionEnv(g_args[0], args));
  torva::cmd::Outcome outcome = tree.Execute(args, io);
  std::cout.flush();
  if (!outcome.error.ok()) StdLogFatal(outcome.error.message());
  return outcome.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // ---- Load-time start-up -------------------------------------------------------------------
  // Runs in both roles and on every invocation, before the role is decided: the expired-file
  // sweeper sweeps once (ending the process when kestrup.yml cannot be read) and keeps its hourly
  // schedule for the life of the process.
  // Stop signals are taken synchronously by the stop handling; they must be blocked before any
  // thread exists so that every thread inherits the mask.
  (void)platform::BlockStopSignals();
  static vornhttp::sweeper::SweeperHandle sweeper = vornhttp::sweeper::Start();
  // ---- End of load-time start-up ------------------------------------------------------------
  g_args.assign(1, argc > 0 ? argv[0] : "skarvel");
  if (argc > 1) {
    auto rest = torva::cmd::NormalizeArgs(std::vector<std::string>(argv + 1, argv + argc));
    g_args.insert(g_args.end(), rest.begin(), rest.end());
  }
  (void)kestrup::cmd::RootCmd();  // the command tree is built before the entry's decision

  std::optional<RunnerResult> r = runner();
  if (r.has_value()) {
    if (!r->error.ok()) StdLogFatal(r->error_prefix + r->error.message());
    return 0;
  }
  Status st = platform::WritePidFile(kPidFileName, platform::CurrentProcessId());
  if (!st.ok()) StdLogFatal("unable to write the pid file: " + st.message());
  return RunRootCommand();
}
