/*
 * Waits on an inherited descriptor and an eventfd together, so that a read blocked on a quiet
 * stream can be ended from another thread. Read polls both; Interrupt sets a flag and then signals
 * the eventfd, and Close sets its own flag before going through Interrupt. Neither flag is cleared
 * again, so a pipe once interrupted delivers no more data. OpenStdin creates the encoding on the
 * pipe before it hands both over.
 */
#include "kestrup/harvester/log/pipe.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "kestrup/harvester/log/log_file.h"
#include "kestrup/harvester/log/metrics.h"
#include "libtorva/logp/logger.h"

namespace kestrup::harvester::log {

namespace {
// Without an eventfd, a waiting read looks at the interrupt flag this often.
constexpr int kPollFallbackMs = 200;
}  // namespace

Pipe::Pipe(int fd, std::string name)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), name_(std::move(name)) {}

Pipe::~Pipe() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

platform::Status Pipe::Read(std::span<char> buf, size_t* n) {
  *n = 0;
  if (closed_.load(std::memory_order_acquire)) {
    return platform::Status::Error("read " + name_ + ": file already closed");
  }
  while (!interrupted_.load(std::memory_order_acquire)) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Without an eventfd only the stream is polled, and the time-out brings the loop back to the
    // interrupt flag.
    const nfds_t count = wake_fd_ >= 0 ? 2 : 1;
    int r = ::poll(fds, count, wake_fd_ >= 0 ? -1 : kPollFallbackMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return platform::Status::FromErrno("poll " + name_, errno);
    }
    // Looked at before the data: an interrupt wins even when bytes are waiting, and those stay in
    // the stream. The eventfd is not drained, so it remains readable.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) break;
    // A hung-up or failed stream is read too: the read reports its end or its error.
    if (fds[0].revents == 0) continue;
    ssize_t got;
    do {
      got = ::read(fd_, buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // a non-blocking stream
      return platform::Status::FromErrno("read " + name_, errno);
    }
    *n = static_cast<size_t>(got);
    offset_ += got;
    // A read into an empty buffer also returns 0, which says nothing about the end of the stream.
    if (got == 0 && !buf.empty()) return torva::reader::EndOfFile();
    return platform::Status::OK();
  }
  return ErrClosed();
}

platform::Result<int64_t> Pipe::Seek(int64_t offset, torva::reader::Whence whence) {
  if (offset == 0 && whence == torva::reader::Whence::kCurrent) return offset_;
  return platform::Status::FromErrno("seek " + name_, ESPIPE);
}

void Pipe::Close() {
  closed_.store(true, std::memory_order_release);
  Interrupt();
}

void Pipe::Interrupt() {
  // The first call alone writes the signal. The flag is set before the write, so a reader that
  // tested it just too early still finds the eventfd readable in poll.
  if (interrupted_.exchange(true, std::memory_order_acq_rel)) return;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    ssize_t w;
    do {
      w = ::write(wake_fd_, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
  }
}

platform::Result<platform::FileInfo> Pipe::Stat() const { return platform::StatFd(fd_, name_); }

platform::Result<OpenedSource> OpenStdin(const Config& config, int fd) {
  auto factory = torva::reader::readfile::FindEncoding(config.encoding);
  if (!factory) {
    return platform::Status::Invalid(fmt::format("unknown encoding('{}')", config.encoding));
  }
  auto pipe = std::make_unique<Pipe>(fd, kStdinName);
  auto encoding = (*factory)(*pipe);
  if (!encoding.ok()) {
    static const torva::logp::Logger log("harvester");
    log.Errorf("Initialising encoding for '{}' failed: {}", pipe->Name(),
               encoding.status().message());
    return encoding.status();
  }
  Metrics().open_files->Inc();
  return OpenedSource{std::move(pipe), std::move(encoding).value(), {}, {}};
}

}  // namespace kestrup::harvester::log
