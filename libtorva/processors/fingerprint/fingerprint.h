// fingerprint: a hash of chosen fields' values, put into one field of the event.
//
// The hashed text is "|name|value" for each present field in ascending byte order of the names,
// then one more "|": fields a = 1 and b = "x" hash "|a|1|b|x|". Methods md5, sha1, sha256, sha384,
// sha512 and xxhash (XXH64, seed 0, big-endian digest); encodings hex (lower case), base32 and
// base64 (standard alphabets with padding). A failure drops the event.
#pragma once

#include <string>

#include "libtorva/common/mapstr.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::fingerprint {

// Registers `fingerprint`.
platform::Status Register(Registry& registry);

// A scalar's text in the hashed form: strings as they are, integers in decimal, floats in their
// shortest form (exponent form below 1e-4 and from 1e21 on), true/false, a Time in its plain text
// form, null as "<nil>". False for lists and maps.
bool AppendValueText(const common::Value& v, std::string* out);

}  // namespace torva::processors::fingerprint
