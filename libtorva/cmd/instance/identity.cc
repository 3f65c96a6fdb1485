/*
 * Draws and parses UUIDs, and combines them with the host name and version into the Info that
 * describes an instance. NewInfo draws a new id on each call but takes the ephemeral id from a
 * process-wide static, so two Infos in one process differ in the first and share the second.
 */
#include "libtorva/cmd/instance/identity.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "libtorva/version/version.h"

namespace torva::cmd::instance {

platform::Result<UUID> NewUUIDv4() {
  UUID id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return platform::Status::Error("could not draw random bytes for a UUID");
  }
  // A drawn 0xAB becomes 0x4B here, and in byte 8 it stays 0xAB because its top bits are already
  // 10.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

platform::Result<UUID> ParseUUID(std::string_view text) {
  auto bad = [&] { return platform::Status::Invalid("invalid UUID '" + std::string(text) + "'"); };
  if (text.size() != 36) return bad();
  UUID id;
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Reading i + 1 stays in bounds: the length is 36 and the last pair starts at 34. The 32
    // digits outside the four hyphens fill exactly 16 bytes.
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    id[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

bool IsZeroUUID(const UUID& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

platform::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return platform::Status::FromErrno("hostname", errno);
  return std::string(buf);
}

const UUID& EphemeralID() {
  static const UUID id = [] {
    auto r = NewUUIDv4();
    // The reference returned has no way to carry an error, so a failed draw falls back to another
    // generator.
    return r.ok() ? *r : NewRandomUUID();
  }();
  return id;
}

platform::Result<Info> NewInfo(std::string_view name, std::string_view index_prefix,
                               std::string_view version) {
  Info info;
  info.torva = std::string(name);
  info.index_prefix = std::string(index_prefix.empty() ? name : index_prefix);
  info.version = version.empty() ? version::GetDefaultVersion() : std::string(version);
  SKARVEL_ASSIGN_OR_RETURN(info.hostname, Hostname());
  info.name = info.hostname;
  SKARVEL_ASSIGN_OR_RETURN(info.id, NewUUIDv4());
  info.ephemeral_id = EphemeralID();
  return info;
}

}  // namespace torva::cmd::instance
