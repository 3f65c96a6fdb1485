// Kafka protocol versions as the `version` setting of the Kafka output and input names them.
#pragma once

#include <array>
#include <compare>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace torva::common::kafka {

// A broker release, four numbers (1.0.0 is {1, 0, 0, 0}).
struct Version {
  std::array<int, 4> parts{};

  // "0.10.2.1", "1.1.1": three numbers from 1.0 on, four before.
  std::string String() const;
  // Whether records and fetches carry time stamps (0.10.0.0 and later).
  bool HasTimestamps() const;
  // Whether records carry headers (0.11.0.0 and later).
  bool HasHeaders() const;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Reads one of the accepted names (0.8.2.0 ... 2): a name with three or four numbers names that
// release, the short ones the latest release of their line (0.8 and 0.8.2: 0.8.2.2; 0.9 and 0.9.0:
// 0.9.0.1; 0.10: 0.10.2.1; 1: 1.1.1; 2: 2.1.0, ...). Any other text fails with
// "unknown/unsupported kafka vesion '<name>'".
platform::Result<Version> ParseVersion(std::string_view name);

}  // namespace torva::common::kafka
