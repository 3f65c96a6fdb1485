// The text of a field value as format strings print it.
//
// A string as it is; a Time in its plain text form on its own zone's wall clock; a map as its
// compact JSON; integers in decimal; doubles in the shortest form that reads back to the same
// value, in exponent form ("1.5e+06") when the decimal exponent is below -4 or at least 6; booleans
// as "true" or "false". Null, lists and Float values have no text: "can not convert to string".
#pragma once

#include <string>

#include "libtorva/common/mapstr.h"
#include "platform/status.h"

namespace torva::common::fmtstr {

// The error of a value without a text form.
platform::Status ErrNoText();

// Appends the text of `v`; on failure nothing is appended.
platform::Status AppendValueText(const Value& v, std::string* out);

// Appends the shortest form of `d` described above ("NaN", "+Inf" and "-Inf" for the rest).
void AppendFloatText(double d, std::string* out);

}  // namespace torva::common::fmtstr
