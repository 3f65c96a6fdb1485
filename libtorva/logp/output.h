// Destinations of encoded log records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libtorva/common/file/rotator.h"
#include "libtorva/logp/level.h"
#include "platform/status.h"
#include "platform/syslog.h"

namespace torva::logp {

// Receives whole encoded records (one line each). Implementations are thread-safe.
class Output {
 public:
  virtual ~Output() = default;
  virtual platform::Status Write(Severity severity, std::string_view line) = 0;
  virtual platform::Status Sync() = 0;
};

// Standard error; each record is written with one call so records never interleave.
std::shared_ptr<Output> StderrOutput();

// The rotating log files.
std::shared_ptr<Output> FileOutput(std::unique_ptr<common::file::Rotator> rotator);

// The system's event log: debug and info as information, warning as warning, above as error.
std::shared_ptr<Output> EventLogOutput(std::unique_ptr<platform::EventLog> log);

}  // namespace torva::logp
