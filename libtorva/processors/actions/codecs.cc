/*
 * Decodes base64 text and gzip data that are held whole in memory. The base64 side maps each byte
 * through a table built at compile time, gathers four 6-bit symbols into three bytes, and settles
 * a padded last group after its loop. The gzip side runs zlib over one member after another and
 * appends the output to the caller's string. Neither keeps state between calls.
 */
#include "libtorva/processors/actions/codecs.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

namespace torva::processors::actions {
namespace {

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks bytes outside the alphabet, which is why the entries are signed.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kTable = MakeTable();

// `at` counts from the start of the raw text, skipped line ends included.
platform::Status Corrupt(size_t at) {
  return platform::Status::Invalid("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

platform::Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum[4];
  size_t n = 0;        // symbols in the current quantum
  size_t pads = 0;     // '=' seen in the current quantum
  bool ended = false;  // a padded quantum was complete: only line ends may follow
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    if (ended) return Corrupt(i);
    if (c == '=') {
      // Padding fills the third and fourth place, or only the fourth.
      if (n + pads < 2) return Corrupt(i);
      ++pads;
      // n stays at 2 or 3 here, which tells the code after the loop how many bytes the last group
      // holds.
      if (n + pads == 4) ended = true;
      continue;
    }
    // Once a '=' is seen, a symbol can't follow: "YQ=a" fails at byte 3.
    if (pads > 0) return Corrupt(i);
    int8_t v = kTable[c];
    if (v < 0) return Corrupt(i);
    quantum[n++] = static_cast<uint32_t>(v);
    if (n == 4) {
      // "YWJj" gives 24, 22, 9, 35, which pack to 0x616263, the bytes of "abc".
      uint32_t bits = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      n = 0;
    }
  }
  if (n == 0 && pads == 0) return out;
  // Input that stops inside a group is reported at the text's length, so "YQ" fails at byte 2.
  if (n + pads != 4) return Corrupt(text.size());
  // Two symbols yield one byte and three yield two: "YQ==" gives 24 and 16, packed to 0x610000, so
  // only 'a' is written.
  uint32_t bits = quantum[0] << 18 | quantum[1] << 12;
  if (n == 3) bits |= quantum[2] << 6;
  out.push_back(static_cast<char>(bits >> 16));
  if (n == 3) out.push_back(static_cast<char>(bits >> 8));
  return out;
}

bool Gunzip(std::string_view data, std::string* out, GunzipError* error) {
  out->clear();
  bool first = true;
  // `first` forces one pass, so empty input fails with "EOF" instead of succeeding with no output.
  while (first || !data.empty()) {
    // A gzip header takes at least 10 bytes. Too short a tail after a complete member counts as a
    // read failure, not a header failure.
    if (data.size() < 10) {
      *error = {GunzipError::Stage::kHeader, data.empty() ? "EOF" : "unexpected EOF"};
      if (!first) error->stage = GunzipError::Stage::kRead;
      return false;
    }
    if (static_cast<uint8_t>(data[0]) != 0x1f || static_cast<uint8_t>(data[1]) != 0x8b ||
        data[2] != 8) {
      *error = {first ? GunzipError::Stage::kHeader : GunzipError::Stage::kRead,
                "gzip: invalid header"};
      return false;
    }
    first = false;
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect the gzip wrapper and check its trailer.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
      *error = {GunzipError::Stage::kRead, "gzip: cannot initialise decompression"};
      return false;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof(buf);
      rc = inflate(&zs, Z_NO_FLUSH);
      out->append(buf, sizeof(buf) - zs.avail_out);
      if (rc == Z_STREAM_END) break;
      // With no input left and no progress possible, the member was cut short.
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
        inflateEnd(&zs);
        *error = {GunzipError::Stage::kRead, "unexpected EOF"};
        return false;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        std::string msg = zs.msg != nullptr ? zs.msg : "corrupt input";
        inflateEnd(&zs);
        *error = {GunzipError::Stage::kRead, "gzip: " + msg};
        return false;
      }
    }
    // avail_in is what lies beyond this member, so `data` now starts at the next one: for two
    // 22-byte members, 22 bytes are dropped.
    data.remove_prefix(data.size() - zs.avail_in);
    inflateEnd(&zs);
  }
  return true;
}

}  // namespace torva::processors::actions
