/*
 * Defines the agent's flags and gives access to their values. The constructor creates one value
 * object per flag and shares it between a public member and the registry, so whatever a parse sets
 * is read straight from the member. GlobalFlags and RunFlags look up registry entries by name for
 * attaching to commands, and ParseLate runs the registry itself over the arguments. DebugSelectors
 * turns the raw -d values into a flat list.
 */
#include "libtorva/cmd/agent_flags.h"

#include <cctype>

namespace torva::cmd {
namespace {

// Names of the global flags in the order they are attached and shown.
constexpr const char* kGlobalFlagNames[] = {"E",         "c",           "d",           "v",
                                            "e",         "environment", "path.config", "path.data",
                                            "path.logs", "path.home",   "strict.perms"};
// Names here and in kGlobalFlagNames must match a Register call in the constructor, because the
// lookups in RunFlags and GlobalFlags do not check their result.
constexpr const char* kRunFlagNames[] = {"N", "httpprof", "cpuprofile", "memprofile"};

}  // namespace

// Members are initialised in the order the header declares them, not the order written here. The
// path flags are built from overwrites, so it must stay declared before them.
AgentFlags::AgentFlags()
    : overwrites(std::make_shared<SettingsFlag>()),
      config_files(std::make_shared<StringsFlag>()),
      debug_selectors(std::make_shared<StringsFlag>()),
      log_info(std::make_shared<BoolValue>()),
      log_to_stderr(std::make_shared<BoolValue>()),
      environment(std::make_shared<EnvironmentFlag>()),
      path_config(std::make_shared<FlagOverwrite>(overwrites, "path.config")),
      path_data(std::make_shared<FlagOverwrite>(overwrites, "path.data")),
      path_logs(std::make_shared<FlagOverwrite>(overwrites, "path.logs")),
      path_home(std::make_shared<FlagOverwrite>(overwrites, "path.home")),
      strict_perms(std::make_shared<BoolValue>(true)),
      module_overwrites(std::make_shared<SettingsFlag>()),
      no_publish(std::make_shared<BoolValue>()),
      httpprof(std::make_shared<StringValue>()),
      cpuprofile(std::make_shared<StringValue>()),
      memprofile(std::make_shared<StringValue>()),
      registry_("kestrup") {
  // A new member needs a line here as well; otherwise its value object exists but no parse through
  // the registry can reach it.
  Register("E", "Configuration overwrite", overwrites);
  Register("c", "Configuration file, relative to path.config", config_files);
  Register("d", "Enable certain debug selectors", debug_selectors);
  Register("v", "Log at INFO level", log_info);
  Register("e", "Log to stderr and disable syslog/file output", log_to_stderr);
  Register("environment", "set environment the Torva is run in", environment);
  Register("path.config", "Configuration path", path_config);
  Register("path.data", "Data path", path_data);
  Register("path.logs", "Logs path", path_logs);
  Register("path.home", "Home path", path_home);
  Register("strict.perms", "Strict permission checking on config files", strict_perms);
  Register("M", "Module configuration overwrite", module_overwrites);
  Register("N", "Disable actual publishing for testing", no_publish);
  Register("httpprof", "Start pprof http server", httpprof);
  Register("cpuprofile", "Write cpu profile to file", cpuprofile);
  Register("memprofile", "Write memory profile to this file", memprofile);
}

// The object is never deleted, so references to it stay valid even while other statics are
// destroyed at exit. Initialisation of the local static is thread-safe, but later access to the
// flags is not synchronised here.
AgentFlags& AgentFlags::Global() {
  static AgentFlags* flags = new AgentFlags();
  return *flags;
}

// The result of Add is dropped, so a refused flag would go unnoticed; keep the names distinct.
std::shared_ptr<Flag> AgentFlags::Register(std::string name, std::string usage,
                                           std::shared_ptr<FlagValue> value) {
  auto f = NewFlag(std::move(name), std::move(usage), std::move(value));
  (void)registry_.Add(f);
  return f;
}

platform::Status AgentFlags::ParseLate(const std::vector<std::string>& args) {
  // Just the status is kept; the words left over are discarded. Given "-e run -v", parsing stops
  // at "run" and -v is not applied by this call.
  auto rest = registry_.Parse(args, /*interspersed=*/false);
  return rest.status();
}

int AgentFlags::ParseLateOrUsage(const std::vector<std::string>& args, const std::string& program,
                                 std::ostream& err) {
  platform::Status st = ParseLate(args);
  if (st.ok()) return 0;
  // The usage text comes from the whole registry, so flags added from elsewhere through registry()
  // are listed too.
  err << st.message() << "\n"
      << "Usage of " << program << ":\n"
      << registry_.FlagUsages();
  return 2;
}

// Values are taken in List() order and repeated selectors are kept. A value of " a, b,,c" yields
// "a", "b" and "c".
std::vector<std::string> AgentFlags::DebugSelectors() const {
  std::vector<std::string> out;
  for (const auto& value : debug_selectors->List()) {
    size_t start = 0;
    // With "<=", a value ending in a comma gives a last empty piece, which is dropped below, and
    // an empty value passes once and adds nothing.
    while (start <= value.size()) {
      size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string s = value.substr(start, end - start);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
      size_t lead = 0;
      while (lead < s.size() && std::isspace(static_cast<unsigned char>(s[lead]))) ++lead;
      s.erase(0, lead);
      if (!s.empty()) out.push_back(std::move(s));
      start = end + 1;
    }
  }
  return out;
}

// These are the registry's own entries rather than new flags, so a value set while a command
// parses them shows up in the public members.
std::vector<std::shared_ptr<Flag>> AgentFlags::GlobalFlags() const {
  std::vector<std::shared_ptr<Flag>> out;
  for (const char* name : kGlobalFlagNames) out.push_back(registry_.Lookup(name));
  return out;
}

std::vector<std::shared_ptr<Flag>> AgentFlags::RunFlags() const {
  std::vector<std::shared_ptr<Flag>> out;
  for (const char* name : kRunFlagNames) out.push_back(registry_.Lookup(name));
  return out;
}

}  // namespace torva::cmd
