// Facts about the machine the agent runs on: names, processor, operating system, kernel, machine
// identifier and whether the process runs in a container.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// The operating system's release, as its release file describes it.
struct OsInfo {
  std::string family;    // "debian", "redhat", "suse", "arch", ... (else the distribution's id)
  std::string platform;  // the distribution's id ("debian", "ubuntu")
  std::string name;      // "Debian GNU/Linux"
  std::string version;   // "12 (bookworm)"
  std::string build;     // a build id, for rolling releases; usually empty
  std::string codename;  // "bookworm"
};

struct HostInfo {
  std::string hostname;
  std::string architecture;    // the processor architecture ("x86_64")
  std::string kernel_version;  // the kernel's release ("6.1.0-18-amd64")
  std::string unique_id;       // the machine identifier; empty when the system keeps none
  OsInfo os;
  std::optional<bool> containerized;  // nullopt when it cannot be told
};

// Reads the host's facts. Fails only when the host name or the kernel's identification cannot be
// read; facts that the system does not keep are left empty.
Result<HostInfo> ReadHostInfo();

// Reads an os-release file (KEY=value lines, values optionally quoted). Unknown keys are ignored.
OsInfo ParseOsRelease(std::string_view text);

// Whether the control groups of process 1 (the text of /proc/1/cgroup) show a container: true for
// a container engine's group, false for a host's own group tree, nullopt when every group is the
// root (a container with its own group namespace looks like that too).
std::optional<bool> ContainerizedFromCgroup(std::string_view text);

}  // namespace platform
