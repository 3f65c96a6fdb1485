/*
 * Implements the shared helpers that render from/to pairs, convert configuration values and
 * recognise a missing key even after its error was wrapped.
 */
#include "libtorva/processors/actions/common.h"

#include "libtorva/common/config_value.h"

namespace torva::processors::actions {

std::string PairsString(const std::vector<FromTo>& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += " ";
    out += pairs[i].String();
  }
  return out + "]";
}

common::Value ToFieldValue(const cfg::Value& v) { return common::FromConfigValue(v); }

bool IsMissing(const platform::Status& st) {
  if (common::IsKeyNotFound(st)) return true;
  if (st.code() != platform::Code::kNotFound) return false;
  const std::string& m = st.message();
  static constexpr std::string_view kSuffix = ": key not found";
  // The length test comes first because a shorter message would make the subtraction wrap around.
  return m.size() >= kSuffix.size() &&
         m.compare(m.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace torva::processors::actions
