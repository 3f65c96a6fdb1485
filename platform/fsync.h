// Durable file writes: data flushed to stable storage, and file replacement that a crash can never
// leave half done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

struct WriteOptions {
  uint32_t perm = 0600;      // permission bits; applied even when the file already existed
  bool sync_writes = false;  // open with synchronous writes in addition to the final flush
};

// Creates or truncates `path`, writes all of `data`, flushes it to stable storage and closes it.
// The first error wins; a close error is returned only when nothing failed before.
Status WriteFileDurable(const std::string& path, std::string_view data, WriteOptions options = {});

// Flushes a directory's entries (names created, renamed or removed in it) to stable storage.
Status SyncDir(const std::string& dir);

// Replaces `target` by `source` with one atomic rename, so that `target` names either its old or
// its new content at every instant, even across a crash. The previous content stays behind as
// `target` + ".old" (a second name of the old file, made before the rename; its failure is
// ignored). The directory is flushed afterwards. Only the rename's failure is returned.
Status ReplaceFileKeepOld(const std::string& target, const std::string& source);

// The directory part of a path ("." when it has none).
std::string DirName(const std::string& path);

}  // namespace platform
