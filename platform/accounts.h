// Translation of security identifiers (text form "S-1-5-21-...") into the accounts they name.
//
// This system keeps no such accounts: every identifier maps to none. The identifier's syntax is
// still checked, so a malformed text and a well-formed one fail differently, as they would where
// the accounts exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

struct Account {
  std::string name;
  std::string domain;
  uint32_t type = 0;  // 1 user, 2 group, 3 domain, 4 alias, 5 well-known group, ...
};

// The error for an identifier that maps to no account.
Status NoAccountMapping();

// Checks the text form of an identifier: "S-1-", the identifier authority (decimal, or hexadecimal
// with "0x") and up to 15 decimal sub-authorities below 2^32. Fails with "The security ID structure
// is invalid." otherwise.
Status ParseSid(std::string_view sid);

// Looks the identifier up on the local system. Here: ParseSid's error for a malformed text,
// NoAccountMapping() for every other.
Result<Account> LookupAccountSid(std::string_view sid);

}  // namespace platform
