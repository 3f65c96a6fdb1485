#include "libtorva/common/kafka/version.h"

#include <fmt/format.h>

#include <utility>

namespace torva::common::kafka {

namespace {

constexpr std::pair<std::string_view, Version> kVersions[] = {
    {"0.8.2.0", {{0, 8, 2, 0}}},   {"0.8.2.1", {{0, 8, 2, 1}}},   {"0.8.2.2", {{0, 8, 2, 2}}},
    {"0.8.2", {{0, 8, 2, 2}}},     {"0.8", {{0, 8, 2, 2}}},       {"0.9.0.0", {{0, 9, 0, 0}}},
    {"0.9.0.1", {{0, 9, 0, 1}}},   {"0.9.0", {{0, 9, 0, 1}}},     {"0.9", {{0, 9, 0, 1}}},
    {"0.10.0.0", {{0, 10, 0, 0}}}, {"0.10.0.1", {{0, 10, 0, 1}}}, {"0.10.0", {{0, 10, 0, 1}}},
    {"0.10.1.0", {{0, 10, 1, 0}}}, {"0.10.1", {{0, 10, 1, 0}}},   {"0.10.2.0", {{0, 10, 2, 0}}},
    {"0.10.2.1", {{0, 10, 2, 1}}}, {"0.10.2", {{0, 10, 2, 1}}},   {"0.10", {{0, 10, 2, 1}}},
    {"0.11.0.0", {{0, 11, 0, 0}}}, {"0.11.0.1", {{0, 11, 0, 1}}}, {"0.11.0.2", {{0, 11, 0, 2}}},
    {"0.11.0", {{0, 11, 0, 2}}},   {"0.11", {{0, 11, 0, 2}}},     {"1.0.0", {{1, 0, 0, 0}}},
    {"1.0.1", {{1, 0, 1, 0}}},     {"1.0.2", {{1, 0, 2, 0}}},     {"1.0", {{1, 0, 2, 0}}},
    {"1.1.0", {{1, 1, 0, 0}}},     {"1.1.1", {{1, 1, 1, 0}}},     {"1.1", {{1, 1, 1, 0}}},
    {"1", {{1, 1, 1, 0}}},         {"2.0.0", {{2, 0, 0, 0}}},     {"2.0.1", {{2, 0, 1, 0}}},
    {"2.0", {{2, 0, 1, 0}}},       {"2.1", {{2, 1, 0, 0}}},       {"2", {{2, 1, 0, 0}}},
};
static_assert(std::size(kVersions) == 36);

}  // namespace

std::string Version::String() const {
  if (parts[0] >= 1) return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
  return fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3]);
}

bool Version::HasTimestamps() const { return *this >= Version{{0, 10, 0, 0}}; }
bool Version::HasHeaders() const { return *this >= Version{{0, 11, 0, 0}}; }

platform::Result<Version> ParseVersion(std::string_view name) {
  for (const auto& [text, version] : kVersions) {
    if (text == name) return version;
  }
  return platform::Status::Invalid(fmt::format("unknown/unsupported kafka vesion '{}'", name));
}

}  // namespace torva::common::kafka
