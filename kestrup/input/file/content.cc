/*
 * Rereads the byte ranges that a state's marks describe and hashes them again, to tell whether a
 * file still holds the content that was read. The head is checked first and the first mismatch
 * decides, so a file that differs in both places counts as replaced. A mark of length 0 causes no
 * read.
 */
#include "kestrup/input/file/content.h"

#include <xxhash.h>

#include <array>

namespace kestrup::input::file {

uint64_t HashContent(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

namespace {

// Whether the `len` bytes at `offset` exist and hash to `hash`.
platform::Result<bool> Matches(const ReadAtFn& read_at, int64_t offset, int64_t len,
                               uint64_t hash) {
  std::array<char, kHeadBytes> buf;
  if (offset < 0 || len < 0 || len > kHeadBytes) return false;
  SKARVEL_ASSIGN_OR_RETURN(size_t got,
                           read_at(offset, std::span<char>(buf.data(), static_cast<size_t>(len))));
  // A short read means that the file now ends inside the marked range: a mismatch, not an error.
  if (static_cast<int64_t>(got) != len) return false;
  return HashContent(std::string_view(buf.data(), got)) == hash;
}

}  // namespace

platform::Result<ContentMatch> CheckContent(const ContentMarks& marks, const ReadAtFn& read_at) {
  if (marks.head_len > 0) {
    SKARVEL_ASSIGN_OR_RETURN(bool same, Matches(read_at, 0, marks.head_len, marks.head_hash));
    if (!same) return ContentMatch::kReplaced;
  }
  if (marks.tail_len > 0) {
    SKARVEL_ASSIGN_OR_RETURN(bool same, Matches(read_at, marks.tail_end - marks.tail_len,
                                                marks.tail_len, marks.tail_hash));
    if (!same) return ContentMatch::kTruncated;
  }
  return ContentMatch::kSame;
}

}  // namespace kestrup::input::file
