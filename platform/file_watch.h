// Change notification for open files: one background task tells any number of watchers when the
// file behind a descriptor changes (written, truncated, renamed, removed, attributes changed), so
// that followers of many quiet files need not poll each of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/status.h"

namespace platform {

class FileWatcher {
 public:
  using WatchId = uint64_t;

  FileWatcher();
  // Ends the task; no callback runs after it returns.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // The process-wide watcher.
  static FileWatcher& Shared();

  // Calls `on_change` on the watcher's task whenever the file open as `fd` changes (the file
  // itself, wherever it has been renamed to). Changes that follow each other closely may be
  // reported once. `on_change` must return quickly and must not call Watch or Unwatch. Fails when
  // the system refuses another watch (a per-user limit); the caller then has to poll.
  Result<WatchId> Watch(int fd, std::function<void()> on_change);
  // After it returns, `on_change` of `id` is not running and is never called again. Unknown ids
  // are ignored.
  void Unwatch(WatchId id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
