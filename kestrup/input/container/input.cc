/*
 * Turns container and docker settings into settings of the log input and leaves the reading to
 * that input. Both factories unpack the caller's settings into a plain struct, check them,
 * overwrite docker-json keys in a clone and pass the clone to log::NewInput. Keys not touched
 * here, such as the container input's paths, reach the log input as the user wrote them. A stream
 * filter goes two ways: into the reader's settings and into the context's meta.
 */
#include "kestrup/input/container/input.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kestrup/input/log/input.h"
#include "libtorva/logp/logger.h"

namespace kestrup::input::container {

namespace {

// Works on a copy, so the caller keeps its own spelling. The lambda takes unsigned char because
// std::tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The match is exact: "STDERR" is refused, although a format may be written in any case.
bool ValidStream(const std::string& s) { return s == "all" || s == "stdout" || s == "stderr"; }

// The initial values stand for keys the user leaves out, and they pass the checks in
// NewContainerInput.
struct ContainerSettings {
  std::string stream = "all";
  std::string format = "auto";

  static void Describe(torva::cfg::Record<ContainerSettings>& r) {
    r.Field("stream", &ContainerSettings::stream);
    r.Field("format", &ContainerSettings::format);
  }
};

struct DockerContainers {
  std::vector<std::string> ids;
  std::string path = "/var/lib/docker/containers";
  std::string stream = "all";

  static void Describe(torva::cfg::Record<DockerContainers>& r) {
    r.Field("ids", &DockerContainers::ids);
    r.Field("path", &DockerContainers::path);
    r.Field("stream", &DockerContainers::stream);
  }
};

struct DockerCri {
  bool parse_flags = false;
  bool force = false;

  static void Describe(torva::cfg::Record<DockerCri>& r) {
    r.Field("parse_flags", &DockerCri::parse_flags);
    r.Field("force", &DockerCri::force);
  }
};

struct DockerSettings {
  DockerContainers containers;
  bool combine_partials = true;
  DockerCri cri;

  static void Describe(torva::cfg::Record<DockerSettings>& r) {
    r.Field("containers", &DockerSettings::containers);
    r.Field("combine_partials", &DockerSettings::combine_partials);
    r.Field("cri", &DockerSettings::cri);
  }
};

// Keeps the status code, so callers can still tell kinds of failure apart; just the message gains
// the prefix.
platform::Status Wrap(const platform::Status& st, std::string_view what) {
  return platform::Status(st.code(), fmt::format("{}: {}", what, st.message()));
}

// Stream-filtered inputs keep states apart from those of inputs reading every stream.
Context WithStream(const Context& context, const std::string& stream) {
  Context ctx = context;
  if (stream != "all") ctx.meta["stream"] = stream;
  return ctx;
}

}  // namespace

platform::Result<std::unique_ptr<input::Input>> NewContainerInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  ContainerSettings c;
  platform::Status st = settings.Unpack(&c);
  // Both checks test st first, so the earliest failure is the one reported: a bad stream hides a
  // bad format.
  if (st.ok() && !ValidStream(c.stream)) {
    st = platform::Status::Invalid(fmt::format(
        "invalid value for stream: {}, supported values are: all, stdout, stderr", c.stream));
  }
  // Lower case serves the comparison alone: "CRI" passes as "cri", while the error text and the
  // docker-json.format key carry the user's spelling.
  const std::string format = Lower(c.format);
  if (st.ok() && format != "auto" && format != "docker" && format != "cri") {
    st = platform::Status::Invalid(fmt::format(
        "invalid value for format: {}, supported values are: auto, docker, cri", c.format));
  }
  if (!st.ok()) return Wrap(st, "reading container input config");

  torva::cfg::Config cfg = settings.Clone();
  // All the setters run while the list is built; the loop then reports the first failure in list
  // order.
  for (platform::Status s :
       {cfg.SetBool("docker-json.partial", -1, true),
        cfg.SetBool("docker-json.cri_flags", -1, true),
        cfg.SetString("docker-json.stream", -1, c.stream),
        cfg.SetString("docker-json.format", -1, c.format), cfg.SetBool("symlinks", -1, true)}) {
    if (!s.ok()) return Wrap(s, "update input config");
  }
  return log::NewInput(cfg, std::move(connector), WithStream(context, c.stream));
}

platform::Result<std::unique_ptr<input::Input>> NewDockerInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  static const torva::logp::Logger cfgwarn("cfgwarn");
  cfgwarn.Warnf(
      "DEPRECATED: 'docker' input deprecated. Use 'container' input instead. Will be removed in "
      "version: 8.0.0");
  DockerSettings d;
  if (platform::Status st = settings.Unpack(&d); !st.ok()) {
    return Wrap(st, "reading docker input config");
  }
  static const torva::logp::Logger log("docker");
  std::vector<std::string> ids;
  // An empty ID is logged and skipped without failing the input, so ['', abc] goes on with abc
  // alone. Keeping it would build a pattern that names no container's directory.
  for (const std::string& id : d.containers.ids) {
    if (id.empty()) {
      log.Errorf("Docker container ID can't be empty for Docker input config");
      log.Debugf("Empty docker container ID was received");
      continue;
    }
    ids.push_back(id);
  }
  if (ids.empty()) {
    return platform::Status::Invalid(
        "Docker input requires at least one entry under 'containers.ids' or 'containers.paths'");
  }
  if (!ValidStream(d.containers.stream)) {
    return Wrap(platform::Status::Invalid(fmt::format(
                    "Invalid value for containers.stream: {}, supported values are: all, "
                    "stdout, stderr",
                    d.containers.stream)),
                "update input config");
  }
  torva::cfg::Config cfg = settings.Clone();
  std::vector<platform::Status> sets;
  for (size_t i = 0; i < ids.size(); ++i) {
    sets.push_back(
        cfg.SetString("paths", static_cast<int>(i), d.containers.path + "/" + ids[i] + "/*.log"));
  }
  sets.push_back(cfg.SetString("docker-json.stream", -1, d.containers.stream));
  sets.push_back(cfg.SetBool("docker-json.partial", -1, d.combine_partials));
  sets.push_back(cfg.SetBool("docker-json.cri_flags", -1, d.cri.parse_flags));
  // Without force the key is left as cloned, so a docker-json.format set by the user stays in
  // effect.
  if (d.cri.force) sets.push_back(cfg.SetString("docker-json.format", -1, "cri"));
  for (const platform::Status& s : sets) {
    if (!s.ok()) return Wrap(s, "update input config");
  }
  return log::NewInput(cfg, std::move(connector), WithStream(context, d.containers.stream));
}

platform::Status Register(input::TypeRegistry& types) {
  SKARVEL_RETURN_IF_ERROR(types.Register("container", NewContainerInput));
  return types.Register("docker", NewDockerInput);
}

}  // namespace kestrup::input::container
