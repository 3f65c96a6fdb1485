// script: runs a user's JavaScript `process` function on every event.
//
// The script is compiled once; each thread that runs the processor takes a session (an
// interpreter with the script loaded) from a pool and puts it back afterwards, so sessions are
// made only while more threads run the processor at once than sessions exist. Exceptions and
// time-outs never drop the event: it goes on with `tag_on_exception` in "tags" and the exception
// text in `error.message`, together with the error. With `tag` set, the instance keeps the
// registry "processor.javascript.<tag>" (exceptions, histogram.process_time).
#pragma once

#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::script {

// Registers `script`; its processor module builds the script processors of `registry`.
platform::Status Register(Registry& registry);

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings,
                                                 const Registry* registry);

}  // namespace torva::processors::script
