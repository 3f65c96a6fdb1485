// The profiling facilities of the run command: a CPU profile in the pprof format (through
// gperftools), a heap profile in jemalloc's format (read with jeprof), and an HTTP endpoint with
// "/debug/vars" and "/debug/pprof/" (heap, profile, cmdline).
#pragma once

#include <memory>
#include <string>

#include "libtorva/monitoring/registry.h"
#include "platform/status.h"

namespace torva::service {

struct ProfileSettings {
  std::string cpuprofile;  // file path; empty: off
  std::string memprofile;  // file path; empty: off
  std::string httpprof;    // listen address host:port; empty: off
};

class Profiling {
 public:
  // Starts what `settings` select (logger "service"). `vars` is the registry served at
  // "/debug/vars" (the default registry when null). Errors, each also logged at error level:
  // "Failed to create CPU profile: <err>", "Failed to start pprof listener: <err>".
  static platform::Result<std::unique_ptr<Profiling>> BeforeRun(
      const ProfileSettings& settings, const monitoring::Registry* vars = nullptr);
  // Runs Cleanup when it has not run yet.
  virtual ~Profiling() = default;
  // Stops CPU sampling (completing the file), stops the endpoint and writes the heap profile (the
  // file stays empty, with an error logged, when heap profiling is not available).
  virtual void Cleanup() = 0;
  // The port the endpoint listens on, 0 when it is off.
  virtual int HttpPort() const = 0;
};

// Whether heap profiling is available: the program is linked with a jemalloc built with profiling
// and started with "prof:true" in its configuration (sampling itself stays off until a profile
// is asked for).
bool HeapProfilerAvailable();

}  // namespace torva::service
