/*
 * Overlays a configuration section on existing logger settings. UnpackLogging copies the current
 * values into a private Settings record, lets the configuration library overwrite the fields the
 * section names, and copies the record back only if that succeeded. A rejected section therefore
 * leaves the caller's settings as they were.
 */
#include "libtorva/cmd/instance/logging_settings.h"

namespace torva::cmd::instance {
namespace {

// Wraps the enum so that the configuration library can read it through a custom Unpack, which
// turns the level word into a value and reports unknown words as errors of this setting.
struct LevelSetting {
  logp::Level level = logp::Level::kInfo;
  static platform::Status Unpack(const cfg::RawValue& raw, LevelSetting* out) {
    if (!raw.IsScalar()) return raw.Error("invalid level");
    auto text = cfg::detail::ToText(raw);
    if (!text.ok()) return text.status();
    auto level = logp::ParseLevel(*text);
    if (!level.ok()) return raw.Error(level.status().message());
    out->level = *level;
    return platform::Status::OK();
  }
};

// A flat mirror of the logger's settings. A new setting needs a member here, a line in Describe,
// and a copy in each direction in UnpackLogging.
struct Settings {
  LevelSetting level;
  std::vector<std::string> selectors;
  bool json = false, ucx = false, to_stderr = false, to_syslog = false, to_files = false,
       to_eventlog = false;
  std::string path, name;
  uint64_t rotateeverybytes = 0;
  uint32_t keepfiles = 0;
  cfg::FileMode permissions;
  std::chrono::nanoseconds interval{0};
  bool rotateonstartup = true, redirect_stderr = false;

  static void Describe(cfg::Record<Settings>& r) {
    r.Field("level", &Settings::level);
    r.Field("selectors", &Settings::selectors);
    r.Field("json", &Settings::json);
    r.Field("ucx", &Settings::ucx);
    r.Field("to_stderr", &Settings::to_stderr);
    r.Field("to_syslog", &Settings::to_syslog);
    r.Field("to_files", &Settings::to_files);
    r.Field("to_eventlog", &Settings::to_eventlog);
    // The dotted names reach into the nested `files` section while the members stay flat.
    r.Field("files.path", &Settings::path);
    r.Field("files.name", &Settings::name);
    // The limits are checked during Unpack: a rotation size of 0 is refused, and so is a keepfiles
    // of 1025.
    r.Field("files.rotateeverybytes", &Settings::rotateeverybytes, "min=1");
    r.Field("files.keepfiles", &Settings::keepfiles, "max=1024");
    r.Field("files.permissions", &Settings::permissions);
    r.Field("files.interval", &Settings::interval);
    r.Field("files.rotateonstartup", &Settings::rotateonstartup);
    r.Field("files.redirect_stderr", &Settings::redirect_stderr);
  }
};

}  // namespace

platform::Status UnpackLogging(const cfg::Config& section, logp::Config* config) {
  if (section.IsNil()) return platform::Status::OK();
  Settings s;
  // The record starts from the current values, not its own defaults, so that absent settings
  // survive. If keepfiles is 7 and the section sets only the level, 7 is copied back.
  s.level.level = config->level;
  s.selectors = config->selectors;
  s.json = config->json;
  s.ucx = config->ucx;
  s.to_stderr = config->to_stderr;
  s.to_syslog = config->to_syslog;
  s.to_files = config->to_files;
  s.to_eventlog = config->to_eventlog;
  s.path = config->files.path;
  s.name = config->files.name;
  s.rotateeverybytes = config->files.rotateeverybytes;
  s.keepfiles = config->files.keepfiles;
  s.permissions.mode = config->files.permissions;
  s.interval = config->files.interval;
  s.rotateonstartup = config->files.rotateonstartup;
  s.redirect_stderr = config->files.redirect_stderr;
  // Returns before the first write to *config, so a bad value cannot leave it half updated.
  SKARVEL_RETURN_IF_ERROR(section.Unpack(&s));
  config->level = s.level.level;
  config->selectors = s.selectors;
  config->json = s.json;
  config->ucx = s.ucx;
  config->to_stderr = s.to_stderr;
  config->to_syslog = s.to_syslog;
  config->to_files = s.to_files;
  config->to_eventlog = s.to_eventlog;
  config->files.path = s.path;
  config->files.name = s.name;
  config->files.rotateeverybytes = s.rotateeverybytes;
  config->files.keepfiles = s.keepfiles;
  config->files.permissions = s.permissions.mode;
  config->files.interval = s.interval;
  config->files.rotateonstartup = s.rotateonstartup;
  config->files.redirect_stderr = s.redirect_stderr;
  return platform::Status::OK();
}

}  // namespace torva::cmd::instance
