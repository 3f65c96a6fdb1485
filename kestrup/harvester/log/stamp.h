// ContentStamper: gives the states of a harvester's lines the content marks of the bytes before
// their offsets, from what the harvester's Log has read (no reads of its own).
#pragma once

#include <cstdint>

#include "kestrup/harvester/log/log_file.h"
#include "kestrup/input/file/content.h"

namespace kestrup::harvester::log {

// Used by one thread (the reading task); the Log may be read on another (multi-line joining).
class ContentStamper {
 public:
  explicit ContentStamper(const Log* log) : log_(log) {}

  // The marks for a state at `offset`: the head fingerprint of min(kHeadBytes, offset) bytes when
  // the head is known, and the latest tail mark at or before `offset`. Per line this costs an
  // atomic load and a few comparisons; the marks are copied only when the Log has read more.
  void Stamp(int64_t offset, input::file::ContentMarks* out);

 private:
  const Log* log_;
  uint64_t generation_ = ~uint64_t{0};
  ReadMarks marks_;
  int64_t head_len_ = -1;  // the length head_hash_ was computed for
  uint64_t head_hash_ = 0;
};

}  // namespace kestrup::harvester::log
