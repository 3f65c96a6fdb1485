/*
 * Identifies files by index and volume instead of by path, and opens them for reading. IsSameFile
 * stats the path anew on each call and compares that identity with the one in a FileInfo obtained
 * earlier, so a renamed file still matches under its new name.
 */
#include "kestrup/input/file/state_os.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "libtorva/logp/logger.h"

namespace kestrup::input::file {

std::string StateOS::String() const { return fmt::format("{}-{}-{}", idx_hi, idx_lo, vol); }

StateOS GetOSState(const platform::FileInfo& info) {
  return StateOS{info.id.idxhi, info.id.idxlo, info.id.vol};
}

bool IsSameFile(const std::string& path, const platform::FileInfo& info) {
  auto current = platform::StatPath(path);
  if (!current.ok()) {
    torva::logp::Err("Error during file comparison: {} with {} - Error: {}", path, info.name,
                     current.status().message());
    return false;
  }
  return GetOSState(*current).IsSame(GetOSState(info));
}

platform::Result<int> ReadOpen(const std::string& path) {
  if (path.empty()) {
    return platform::Status::NotFound(
        fmt::format("File '{}' not found. Error: {}", path, std::strerror(ENOENT)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno. Only ENOENT maps to kNotFound;
    // a permission failure, for instance, becomes kError.
    int err = errno;
    platform::Code code = err == ENOENT ? platform::Code::kNotFound : platform::Code::kError;
    return platform::Status(code,
                            fmt::format("Error creating file '{}': {}", path, std::strerror(err)));
  }
  return fd;
}

bool IsRemoved(int fd) { return platform::DeletedWhileOpen(fd); }

}  // namespace kestrup::input::file
