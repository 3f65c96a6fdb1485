/*
 * Turns stop signals into callbacks on an ordinary thread, where code isn't bound by the limits of
 * a signal handler. Start blocks the signals, then opens a signalfd for them and an eventfd for
 * shutdown, and hands both to a watcher whose thread polls them. The signals stay blocked after
 * the watcher is gone.
 */
#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

StopSignal FromSigno(uint32_t signo) {
  if (signo == SIGHUP) return StopSignal::kHangup;
  if (signo == SIGTERM) return StopSignal::kTerminate;
  return StopSignal::kInterrupt;
}

// Reads signals from a signalfd; an eventfd wakes the thread for shutdown.
class SignalfdWatcher : public SignalWatcher {
 public:
  SignalfdWatcher(int sfd, int wake, Callback cb) : sfd_(sfd), wake_(wake), cb_(std::move(cb)) {
    // Started in the body, when the members that Loop uses are set.
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalfdWatcher() override {
    uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Join before closing: the thread may still be polling the descriptors. The callback must not
    // destroy the watcher, as the thread would then join itself.
    thread_.join();
    close(sfd_);
    close(wake_);
  }

 private:
  void Loop() {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Shutdown goes first; signals not read by then stay pending.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        ssize_t r = read(sfd_, &info, sizeof info);
        if (r == static_cast<ssize_t>(sizeof info)) cb_(FromSigno(info.ssi_signo));
      }
    }
  }

  int sfd_;
  int wake_;
  Callback cb_;
  std::thread thread_;
};

}  // namespace

std::string_view StopSignalName(StopSignal signal) {
  switch (signal) {
    case StopSignal::kInterrupt:
      return "interrupt";
    case StopSignal::kTerminate:
      return "terminated";
    case StopSignal::kHangup:
      return "hangup";
  }
  return "unknown";
}

Status BlockStopSignals() {
  sigset_t set = StopSet();
  // This changes the calling thread's mask alone, and new threads inherit it. Call it before
  // starting others, or a signal may reach a thread that doesn't block it and end the process.
  int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (err != 0) return Status::FromErrno("block stop signals", err);
  return Status::OK();
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(Callback on_signal) {
  SKARVEL_RETURN_IF_ERROR(BlockStopSignals());
  sigset_t set = StopSet();
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return Status::FromErrno("signalfd", errno);
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // close may change errno, so keep it.
    int err = errno;
    close(sfd);
    return Status::FromErrno("eventfd", err);
  }
  return std::unique_ptr<SignalWatcher>(new SignalfdWatcher(sfd, wake, std::move(on_signal)));
}

}  // namespace platform
