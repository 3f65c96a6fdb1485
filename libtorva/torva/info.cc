/*
 * Generates random UUIDs, four bytes from each random number, and formats UUIDs as text.
 */
#include "libtorva/torva/info.h"

#include <random>

namespace torva {

std::string UUIDString(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives 32 hex digits plus 4 dashes, the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xF]);
  }
  return out;
}

UUID NewRandomUUID() {
  std::random_device rd;
  UUID id;
  for (size_t i = 0; i < id.size(); i += 4) {
    uint32_t r = rd();
    for (size_t j = 0; j < 4; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

}  // namespace torva
