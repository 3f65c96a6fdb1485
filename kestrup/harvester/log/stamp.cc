/*
 * Turns a line's offset into a head fingerprint and the nearest earlier tail mark, using a private
 * copy of the Log's marks that is renewed when their generation changes.
 */
#include "kestrup/harvester/log/stamp.h"

#include <algorithm>
#include <string_view>

namespace kestrup::harvester::log {

void ContentStamper::Stamp(int64_t offset, input::file::ContentMarks* out) {
  // Taken before the copy: marks added in between cost one more copy next time instead of going
  // unnoticed.
  const uint64_t generation = log_->marks_generation();
  if (generation != generation_) {
    log_->CopyMarks(&marks_);
    generation_ = generation;
  }
  *out = {};
  const int64_t head_len = std::min(offset, input::file::kHeadBytes);
  if (marks_.head_known && head_len > 0 && static_cast<int64_t>(marks_.head.size()) >= head_len) {
    // Past kHeadBytes the length no longer changes with the offset, so one hash serves the later
    // lines.
    if (head_len != head_len_) {
      head_hash_ = input::file::HashContent(
          std::string_view(marks_.head).substr(0, static_cast<size_t>(head_len)));
      head_len_ = head_len;
    }
    out->head_len = head_len;
    out->head_hash = head_hash_;
  }
  // Goes from the last entry back and takes the first that does not reach beyond the offset.
  for (size_t i = marks_.count; i > 0; --i) {
    const ReadMarks::Tail& t = marks_.tails[i - 1];
    if (t.end <= offset) {
      out->tail_end = t.end;
      out->tail_len = t.len;
      out->tail_hash = t.hash;
      break;
    }
  }
}

}  // namespace kestrup::harvester::log
