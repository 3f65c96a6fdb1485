/*
 * Checks the syntax of security identifiers and answers lookups without consulting any account
 * database. LookupAccountSid runs ParseSid first, so malformed text yields the syntax error and
 * well-formed text the fixed NoAccountMapping status; no input produces an Account.
 */
#include "platform/accounts.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

// Reads an unsigned number in `base` that spans all of `text` and is at most `max`.
bool ReadNumber(std::string_view text, int base, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // to refuse "5x". The value is parsed in 64 bits: 4294967296 parses well and fails only against
  // a 32-bit `max`.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && p == text.data() + text.size() && *out <= max;
}

}  // namespace

Status NoAccountMapping() {
  return Status::NotFound("No mapping between account names and security IDs was done.");
}

Status ParseSid(std::string_view sid) {
  const Status invalid = Status::Invalid("The security ID structure is invalid.");
  if (sid.size() < 2 || (sid[0] != 'S' && sid[0] != 's') || sid[1] != '-') return invalid;
  sid.remove_prefix(2);
  std::vector<std::string_view> parts;
  // Empty pieces are kept: "1-5-" gives "1", "5" and "", and ReadNumber later refuses the empty
  // one.
  while (true) {
    size_t dash = sid.find('-');
    parts.push_back(sid.substr(0, dash));
    if (dash == std::string_view::npos) break;
    sid.remove_prefix(dash + 1);
  }
  // Revision 1, the authority, then 0 to 15 sub-authorities.
  if (parts.size() < 2 || parts.size() > 17 || parts[0] != "1") return invalid;
  uint64_t n = 0;
  std::string_view authority = parts[1];
  const uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;
  bool ok = authority.starts_with("0x") || authority.starts_with("0X")
                ? ReadNumber(authority.substr(2), 16, kMaxAuthority, &n)
                : ReadNumber(authority, 10, kMaxAuthority, &n);
  if (!ok) return invalid;
  for (size_t i = 2; i < parts.size(); ++i) {
    if (!ReadNumber(parts[i], 10, UINT32_MAX, &n)) return invalid;
  }
  return Status::OK();
}

Result<Account> LookupAccountSid(std::string_view sid) {
  Status parsed = ParseSid(sid);
  if (!parsed.ok()) return parsed;
  return NoAccountMapping();
}

}  // namespace platform
