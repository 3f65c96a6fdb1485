// Whether the process was started by a service manager, as opposed to a user in a session.
#pragma once

#include <string>

namespace platform {

struct ServiceCheck {
  bool is_service = false;   // started by a service manager
  bool interactive = false;  // standard input is a terminal
  std::string reason;        // what decided is_service, for log lines
};

// The process environment the check reads; tests pass their own.
struct ServiceEnv {
  bool has_invocation_id = false;  // INVOCATION_ID set (a unit started by the service manager)
  bool has_notify_socket = false;  // NOTIFY_SOCKET set (a notify-type unit)
  int parent_pid = 0;
  bool stdin_is_terminal = false;
};

// Reads the calling process's environment.
ServiceEnv CurrentServiceEnv();

// A process is a service when the service manager's environment entries are present or its parent
// is process 1 (the init system, which also adopts orphans: a process whose launcher has exited
// counts as a service too, which only changes log lines). Interactive means a terminal on stdin.
ServiceCheck CheckService(const ServiceEnv& env);

}  // namespace platform
