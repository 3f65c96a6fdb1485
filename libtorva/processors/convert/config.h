// Settings of the convert processor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace torva::processors::convert {

// The type a field is converted to; kUnset converts nothing.
enum class DataType : uint8_t { kUnset, kInteger, kLong, kFloat, kDouble, kString, kBoolean, kIP };
// "[unset]", "integer", "long", "float", "double", "string", "boolean", "ip".
std::string_view DataTypeName(DataType t);
// Reads a type name in any letter case; another name fails with "invalid data type: <name>".
platform::Status TorvaUnpack(const cfg::RawValue& raw, DataType* out);

// What happens to the source when a target is given.
enum class Mode : uint8_t { kCopy, kRename };
std::string_view ModeName(Mode m);
// "copy" or "rename" in any letter case; another name fails with "invalid mode: <name>".
platform::Status TorvaUnpack(const cfg::RawValue& raw, Mode* out);

struct Field {
  std::string from;
  std::string to;
  DataType type = DataType::kUnset;

  static void Describe(cfg::Record<Field>& r) {
    r.Field("from", &Field::from, "required");
    r.Field("to", &Field::to);
    r.Field("type", &Field::type);
  }
  platform::Status Validate() const {
    if (to.empty() && type == DataType::kUnset) {
      return platform::Status::Invalid("each field must have a 'to' or a 'type'");
    }
    return platform::Status::OK();
  }
};

struct Config {
  std::vector<Field> fields;
  std::string tag;  // "instance_id" of errors and log records
  bool ignore_missing = false;
  bool fail_on_error = true;
  Mode mode = Mode::kCopy;

  static void Describe(cfg::Record<Config>& r) {
    r.Field("fields", &Config::fields, "required");
    r.Field("tag", &Config::tag);
    r.Field("ignore_missing", &Config::ignore_missing);
    r.Field("fail_on_error", &Config::fail_on_error);
    r.Field("mode", &Config::mode);
  }
};

}  // namespace torva::processors::convert
