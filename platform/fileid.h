// The identity of a file on disk and the stat facts that file tracking needs.
//
// A file is identified by the volume it lives on and its index on that volume. On POSIX the volume
// is the device number and the index is the inode, split into a high and a low 32-bit half so that
// the identity has the same shape on every platform.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace platform {

struct FileID {
  uint64_t idxhi = 0;  // high 32 bits of the file index
  uint64_t idxlo = 0;  // low 32 bits of the file index
  uint64_t vol = 0;    // volume serial (device number)
  friend bool operator==(const FileID&, const FileID&) = default;
};

// What a stat reports about one file.
struct FileInfo {
  std::string name;  // base name of the path that was stat'ed
  int64_t size = 0;
  uint32_t mode = 0;     // permission and type bits as the system reports them
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  FileID id;
  uint64_t links = 0;  // names the file has; 0 for a file deleted while open
  bool regular = false;
  bool directory = false;
};

// Follows symbolic links. Errors carry the system's reason and code kNotFound for a missing path.
Result<FileInfo> StatPath(const std::string& path);
// Does not follow a final symbolic link.
Result<FileInfo> LstatPath(const std::string& path);
// The facts of an open descriptor; `name` is reported as given.
Result<FileInfo> StatFd(int fd, const std::string& name);

// Whether the open file has been deleted while open (no names left). A failing query counts as
// deleted; a negative descriptor (closed or absent file) counts as not deleted.
bool DeletedWhileOpen(int fd);

}  // namespace platform
