// The system's event log. On POSIX this is the system log: each report is one RFC 3164 datagram
// ("<PRI>Mmm dd hh:mm:ss source[pid]: message") sent with the user facility to the local log
// socket.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

enum class EventType { kInformation, kWarning, kError };

inline constexpr std::string_view kSystemLogSocket = "/dev/log";

// Thread-safe. The socket is connected lazily and again after a failure, so that a log daemon that
// starts (or restarts) after the agent still receives later reports.
class EventLog {
 public:
  // `source` names the reporting program in every record; it must not be empty.
  static Result<std::unique_ptr<EventLog>> Open(
      std::string source, std::string socket_path = std::string(kSystemLogSocket));
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Sends one record. Line ends at the end of the message are left out.
  Status Report(EventType type, std::string_view message);

 private:
  EventLog(std::string source, std::string socket_path);
  Status ConnectLocked();

  const std::string source_;
  const std::string socket_path_;
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace platform
