// Records whose content follows from their sequence number, so that any record read back can be
// checked on its own, and helpers that drive a page file with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/publisher/queue/spool/pagefile/pagefile.h"

namespace torva::publisher::queue::spool::pagefile::testing {

// Between 8 and 8 + max_extra bytes: the number itself, then bytes derived from it.
inline std::string RecordFor(uint64_t seq, uint32_t max_extra = 3000) {
  const uint64_t extra = (seq * 2654435761u) % (max_extra + 1);
  std::string r(8 + extra, '\0');
  PutU64(r.data(), seq);
  for (uint64_t i = 0; i < extra; ++i) r[8 + i] = static_cast<char>((seq * 131 + i * 7) & 0xff);
  return r;
}

// The number of a record made by RecordFor, or nullopt when its bytes do not match it.
inline std::optional<uint64_t> SeqOf(const std::string& r, uint32_t max_extra = 3000) {
  if (r.size() < 8) return std::nullopt;
  const uint64_t seq = GetU64(r.data());
  if (r != RecordFor(seq, max_extra)) return std::nullopt;
  return seq;
}

// Writes one whole record; false when it did not fit or failed.
inline bool Append(PageFile& f, const std::string& record) {
  Writer::WriteResult w = f.writer().Write(record);
  if (!w.status.ok() || w.accepted != record.size()) return false;
  return f.writer().Complete().ok();
}

// Reads every available record in one transaction (up to `max`).
inline platform::Result<std::vector<std::string>> ReadAll(PageFile& f, size_t max = SIZE_MAX) {
  std::vector<std::string> out;
  platform::Status st = f.reader().Begin();
  while (st.ok() && out.size() < max) {
    auto size = f.reader().NextSize();
    if (!size.ok()) {
      st = size.status();
      break;
    }
    if (*size < 0) break;
    std::string r;
    st = f.reader().Read(&r);
    if (st.ok()) out.push_back(std::move(r));
  }
  f.reader().End();
  if (!st.ok()) return st;
  return out;
}

}  // namespace torva::publisher::queue::spool::pagefile::testing
