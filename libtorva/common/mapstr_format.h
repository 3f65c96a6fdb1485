// Printing a MapStr through fmt: "{}" shows the masked JSON (secrets such as passwords and hosts
// replaced by "xxxxx"), "{:+}" and "{:#}" the unmasked JSON.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "libtorva/common/mapstr.h"

template <>
struct fmt::formatter<torva::common::MapStr> {
  bool unmasked = false;

  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '+' || *it == '#')) {
      unmasked = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for MapStr");
    return it;
  }

  template <typename FormatContext>
  auto format(const torva::common::MapStr& m, FormatContext& ctx) const {
    std::string text = unmasked ? m.String() : m.MaskedString();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
