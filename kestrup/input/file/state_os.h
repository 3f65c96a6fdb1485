// StateOS: who a file is on disk, independent of its path, and the file functions that file
// tracking builds on.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fileid.h"
#include "platform/status.h"

namespace kestrup::input::file {

// The identity of one file: its index (high and low half) and the serial of its volume. Two states
// describe the same file exactly when all three fields are equal, whatever their paths.
struct StateOS {
  uint64_t idx_hi = 0;
  uint64_t idx_lo = 0;
  uint64_t vol = 0;

  bool IsSame(const StateOS& other) const { return *this == other; }
  // "IdxHi-IdxLo-Vol" in decimal.
  std::string String() const;
  bool IsZero() const { return idx_hi == 0 && idx_lo == 0 && vol == 0; }
  friend bool operator==(const StateOS&, const StateOS&) = default;
};

// The identity that a stat result reports.
StateOS GetOSState(const platform::FileInfo& info);

// Whether `path` currently leads to the file that `info` describes. A failing stat of the path
// logs "Error during file comparison: ..." at error level and answers false.
bool IsSameFile(const std::string& path, const platform::FileInfo& info);

// Opens an existing file for reading while other processes may go on writing, renaming and
// deleting it. Returns the descriptor, which the caller closes. Errors: "File '<path>' not found.
// Error: ..." for an empty path, "Error creating file '<path>': ..." when the open fails.
platform::Result<int> ReadOpen(const std::string& path);

// Whether the open file has been deleted while still open. A failing query answers true; a closed
// or absent file (negative descriptor) answers false.
bool IsRemoved(int fd);

}  // namespace kestrup::input::file
