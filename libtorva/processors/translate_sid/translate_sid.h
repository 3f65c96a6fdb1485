// translate_sid: translates a security identifier ("S-1-5-32-544") into the account it names and
// writes the account's name, type and domain to the configured targets. This system keeps no such
// accounts (platform/accounts.h), so every translation fails: malformed identifiers with the
// syntax error, all others with the no-mapping error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/registry.h"
#include "platform/accounts.h"
#include "platform/status.h"

namespace torva::processors::translate_sid {

// Registers `translate_sid`.
platform::Status Register(Registry& registry);

// Looks an identifier up; the system's lookup by default.
using AccountLookup = std::function<platform::Result<platform::Account>(std::string_view sid)>;

// Builds the processor with another lookup (for tests of the writes, which this system's lookup
// never reaches).
platform::Result<std::shared_ptr<Processor>> NewWithLookup(const cfg::Config& settings,
                                                           AccountLookup lookup);

// The name of an account type: 1 "User", 2 "Group", 3 "Domain", 4 "Alias", 5 "Well Known Group",
// 6 "Deleted Account", 7 "Invalid", 8 "Unknown", 9 "Computer", 10 "Label", 11 "Logon Session";
// other numbers in decimal, and "" for 0.
std::string AccountTypeName(uint32_t type);

}  // namespace torva::processors::translate_sid
