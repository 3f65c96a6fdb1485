/*
 * Builds a processor that hands each event back as it came, once its configuration has been
 * checked. Register ties the processor's name to New, which unpacks the configuration into
 * Settings and moves them into an AddDockerMetadata. A bad value therefore stops the build, before
 * an event is run. After that the settings are const.
 */
#include "libtorva/processors/add_docker_metadata/add_docker_metadata.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"

namespace torva::processors::add_docker_metadata {
namespace {

// The initial values are the defaults: Describe binds each key to a member, and a configuration
// without match_pids leaves process.pid and process.ppid in place.
struct Settings {
  std::string host = "unix:///var/run/docker.sock";
  cfg::Config ssl;
  std::vector<std::string> match_fields;
  bool match_source = true;
  int64_t match_source_index = 4;
  bool match_short_id = false;
  std::vector<std::string> match_pids = {"process.pid", "process.ppid"};
  std::string system_hostfs;
  bool labels_dedot = true;
  std::chrono::nanoseconds cleanup_timeout{0};
  static void Describe(cfg::Record<Settings>& r) {
    r.Field("host", &Settings::host);
    r.Field("ssl", &Settings::ssl);
    r.Field("match_fields", &Settings::match_fields);
    r.Field("match_source", &Settings::match_source);
    r.Field("match_source_index", &Settings::match_source_index);
    r.Field("match_short_id", &Settings::match_short_id);
    r.Field("match_pids", &Settings::match_pids);
    r.Field("system.hostfs", &Settings::system_hostfs);
    r.Field("labels.dedot", &Settings::labels_dedot);
    r.Field("cleanup_timeout", &Settings::cleanup_timeout);
  }
};

class AddDockerMetadata final : public Processor {
 public:
  explicit AddDockerMetadata(Settings s) : s_(std::move(s)) {}

  // The event is moved through with an OK status, so this step neither fails nor drops an event.
  RunResult Run(torva::Event event) override {
    return RunResult{std::move(event), platform::Status::OK()};
  }

  std::string String() const override {
    // Shows only the two match lists, joined by a comma and a blank; an empty list prints as [].
    return fmt::format("add_docker_metadata=[match_fields=[{}] match_pids=[{}]]",
                       fmt::join(s_.match_fields, ", "), fmt::join(s_.match_pids, ", "));
  }

 private:
  const Settings s_;
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Settings s;
  platform::Status st = settings.Unpack(&s);
  // Wrap puts this text in front of the unpacking error, so a match_source_index of "many" is
  // reported under the processor's name.
  if (!st.ok()) return st.Wrap("fail to unpack the add_docker_metadata configuration");
  logp::Logger("add_docker_metadata")
      .Debugf("add_docker_metadata: no container watcher in this build; events pass unchanged");
  return std::shared_ptr<Processor>(std::make_shared<AddDockerMetadata>(std::move(s)));
}

}  // namespace

platform::Status Register(Registry& registry) {
  return registry.Register("add_docker_metadata", New);
}

}  // namespace torva::processors::add_docker_metadata
