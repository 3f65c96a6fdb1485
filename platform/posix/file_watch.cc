// inotify: one descriptor for all watches, read by one thread; an eventfd ends it.
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace platform {

namespace {
// Written, truncated, attributes or link count changed (removal), renamed, deleted.
constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
}  // namespace

struct FileWatcher::Impl {
  int inotify = -1;
  int wake = -1;
  std::thread task;
  // Guards the maps; held while callbacks run, so Unwatch waits for a callback in progress.
  std::mutex mu;
  WatchId next_id = 1;
  // The same file watched twice gets the same watch descriptor from the system.
  std::unordered_map<int, std::map<WatchId, std::function<void()>>> by_wd;
  std::unordered_map<WatchId, int> wd_of;

  void Run() {
    alignas(inotify_event) char buf[16 * 1024];
    pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(inotify, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lock(mu);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        auto it = by_wd.find(ev->wd);
        if (it == by_wd.end()) continue;
        if ((ev->mask & IN_IGNORED) != 0) {
          // The system dropped the watch (the file is gone): tell the watchers one last time.
          for (auto& [id, fn] : it->second) {
            fn();
            wd_of.erase(id);
          }
          by_wd.erase(it);
          continue;
        }
        for (auto& [id, fn] : it->second) fn();
      }
    }
  }
};

FileWatcher::FileWatcher() : impl_(std::make_unique<Impl>()) {}

FileWatcher::~FileWatcher() {
  if (impl_->task.joinable()) {
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    impl_->task.join();
  }
  if (impl_->inotify >= 0) ::close(impl_->inotify);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

FileWatcher& FileWatcher::Shared() {
  static FileWatcher watcher;
  return watcher;
}

Result<FileWatcher::WatchId> FileWatcher::Watch(int fd, std::function<void()> on_change) {
  std::lock_guard lock(impl_->mu);
  if (impl_->inotify < 0) {
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return Status::FromErrno("inotify_init1", errno);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int err = errno;
      ::close(in);
      return Status::FromErrno("eventfd", err);
    }
    impl_->inotify = in;
    impl_->wake = wake;
    impl_->task = std::thread([impl = impl_.get()] { impl->Run(); });
  }
  // The descriptor's own entry names the open file even after a rename or an unlink.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int wd = ::inotify_add_watch(impl_->inotify, path.c_str(), kMask);
  if (wd < 0) return Status::FromErrno("inotify_add_watch " + path, errno);
  WatchId id = impl_->next_id++;
  impl_->by_wd[wd].emplace(id, std::move(on_change));
  impl_->wd_of.emplace(id, wd);
  return id;
}

void FileWatcher::Unwatch(WatchId id) {
  std::lock_guard lock(impl_->mu);
  auto w = impl_->wd_of.find(id);
  if (w == impl_->wd_of.end()) return;
  const int wd = w->second;
  impl_->wd_of.erase(w);
  auto it = impl_->by_wd.find(wd);
  if (it == impl_->by_wd.end()) return;
  it->second.erase(id);
  if (it->second.empty()) {
    impl_->by_wd.erase(it);
    ::inotify_rm_watch(impl_->inotify, wd);
  }
}

}  // namespace platform
