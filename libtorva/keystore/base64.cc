/*
 * Converts between raw bytes and padded base64 text in buffers the caller has sized. Encoding
 * takes three bytes at a time and treats a remainder of one or two bytes separately. Decoding
 * gathers four sextets before it writes three bytes, and looks characters up in a table built at
 * compile time from the same alphabet the encoder uses. A rejected input is reported by position
 * alone, so its characters stay out of the error text.
 */
#include "libtorva/keystore/base64.h"

#include <array>
#include <string>

namespace torva::keystore {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63. Bytes outside the alphabet hold -1, and that
// includes '=' and line ends, so the decoder must deal with those before its lookup.
constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr std::array<signed char, 256> kDecode = MakeDecodeTable();

platform::Status Illegal(std::size_t pos) {
  return platform::Status::Invalid("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

void Base64Encode(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // The byte's 8 bits fill one sextet and two bits of the next: "f" (0x66) gives 25 and 32, hence
  // "Zg==".
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
}

platform::Result<std::size_t> Base64Decode(std::string_view in, char* out) {
  std::size_t written = 0;
  unsigned quad[4];
  std::size_t have = 0;     // sextets collected in the current quantum
  std::size_t padding = 0;  // "=" seen in the current quantum
  bool finished = false;    // a padded quantum ended the data
  for (std::size_t pos = 0; pos < in.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(in[pos]);
    if (c == '\r' || c == '\n') continue;
    if (finished) return Illegal(pos);
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum with at least two sextets.
      if (have + padding < 2) return Illegal(pos);
      ++padding;
      if (have + padding == 4) {
        finished = true;
      }
      continue;
    }
    if (padding > 0 || kDecode[c] < 0) return Illegal(pos);
    quad[have++] = static_cast<unsigned>(kDecode[c]);
    if (have == 4) {
      unsigned v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out[written++] = static_cast<char>((v >> 16) & 0xff);
      out[written++] = static_cast<char>((v >> 8) & 0xff);
      out[written++] = static_cast<char>(v & 0xff);
      have = 0;
    }
  }
  // Input that stops inside a padded quantum is reported one past its last byte: "Zg=" gives 3.
  if (padding > 0 && !finished) return Illegal(in.size());
  if (!finished) {
    if (have != 0) return Illegal(in.size());
    return written;
  }
  // A padded quantum leaves have at 2 (one byte) or 3 (two bytes). With 2, quad[2] was not set by
  // this quantum and must not be read.
  unsigned v = (quad[0] << 18) | (quad[1] << 12) | (have == 3 ? quad[2] << 6 : 0);
  out[written++] = static_cast<char>((v >> 16) & 0xff);
  if (have == 3) out[written++] = static_cast<char>((v >> 8) & 0xff);
  return written;
}

}  // namespace torva::keystore
