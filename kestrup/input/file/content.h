// ContentMarks: what a state remembers of the bytes of its file, so that a file that merely has
// the identity of one read before (its inode was handed out again) or that was truncated and
// written again past the offset is not taken for the content that was read.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/status.h"

namespace kestrup::input::file {

// Bytes at the head of a file that the fingerprint covers at most.
inline constexpr int64_t kHeadBytes = 1024;
// Bytes before a read position that the tail marker covers at most.
inline constexpr int64_t kTailBytes = 32;

// Both marks describe bytes before the state's offset only, so that any file that still holds the
// offset's bytes can be compared in full: no blind spot for files shorter than kHeadBytes. A mark
// with length 0 is absent (states of older registries, files read from offset 0).
struct ContentMarks {
  // Hash of the first head_len bytes; head_len <= min(kHeadBytes, offset).
  int64_t head_len = 0;
  uint64_t head_hash = 0;
  // Hash of the tail_len bytes that end at tail_end; tail_end <= offset, tail_len <= kTailBytes.
  int64_t tail_end = 0;
  int64_t tail_len = 0;
  uint64_t tail_hash = 0;

  bool empty() const { return head_len == 0 && tail_len == 0; }
  friend bool operator==(const ContentMarks&, const ContentMarks&) = default;
};

// The 64-bit content hash the marks use.
uint64_t HashContent(std::string_view bytes);

// Reads up to buf.size() bytes at `offset` into `buf`; the count read (short at the end of data).
using ReadAtFn = std::function<platform::Result<size_t>(int64_t offset, std::span<char> buf)>;

enum class ContentMatch {
  kSame,       // every mark matches (or there is none)
  kReplaced,   // the head differs: another file holds this identity now
  kTruncated,  // the head matches, the bytes before the offset do not (or are gone)
};

// Compares the marks with the file that `read_at` reads. A read error is returned as it is.
platform::Result<ContentMatch> CheckContent(const ContentMarks& marks, const ReadAtFn& read_at);

}  // namespace kestrup::input::file
