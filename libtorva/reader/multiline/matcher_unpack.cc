/*
 * Compiles a scalar configuration value into a matcher; lists and nulls are refused before their
 * text is taken.
 */
#include "libtorva/reader/multiline/matcher_unpack.h"

namespace torva::common::match {

platform::Status TorvaUnpack(const cfg::RawValue& raw, Matcher* out) {
  if (!raw.IsScalar() || raw.IsNull()) return cfg::detail::ConvertError(raw, "pattern");
  platform::Status st = out->Unpack(raw.Scalar().ToText());
  if (!st.ok()) return raw.Error(st.message());
  return platform::Status::OK();
}

}  // namespace torva::common::match
