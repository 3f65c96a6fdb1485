// The "container" and "docker" inputs: log inputs over the files that container runtimes write,
// with the container-log reader (libtorva/reader/readjson/docker_json.h) forced into their
// harvesters' reader chain. Registry states and rotation are exactly the log input's; an input
// that keeps one stream only gets "stream" in its states' meta, so its offsets never mix with
// those of an input reading the same files whole.
#pragma once

#include <memory>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/input.h"
#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace kestrup::input::container {

// "container": `stream` ("all", "stdout", "stderr") and `format` ("auto", "docker", "cri") over
// the log input's keys. Fails with "reading container input config: ...", "update input config:
// ..." or the log input's own errors.
platform::Result<std::unique_ptr<input::Input>> NewContainerInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

// "docker" (deprecated): the paths are built from `containers.ids` under `containers.path`.
// Fails with "reading docker input config: ...", "Docker input requires at least one entry under
// 'containers.ids' or 'containers.paths'", "update input config: ..." or the log input's errors.
platform::Result<std::unique_ptr<input::Input>> NewDockerInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context);

// Registers "container" and "docker".
platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::container
