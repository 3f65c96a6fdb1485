// The on-disk format of the page file.
//
//   [0, 4096)       meta slot 0
//   [4096, 8192)    meta slot 1
//   [8192, ...)     data pages of `page_size` bytes, numbered from 0
//
// A meta slot holds one Meta record with a checksum. Transaction `txid` is written to slot
// txid % 2, so a write that tears leaves the other slot, the last complete transaction, intact; the
// valid slot with the higher txid is the file's state.
//
// Data pages carry the queue's records as one stream. Every page starts with a PageHeader: its
// logical number (growing by one along the stream, never reused), the physical index of the page
// that holds the next logical number, and how many payload bytes follow the header. A record is a
// 4-byte little-endian length and its bytes; the length is never split across pages, the bytes may
// continue over any number of pages. Each commit starts on a fresh page, so a page, once committed,
// is never written again until an acknowledgement has freed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace torva::publisher::queue::spool::pagefile {

inline constexpr uint64_t kMetaSlotSize = 4096;
inline constexpr uint64_t kDataStart = 2 * kMetaSlotSize;
inline constexpr size_t kMetaSize = 128;
inline constexpr size_t kPageHeaderSize = 24;
inline constexpr size_t kRecordHeaderSize = 4;
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 1u << 30;
inline constexpr uint32_t kFormatVersion = 1;

// A place in the record stream: a byte of a page's payload.
struct Position {
  uint64_t lp = 0;    // logical page number
  uint64_t page = 0;  // physical index of that page
  uint32_t off = 0;   // offset in the page's payload

  friend bool operator==(const Position&, const Position&) = default;
};

// The committed state of the queue.
struct Meta {
  uint32_t page_size = 0;
  uint64_t txid = 0;
  uint64_t head_seq = 0;   // records removed from the front since the file was made
  uint64_t tail_seq = 0;   // records committed since the file was made
  Position head;           // the oldest record; equal to the tail position when the queue is empty
  uint64_t tail_lp = 0;    // logical number of the next commit's first page
  uint64_t tail_page = 0;  // physical page kept free for the next commit's first page
};

struct PageHeader {
  uint64_t lp = 0;
  uint64_t next = 0;
  uint32_t used = 0;
};

// Writes `m` into `out` (kMetaSize bytes).
void EncodeMeta(const Meta& m, char* out);
// Reads a meta slot; nullopt when it holds no complete, checksummed record of this format.
std::optional<Meta> DecodeMeta(std::string_view slot);
// True when `bytes` is all zeros: a slot never written.
bool AllZero(std::string_view bytes);

void EncodePageHeader(const PageHeader& h, char* out);
// nullopt when the checksum does not match.
std::optional<PageHeader> DecodePageHeader(const char* in);

inline void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
inline void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace torva::publisher::queue::spool::pagefile
