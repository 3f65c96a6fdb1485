// Key-value fields attached to log records.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/status.h"

namespace torva::logp {

// One record field. Values are kept as JSON so that every layout writes them the same way;
// durations become integer nanoseconds. An error field (see ErrorField) is written as its text, or
// as an object {"message": ...} with the common-schema naming.
struct Field {
  template <typename T>
  Field(std::string k, T&& v) : key(std::move(k)) {  // NOLINT: brace-initialised by design
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, nlohmann::ordered_json>) {
      value = std::forward<T>(v);
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      value = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    } else if constexpr (std::is_same_v<D, platform::Status>) {
      value = v.message();
      is_error = true;
    } else if constexpr (std::is_convertible_v<const D&, std::string_view> &&
                         !std::is_same_v<D, std::nullptr_t>) {
      value = std::string(std::string_view(v));
    } else {
      value = nlohmann::ordered_json(std::forward<T>(v));
    }
  }

  std::string key;
  nlohmann::ordered_json value;
  bool is_error = false;
};

// The usual field for an error: key "error" with the error's text.
inline Field ErrorField(const platform::Status& error) { return Field("error", error); }

}  // namespace torva::logp
