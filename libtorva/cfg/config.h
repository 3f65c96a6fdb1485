// Config: the configuration tree.
//
// A tree is a dictionary or an array of values (text, bool, signed and unsigned integers, floats,
// null, nested dictionaries and arrays, and dynamic texts holding "${...}" references). Every value
// knows its parent, its field name or index and its source (the file it came from, or
// "command line flag"). Trees are built from YAML, from generic Values and from command-line
// settings, merged in layers, read by dotted paths and unpacked into settings records (unpack.h).
//
// Config is a cheap-to-copy handle on a shared node: copies see each other's writes (use Clone for
// an independent tree). A default-constructed Config is nil (no tree). A tree is built by one
// thread and afterwards only read; concurrent reads are safe, and each read resolves references
// anew.
//
// Errors are rendered "<reason> accessing '<path>'" ("accessing config" at the root), followed by
// " (source:'<source>')" when the failing value has a source.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtorva/cfg/options.h"
#include "libtorva/cfg/value.h"
#include "platform/status.h"

namespace torva::cfg {

namespace detail {
struct Node;
using NodePtr = std::shared_ptr<Node>;
}  // namespace detail

class RawValue;
template <typename T>
class Record;

// Source recorded for values set on the command line.
inline constexpr std::string_view kCommandLineSource = "command line flag";

class Config {
 public:
  Config() = default;  // nil

  // An empty dictionary.
  static Config New();

  bool IsNil() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // An independent deep copy (nil stays nil).
  Config Clone() const;

  // ---- Reading. `name` is a dotted path below this node; `idx` is -1 for the value itself or
  // the element index inside an array value. Missing values give "missing field" (code kNotFound).
  platform::Result<bool> Bool(std::string_view name, int idx = -1) const;
  platform::Result<std::string> String(std::string_view name, int idx = -1) const;
  platform::Result<int64_t> Int(std::string_view name, int idx = -1) const;
  platform::Result<double> Float(std::string_view name, int idx = -1) const;
  platform::Result<Config> Child(std::string_view name, int idx = -1) const;
  bool Has(std::string_view name, int idx = -1) const;
  bool HasField(std::string_view name) const;  // a direct key of this dictionary, no path
  // Elements of the array at `name` (1 for a single value).
  platform::Result<int> CountField(std::string_view name) const;
  std::vector<std::string> GetFields() const;  // direct keys, sorted
  bool IsDict() const;
  bool IsArray() const;
  std::string Path() const;                          // full path from the root; "" at the root
  std::string PathOf(std::string_view field) const;  // full path of a direct field
  std::string Source() const;                        // the source of this node, "" when unknown

  // A section is enabled when it exists and its optional `enabled` key is not false (a value that
  // is not a boolean counts as enabled). A nil Config is not enabled.
  bool Enabled() const;

  // Looks up a dotted path and resolves references: nullopt when absent. Used by unpacking.
  platform::Result<std::optional<RawValue>> Lookup(std::string_view name,
                                                   const std::vector<Option>& extra = {}) const;
  // This node itself as a raw (dictionary or array) value.
  RawValue AsRaw() const;

  // Overlays the configured values on `*out`; see unpack.h for records and field types.
  template <typename T>
  platform::Status Unpack(T* out, const std::vector<Option>& extra = {}) const;

  // The whole tree with references resolved, as a generic value (a map, or a list for an array).
  platform::Result<Value> ToValue(const std::vector<Option>& extra = {}) const;

  // ---- Writing. Intermediate dictionaries (and arrays, for numeric path parts) are created.
  platform::Status SetBool(std::string_view name, int idx, bool value,
                           const std::vector<Option>& extra = {});
  platform::Status SetInt(std::string_view name, int idx, int64_t value,
                          const std::vector<Option>& extra = {});
  platform::Status SetUint(std::string_view name, int idx, uint64_t value,
                           const std::vector<Option>& extra = {});
  platform::Status SetFloat(std::string_view name, int idx, double value,
                            const std::vector<Option>& extra = {});
  platform::Status SetString(std::string_view name, int idx, std::string value,
                             const std::vector<Option>& extra = {});
  platform::Status SetChild(std::string_view name, int idx, const Config& value,
                            const std::vector<Option>& extra = {});
  platform::Status SetValue(std::string_view name, int idx, const Value& value,
                            const std::vector<Option>& extra = {});
  // Removes the value (or array element); false when there was nothing to remove.
  platform::Result<bool> Remove(std::string_view name, int idx = -1,
                                const std::vector<Option>& extra = {});

  // ---- Merging `from` into this tree (dictionaries with dictionaries, arrays with arrays).
  platform::Status Merge(const Config& from);
  platform::Status Merge(const Value& from);
  platform::Status MergeWithOpts(const Config& from, const std::vector<Option>& extra);
  platform::Status MergeWithOpts(const Value& from, const std::vector<Option>& extra);

  // ---- Diagnostics.
  // Logs `message` followed by a line end and DebugString(*this, ...) when debug logging is on for
  // "config-with-passwords" (unmasked) or "config" (masked). See SetDebugHooks.
  template <typename... Args>
  void PrintDebugf(fmt::format_string<Args...> message, Args&&... args) const {
    PrintDebug(fmt::format(message, std::forward<Args>(args)...));
  }
  void PrintDebug(std::string_view message) const;

  // Internal: the shared node and the root it belongs to.
  const detail::NodePtr& node() const { return node_; }
  Config(detail::NodePtr node, detail::NodePtr anchor)
      : node_(std::move(node)), anchor_(std::move(anchor)) {}

 private:
  detail::NodePtr node_;
  detail::NodePtr anchor_;  // keeps the root alive while a sub-tree handle exists
};

// ---- Construction.
platform::Result<Config> NewConfigFrom(std::string_view yaml);
platform::Result<Config> NewConfigFrom(const char* yaml);
platform::Result<Config> NewConfigFrom(const std::string& yaml);
platform::Result<Config> NewConfigFrom(const Value& value);  // a map or a list
platform::Result<Config> NewConfigWithYAML(std::string_view yaml, std::string_view source);

// Empty tree with each element merged in order; stops at the first error.
platform::Result<Config> MergeConfigs(const std::vector<Config>& configs);
// As MergeConfigs with `extra` applied after ConfigOpts().
platform::Result<Config> MergeConfigsWithOptions(const std::vector<Config>& configs,
                                                 const std::vector<Option>& extra);

// ---- Diagnostics.
// The tree as JSON indented by two blanks; with `filter_private` the values of password-like keys
// ("password", "passphrase", "key_passphrase", "pass", "proxy_url", "url", "urls", "host", "hosts")
// are replaced by "xxxxx" at any depth. A tree that cannot be read prints "<config error> <err>".
std::string DebugString(const Config& config, bool filter_private);

// The tree's generic value written as a YAML document (keys sorted; texts that YAML 1.1 would read
// as another type are quoted).
platform::Result<std::string> ToYAML(const Config& config);
std::string ValueToYAML(const Value& value);

// Hooks to the structured logger: whether a debug selector is enabled, and a debug log line. The
// defaults report every selector as disabled, so PrintDebug does nothing until hooks are set.
struct DebugHooks {
  std::function<bool(std::string_view selector)> enabled;
  std::function<void(std::string_view selector, std::string_view message)> log;
};
void SetDebugHooks(DebugHooks hooks);

// ---- Command-line settings ("key=value" arguments of -E and -M).
//
// Each Set parses one argument and merges it into the collected tree with the source
// "command line flag": "key" alone is true (with auto_bool), "key=" is ignored, and "key=value"
// parses value with the setting grammar (see ParseValue). A parse error fails the argument; a
// failed merge is kept as error() and later arguments are then ignored.
class FlagValue {
 public:
  FlagValue(Config config, bool auto_bool, std::vector<Option> opts);
  platform::Status Set(std::string_view arg);
  const Config& config() const { return config_; }
  const platform::Status& error() const { return error_; }
  std::string String() const { return ""; }
  std::string Type() const { return "setting=value"; }

 private:
  Config config_;
  bool auto_bool_;
  std::vector<Option> opts_;
  platform::Status error_;
};
FlagValue NewFlagKeyValue(Config config, bool auto_bool, std::vector<Option> opts = {});

// The setting value grammar: comma lists, quoted strings, [arrays], {dictionaries}, null, booleans,
// unsigned/signed integers (0x, 0o, 0b, leading-0 octal), floats, else text. Errors read
// "<reason> when parsing '<text>'".
platform::Result<Value> ParseValue(std::string_view text, ParseMode mode = ParseMode::All());

// ---- Namespaces: one enabled alternative (name and sub-tree) of a section such as `output`.
class ConfigNamespace {
 public:
  // Every direct key whose sub-tree is enabled is a candidate: none leaves the namespace unset, two
  // give "more than one namespace configured".
  platform::Status Unpack(const Config& config);
  const std::string& Name() const { return name_; }
  const torva::cfg::Config& Config() const { return config_; }
  bool IsSet() const { return !config_.IsNil(); }

  // Unpack hook, so a ConfigNamespace can be a record field.
  static platform::Status Unpack(const RawValue& raw, ConfigNamespace* out);

 private:
  std::string name_;
  torva::cfg::Config config_;
};

// A value read from a tree with references resolved: a scalar, or a dictionary/array sub-tree.
// Unpack hooks receive it. It carries the value's path and source for error messages.
class RawValue {
 public:
  RawValue() = default;
  RawValue(detail::NodePtr node, detail::NodePtr anchor);

  bool IsNull() const;
  bool IsDict() const;
  bool IsArray() const;
  bool IsScalar() const { return !IsDict() && !IsArray(); }
  // Scalar value (null for dictionaries and arrays).
  Value Scalar() const;
  // Kind name for messages ("string", "int", "uint", "float", "bool", "null", "object", "array").
  const char* TypeName() const;
  // The dictionary or array as a tree (nil for scalars).
  torva::cfg::Config Config() const;
  // Array elements (resolved); a scalar or dictionary counts as a one-element list.
  platform::Result<std::vector<RawValue>> Elements(const std::vector<Option>& extra = {}) const;
  // Dictionary fields (resolved), sorted by key.
  platform::Result<std::vector<std::pair<std::string, RawValue>>> Fields(
      const std::vector<Option>& extra = {}) const;

  std::string Path() const;
  std::string Source() const;
  // "<reason> accessing '<path>' (source:'<source>')", with code kInvalid.
  platform::Status Error(std::string_view reason) const;

 private:
  detail::NodePtr node_;
  detail::NodePtr anchor_;
};

// Renders a reason for a path and source like all tree errors.
std::string RenderError(std::string_view reason, std::string_view path, std::string_view source);

}  // namespace torva::cfg

#include "libtorva/cfg/unpack.h"  // IWYU pragma: export
