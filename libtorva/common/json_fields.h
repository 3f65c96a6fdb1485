// The members of a parsed JSON object in key order: how the decoder builds maps from a document and
// how the encoder writes raw maps (Value::RawObject) straight from their text, so that both see
// the same keys in the same order.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "libtorva/common/mapstr.h"

namespace torva::common::json_fields {

// Raw texts are parsed where they lie: the room they keep after them must cover the parser's
// reads past the end.
static_assert(RawJson::kPadding >= simdjson::SIMDJSON_PADDING);

using Field = std::pair<std::string_view, simdjson::dom::element>;

// Byte order of keys; keys mostly differ in their first byte, decided without a library call.
inline bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Appends the members of `obj` to `stack` (shared by all levels of one document) and sorts the
// appended part by key; equal keys stay adjacent and in document order, so the last of each run
// is the member that counts. Returns where the appended part starts.
inline size_t PushSorted(simdjson::dom::object obj, std::vector<Field>* stack) {
  const size_t start = stack->size();
  // Many writers emit keys in order already; then the sort is skipped.
  bool in_order = true;
  for (auto field : obj) {
    if (in_order && stack->size() > start && !KeyLess(stack->back().first, field.key)) {
      in_order = false;
    }
    stack->emplace_back(field.key, field.value);
  }
  if (in_order) return start;
  auto first = stack->begin() + static_cast<std::ptrdiff_t>(start);
  auto last = stack->end();
  auto less = [](const Field& a, const Field& b) { return KeyLess(a.first, b.first); };
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return start;
  }
  // Insertion sort for the usual handful of keys.
  for (auto it = first + 1; it < last; ++it) {
    Field f = *it;
    auto j = it;
    for (; j != first && less(f, *(j - 1)); --j) *j = *(j - 1);
    *j = f;
  }
  return start;
}

}  // namespace torva::common::json_fields
