// A small YAML document tree for reading the agent's configuration file on the sweeper's own terms.
//
// Lookups by dotted path compare map keys without regard to case and accept a key that is itself
// written with dots ("kestrup.inputs") as well as the nested form. Maps inside list elements are
// looked up exactly as written, with `Get`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace vornhttp::sweeper {

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping };

  Kind kind = Kind::kScalar;
  std::string value;  // the scalar's text
  bool plain =
      true;         // written without quotes or block style, so its type is resolved from its text
  std::string tag;  // an explicit tag in its full form ("tag:yaml.org,2002:int"), or empty
  std::vector<std::shared_ptr<const YamlNode>> items;  // sequence elements
  // Mapping entries in document order; keys that are not scalars are dropped.
  std::vector<std::pair<std::string, std::shared_ptr<const YamlNode>>> entries;
};

// Parses the first document of `text`. An empty document yields a null scalar. A syntax error
// gives "yaml: line N: <problem>".
platform::Result<std::shared_ptr<const YamlNode>> ParseYaml(std::string_view text);

// The type a scalar resolves to under the YAML 1.1 rules (yes/no/on/off are booleans, a leading 0
// marks an octal integer, "~" is null).
enum class ScalarType { kNull, kBool, kInt, kFloat, kString };
ScalarType ResolveScalar(const YamlNode& scalar);

// The integer value of a node that is a YAML integer that fits 64 bits; nothing otherwise.
std::optional<std::int64_t> AsInt(const YamlNode* node);
// The text of a node that is a YAML string; nothing for other scalars, lists and maps.
std::optional<std::string> AsString(const YamlNode* node);

// Looks up a dotted path below a mapping, comparing keys without regard to case; when keys repeat
// in different cases the last one wins. Returns null when absent.
const YamlNode* Lookup(const YamlNode* root, std::string_view dotted_path);

// The value under `key` in a mapping, compared exactly. Returns null when absent or not a mapping.
const YamlNode* Get(const YamlNode* map, std::string_view key);

}  // namespace vornhttp::sweeper
