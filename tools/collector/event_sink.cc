/*
 * Passes batches of lines straight to a file descriptor chosen by Open, where -1 means no output.
 * Only a descriptor that Open itself opened is closed again, so standard output stays usable.
 */
#include "tools/collector/event_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tools::collector {

platform::Result<std::unique_ptr<EventSink>> EventSink::Open(const std::string& target) {
  if (target.empty()) return std::unique_ptr<EventSink>(new EventSink(-1, false));
  if (target == "-") return std::unique_ptr<EventSink>(new EventSink(STDOUT_FILENO, false));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return platform::Status::FromErrno("open " + target, errno);
  return std::unique_ptr<EventSink>(new EventSink(fd, true));
}

EventSink::~EventSink() {
  if (owned_) ::close(fd_);
}

platform::Status EventSink::Write(std::string_view lines) {
  if (fd_ < 0 || lines.empty()) return platform::Status::OK();
  // Held across the whole loop: a short write leaves a remainder, and another batch must not get
  // in before it.
  std::lock_guard lock(mu_);
  while (!lines.empty()) {
    ssize_t n = ::write(fd_, lines.data(), lines.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Status::FromErrno("write events", errno);
    }
    lines.remove_prefix(static_cast<size_t>(n));
  }
  return platform::Status::OK();
}

}  // namespace tools::collector
