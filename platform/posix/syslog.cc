/*
 * Sends records to the system log over a Unix datagram socket. Open just checks the name; the
 * first Report connects. The socket is then kept in fd_ for later reports, under mu_, and a failed
 * send drops it so that the next try connects anew.
 */
#include "platform/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

constexpr int kFacilityUser = 1;

int Severity(EventType type) {
  switch (type) {
    case EventType::kError:
      return 3;
    case EventType::kWarning:
      return 4;
    case EventType::kInformation:
      return 6;
  }
  return 6;
}

std::string Header(EventType type, std::string_view source) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  // The priority is facility times 8 plus severity: an error gives 1 * 8 + 3 = 11, so the record
  // starts with "<11>".
  std::string header = "<" + std::to_string(kFacilityUser * 8 + Severity(type)) + ">";
  header.append(stamp, n);
  header += ' ';
  header.append(source);
  header += '[' + std::to_string(::getpid()) + "]: ";
  return header;
}

}  // namespace

Result<std::unique_ptr<EventLog>> EventLog::Open(std::string source, std::string socket_path) {
  if (source.empty()) return Status::Invalid("appName cannot be empty");
  return std::unique_ptr<EventLog>(new EventLog(std::move(source), std::move(socket_path)));
}

EventLog::EventLog(std::string source, std::string socket_path)
    : source_(std::move(source)), socket_path_(std::move(socket_path)) {}

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

Status EventLog::ConnectLocked() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // With >= one byte is left for the terminating zero, which the zeroed addr already holds.
  if (socket_path_.size() >= sizeof addr.sun_path) {
    return Status::Invalid("system log socket path too long: " + socket_path_);
  }
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::FromErrno("system log socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Status::FromErrno("connect " + socket_path_, err);
  }
  fd_ = fd;
  return Status::OK();
}

Status EventLog::Report(EventType type, std::string_view message) {
  // Line ends at the tail are cut off; those inside the message stay.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  std::string record = Header(type, source_);
  record.append(message);
  std::lock_guard lock(mu_);
  // A kept socket goes stale when the log daemon restarts, so one failed send is followed by a
  // reconnect and a second try. A failed connect returns at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) SKARVEL_RETURN_IF_ERROR(ConnectLocked());
    // MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE.
    if (::send(fd_, record.data(), record.size(), MSG_NOSIGNAL) >= 0) return Status::OK();
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (attempt == 1) return Status::FromErrno("system log", err);
  }
  return Status::OK();
}

}  // namespace platform
