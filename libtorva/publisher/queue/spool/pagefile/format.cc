/*
 * Turns the meta record and the page header into bytes and back. Each encoder puts its fields at
 * fixed offsets and a zlib CRC-32 of the bytes before it into the last four; each decoder returns
 * nullopt unless that checksum matches. Whether the decoded numbers make sense together is left to
 * the caller.
 */
#include "libtorva/publisher/queue/spool/pagefile/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace torva::publisher::queue::spool::pagefile {

namespace {

constexpr char kMagic[8] = {'S', 'K', 'V', 'S', 'P', 'O', 'O', 'L'};
// Byte 124 of 128 here, and 20 of 24 for the page header below.
constexpr size_t kMetaCrcAt = kMetaSize - 4;
constexpr size_t kHeaderCrcAt = kPageHeaderSize - 4;

uint32_t Crc(const char* p, size_t n) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

}  // namespace

void EncodeMeta(const Meta& m, char* out) {
  // The bytes between fields, 60 to 63 and 80 to 123, fall under the checksum too, so they must
  // not keep whatever the caller's buffer held.
  std::memset(out, 0, kMetaSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  PutU32(out + 8, kFormatVersion);
  PutU32(out + 12, m.page_size);
  PutU64(out + 16, m.txid);
  PutU64(out + 24, m.head_seq);
  PutU64(out + 32, m.tail_seq);
  PutU64(out + 40, m.head.lp);
  PutU64(out + 48, m.head.page);
  PutU32(out + 56, m.head.off);
  PutU64(out + 64, m.tail_lp);
  PutU64(out + 72, m.tail_page);
  PutU32(out + kMetaCrcAt, Crc(out, kMetaCrcAt));
}

std::optional<Meta> DecodeMeta(std::string_view slot) {
  if (slot.size() < kMetaSize) return std::nullopt;
  const char* in = slot.data();
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (GetU32(in + kMetaCrcAt) != Crc(in, kMetaCrcAt)) return std::nullopt;
  if (GetU32(in + 8) != kFormatVersion) return std::nullopt;
  Meta m;
  m.page_size = GetU32(in + 12);
  m.txid = GetU64(in + 16);
  m.head_seq = GetU64(in + 24);
  m.tail_seq = GetU64(in + 32);
  m.head.lp = GetU64(in + 40);
  m.head.page = GetU64(in + 48);
  m.head.off = GetU32(in + 56);
  m.tail_lp = GetU64(in + 64);
  m.tail_page = GetU64(in + 72);
  return m;
}

bool AllZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

void EncodePageHeader(const PageHeader& h, char* out) {
  PutU64(out, h.lp);
  PutU64(out + 8, h.next);
  PutU32(out + 16, h.used);
  // Covers bytes 0 to 19, the header's fields, and not the payload after it.
  PutU32(out + kHeaderCrcAt, Crc(out, kHeaderCrcAt));
}

std::optional<PageHeader> DecodePageHeader(const char* in) {
  if (GetU32(in + kHeaderCrcAt) != Crc(in, kHeaderCrcAt)) return std::nullopt;
  PageHeader h;
  h.lp = GetU64(in);
  h.next = GetU64(in + 8);
  h.used = GetU32(in + 16);
  return h;
}

}  // namespace torva::publisher::queue::spool::pagefile
