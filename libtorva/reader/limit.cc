#include "libtorva/reader/limit.h"

namespace torva::reader {

LimitReader::LimitReader(Reader* below, size_t max_bytes) : below_(below), max_bytes_(max_bytes) {}

size_t LimitReader::CutPoint(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  // Step back over continuation bytes to the lead byte of the sequence the limit falls into.
  size_t lead = limit;
  while (lead > 0 && limit - lead < 3 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == limit) return limit;  // the limit falls between characters
  auto c = static_cast<unsigned char>(s[lead]);
  size_t len = c >= 0xF0 && c < 0xF8   ? 4
               : c >= 0xE0 && c < 0xF0 ? 3
               : c >= 0xC0 && c < 0xE0 ? 2
                                       : 0;
  if (len == 0 || lead + len > s.size()) return limit;  // not a UTF-8 sequence
  for (size_t i = lead + 1; i < lead + len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return limit;
  }
  return lead + len <= limit ? limit : lead;
}

platform::Status LimitReader::Next(Message* msg) {
  platform::Status st = below_->Next(msg);
  if (msg->content.size() > max_bytes_) {
    msg->content.resize(CutPoint(msg->content, max_bytes_));
    platform::Status flagged = msg->AddFlagsWithKey("log.flags", {"truncated"});
    if (st.ok() && !flagged.ok()) return flagged;
  }
  return st;
}

}  // namespace torva::reader
