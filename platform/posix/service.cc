/*
 * Decides whether a service manager started the process. CurrentServiceEnv collects the traces
 * from the live process and CheckService judges them without touching the system, so it can be
 * tested with made-up values.
 */
#include "platform/service.h"

#include <unistd.h>

#include <cstdlib>

namespace platform {

ServiceEnv CurrentServiceEnv() {
  ServiceEnv env;
  const char* inv = std::getenv("INVOCATION_ID");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  // A variable that is set but empty counts as missing.
  env.has_invocation_id = inv != nullptr && *inv != '\0';
  env.has_notify_socket = notify != nullptr && *notify != '\0';
  env.parent_pid = static_cast<int>(getppid());
  env.stdin_is_terminal = isatty(STDIN_FILENO) == 1;
  return env;
}

ServiceCheck CheckService(const ServiceEnv& env) {
  ServiceCheck c;
  // Independent of the verdict below.
  c.interactive = env.stdin_is_terminal;
  if (env.has_invocation_id) {
    c.is_service = true;
    c.reason = "INVOCATION_ID is set";
  } else if (env.has_notify_socket) {
    c.is_service = true;
    c.reason = "NOTIFY_SOCKET is set";
  } else if (env.parent_pid == 1) {
    c.is_service = true;
    c.reason = "the parent process is 1";
  } else {
    c.reason = "no service manager started the process";
  }
  return c;
}

}  // namespace platform
