// Fast JSON reading into the value set.
//
// Integers stay exact: int64 where they fit, uint64 for larger non-negative ones, double only
// beyond that (or beyond int64 with DecodeOptions::int64_or_float); other numbers are doubles.
// Later duplicate object keys replace earlier ones.
// A JsonDecoder keeps its parser and padded buffer between calls; use one per thread.
#pragma once

#include <memory>
#include <string_view>

#include "libtorva/common/mapstr.h"
#include "platform/status.h"

namespace torva::common {

struct DecodeOptions {
  // Read the first JSON value and ignore whatever text follows it (log lines with trailers).
  bool first_value_only = false;
  // Integers beyond int64 become doubles instead of uint64, so that every number is an int64 or a
  // double.
  bool int64_or_float = false;
  // An object of two or more members comes back as a raw map (Value::RawObject) holding the text,
  // when the text is one well-formed object that needs none of the slow paths; its map is built
  // only when something reads it.
  bool lazy_objects = false;
};

class JsonDecoder {
 public:
  JsonDecoder();
  ~JsonDecoder();
  JsonDecoder(const JsonDecoder&) = delete;
  JsonDecoder& operator=(const JsonDecoder&) = delete;

  // Decodes one JSON document of any kind.
  platform::Result<Value> Decode(std::string_view json, DecodeOptions options = {});
  // Decodes one JSON object into `out` (cleared first). A document that is not an object fails.
  platform::Status DecodeObject(std::string_view json, MapStr* out, DecodeOptions options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torva::common
