/*
 * Gathers facts about the agent, its build, the runtime, the host and the process, and logs them
 * as structured records. Collect builds one JSON object per topic and passes it to Record, which
 * does the wrapping and logging. LogSystemInfo is the entry point and keeps exceptions from
 * reaching the caller.
 */
#include "libtorva/cmd/instance/sysinfo.h"

#include <sys/utsname.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "libtorva/common/procs.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/version/version.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/procinfo.h"

namespace torva::cmd::instance {
namespace {

using Json = nlohmann::ordered_json;

// Nests the value under its topic, so the "Build info" record carries system_info = {"build":
// {...}}.
void Record(const logp::Logger& log, std::string_view message, std::string key, Json value) {
  Json wrapped = Json::object();
  wrapped[std::move(key)] = std::move(value);
  log.Infow(message, {logp::Field("system_info", std::move(wrapped))});
}

void Collect(const Info& info, const paths::Path& paths) {
  logp::Logger log("torva");
  Record(log, "Torva info", "torva",
         Json{{"type", info.torva},
              {"uuid", UUIDString(info.id)},
              {"path",
               {{"config", paths.config},
                {"data", paths.data},
                {"home", paths.home},
                {"logs", paths.logs}}}});
  std::string build_time = version::FormatBuildTime(version::BuildTime());
  Record(log, "Build info", "build",
         Json{{"commit", std::string(version::Commit())},
              {"time", build_time == "unknown" ? "0001-01-01T00:00:00.000Z" : build_time},
              {"version", info.version},
              {"libtorva", version::GetDefaultVersion()}});
  Record(log, "Runtime info", "runtime",
         Json{{"os", "linux"},
              {"arch", std::string(version::Arch())},
              {"max_procs", common::MaxProcs()},
              {"version", std::string("g++ ") + __VERSION__}});
  struct utsname u;
  // If uname fails, the host record is left out and collection goes on.
  if (uname(&u) == 0) {
    Record(log, "Host info", "host",
           Json{{"hostname", u.nodename},
                {"architecture", u.machine},
                {"os", u.sysname},
                {"kernel", u.release}});
  }
  // Each lookup that fails drops its own key, so readers of this record must expect missing
  // fields; pid is set regardless. The checks on p are split because ordered_json keeps insertion
  // order, which here gives name, pid, ppid, cwd, exe, start_time.
  Json process = Json::object();
  auto p = platform::ReadProcessInfo();
  if (p.ok()) process["name"] = p->name;
  process["pid"] = platform::CurrentProcessId();
  if (p.ok()) {
    auto stat = platform::ReadWholeFile("/proc/self/stat");
    if (stat.ok()) {
      auto parsed = platform::ParseProcStat(*stat);
      if (parsed.ok()) process["ppid"] = parsed->ppid;
    }
  }
  if (auto cwd = platform::ProcessCwd(); cwd.ok()) process["cwd"] = *cwd;
  if (auto exe = platform::ProcessExe(); exe.ok()) process["exe"] = *exe;
  if (p.ok()) process["start_time"] = monitoring::FormatTimestamp(p->start_time);
  Record(log, "Process info", "process", std::move(process));
}

}  // namespace

void LogSystemInfo(const Info& info, const paths::Path& paths) {
  try {
    Collect(info, paths);
  } catch (const std::exception&) {
    logp::Logger("torva").Recover(
        "An unexpected error occurred while collecting information about the system.");
  }
}

}  // namespace torva::cmd::instance
