// The agent behind the command tree: the collector, the publishing pipeline and every plugin the
// program ships with, put together once at start-up.
#pragma once

#include <string>
#include <vector>

#include "libtorva/cmd/instance/actions.h"
#include "platform/status.h"

namespace vornhttp::agent {

// Registers the outputs, processors and input types of the program in their process-wide
// registries. Call once, before any configuration is read; a second call fails.
platform::Status RegisterPlugins();

// The command actions' environment: kestrup's collector as the creator and the pipeline with the
// configured output and the processing chain as the loader.
torva::cmd::instance::ActionEnv MakeActionEnv(std::string argv0, std::vector<std::string> args);

}  // namespace vornhttp::agent
