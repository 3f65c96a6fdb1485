/*
 * Turns YAML text into a tree of shared, read-only nodes by pulling libyaml events one at a time
 * and recursing wherever a list or map opens. Scalars keep their text, tag and quoting, and a type
 * is worked out from these on request. Lookups walk the finished tree and return raw pointers into
 * it, so a caller must hold the root for as long as it uses a result.
 */
#include "vornhttp/sweeper/yaml_doc.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace vornhttp::sweeper {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Owns a libyaml parser for the length of one parse.
class Parser {
 public:
  // libyaml reads the text in place without copying it, so the buffer behind `text` must outlive
  // the parser.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() {
    if (have_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Builds the first document's root, or fails with the parser's problem.
  platform::Result<std::shared_ptr<const YamlNode>> Document() {
    // Skips the stream start. Text with no document reaches the stream end first and yields the
    // null node, while anything after the first document is left unread.
    for (;;) {
      SKARVEL_ASSIGN_OR_RETURN(yaml_event_type_t type, Next());
      if (type == YAML_DOCUMENT_START_EVENT) break;
      if (type == YAML_STREAM_END_EVENT) return std::shared_ptr<const YamlNode>(NullNode());
    }
    // Node expects its first event to be loaded already, so step past the document start.
    SKARVEL_ASSIGN_OR_RETURN(yaml_event_type_t type, Next());
    (void)type;
    return Node();
  }

 private:
  static std::shared_ptr<YamlNode> NullNode() {
    auto n = std::make_shared<YamlNode>();
    n->value = "~";
    return n;
  }

  // Reads the next event into event_ and returns its type.
  platform::Result<yaml_event_type_t> Next() {
    // The old event's strings are freed here, so callers copy what they need from event_ before
    // calling again. Clearing the flag keeps a failed parse from leading to a second delete in the
    // destructor.
    if (have_event_) yaml_event_delete(&event_);
    have_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      // libyaml counts lines from zero.
      std::string msg = "yaml: line " + std::to_string(parser_.problem_mark.line + 1) + ": ";
      msg += parser_.problem ? parser_.problem : "unknown error";
      return platform::Status::Invalid(std::move(msg));
    }
    have_event_ = true;
    return event_.type;
  }

  void Remember(const yaml_char_t* anchor, const std::shared_ptr<const YamlNode>& node) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = node;
  }

  static std::string TagOf(const yaml_char_t* tag) {
    return tag ? std::string(reinterpret_cast<const char*>(tag)) : std::string();
  }

  // Builds the node whose first event is in event_; consumes all of its events.
  platform::Result<std::shared_ptr<const YamlNode>> Node() {
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(event_.data.alias.anchor));
        if (it == anchors_.end()) {
          return platform::Status::Invalid("yaml: line " +
                                           std::to_string(event_.start_mark.line + 1) +
                                           ": unknown anchor referenced");
        }
        // An alias shares the anchored node instead of copying it, so one node can hang in several
        // places of the tree.
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<YamlNode>();
        // The length is passed explicitly because a scalar may contain NUL characters.
        n->value.assign(reinterpret_cast<const char*>(event_.data.scalar.value),
                        event_.data.scalar.length);
        n->plain = event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        n->tag = TagOf(event_.data.scalar.tag);
        Remember(event_.data.scalar.anchor, n);
        return std::shared_ptr<const YamlNode>(n);
      }
      case YAML_SEQUENCE_START_EVENT: {
        auto n = std::make_shared<YamlNode>();
        n->kind = YamlNode::Kind::kSequence;
        // Copied now, because the first Next below frees the event that owns the anchor text.
        std::string anchor = TagOf(event_.data.sequence_start.anchor);
        for (;;) {
          SKARVEL_ASSIGN_OR_RETURN(yaml_event_type_t type, Next());
          if (type == YAML_SEQUENCE_END_EVENT) break;
          SKARVEL_ASSIGN_OR_RETURN(auto item, Node());
          n->items.push_back(std::move(item));
        }
        // Registered only after the closing event, so a list cannot contain an alias to itself:
        // `&a [*a]` fails with an unknown anchor instead of making a cycle of shared pointers that
        // is never freed.
        if (!anchor.empty()) anchors_[anchor] = n;
        return std::shared_ptr<const YamlNode>(n);
      }
      case YAML_MAPPING_START_EVENT: {
        auto n = std::make_shared<YamlNode>();
        n->kind = YamlNode::Kind::kMapping;
        std::string anchor = TagOf(event_.data.mapping_start.anchor);
        for (;;) {
          SKARVEL_ASSIGN_OR_RETURN(yaml_event_type_t type, Next());
          if (type == YAML_MAPPING_END_EVENT) break;
          SKARVEL_ASSIGN_OR_RETURN(auto key, Node());
          SKARVEL_ASSIGN_OR_RETURN(yaml_event_type_t vtype, Next());
          (void)vtype;
          SKARVEL_ASSIGN_OR_RETURN(auto value, Node());
          // The value is parsed even when the key is a list or map, since its events must be
          // consumed to reach the next key. Repeated keys are all kept, and the lookups choose
          // among them.
          if (key->kind == YamlNode::Kind::kScalar) n->entries.emplace_back(key->value, value);
        }
        if (!anchor.empty()) anchors_[anchor] = n;
        return std::shared_ptr<const YamlNode>(n);
      }
      default:
        return platform::Status::Invalid("yaml: unexpected event in document");
    }
  }

  yaml_parser_t parser_;
  yaml_event_t event_{};
  bool have_event_ = false;
  std::map<std::string, std::shared_ptr<const YamlNode>> anchors_;
};

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Parses a YAML 1.1 integer text: optional sign, then 0b binary, 0x hex, 0 octal or decimal, with
// "_" allowed between digits.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  if (s.empty()) return std::nullopt;
  size_t pos = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    pos = 1;
  }
  std::string_view body(s.data() + pos, s.size() - pos);
  int base = 10;
  // The size checks leave a digit after each prefix: "0" stays decimal, "010" is octal 8, and a
  // bare "0x" falls through to octal, where the x is refused.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8;
    body.remove_prefix(1);
  }
  // Reached with an empty body when the text is just a sign.
  if (body.empty()) return std::nullopt;
  unsigned __int128 magnitude = 0;
  for (char c : body) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    magnitude = magnitude * base + digit;
    // Checking after each digit keeps the magnitude at or below 2^63 before the next
    // multiplication, by 16 at most, so 128 bits cannot overflow however long the text is.
    if (magnitude > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // A magnitude of exactly 2^63 fits only with a minus sign, as -9223372036854775808.
  if (!negative && magnitude > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                  : static_cast<std::int64_t>(magnitude);
}

bool IsFloat(std::string_view text) {
  if (IsOneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                     ".nan", ".NaN", ".NAN"})) {
    return true;
  }
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  if (s.empty()) return false;
  // strtod also accepts words such as "nan" and "infinity"; the test on the first character keeps
  // those as strings.
  char first = s[0];
  if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '.' || first == '+' ||
        first == '-')) {
    return false;
  }
  if (s.find_first_of("xXpP") != std::string::npos) return false;  // no hex floats in YAML
  char* end = nullptr;
  errno = 0;
  std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "1.5s" is no float, nor is a lone "." or "-", where strtod
  // consumes nothing.
  return end == s.c_str() + s.size();
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const YamlNode* FindFold(const YamlNode* map, std::string_view key) {
  if (!map || map->kind != YamlNode::Kind::kMapping) return nullptr;
  const YamlNode* found = nullptr;
  for (const auto& [k, v] : map->entries) {
    // No early exit, so the last matching entry wins.
    if (EqualFold(k, key)) found = v.get();
  }
  return found;
}

// For a, b, c this tries "a.b.c", then "a.b" followed by "c", then "a" followed by "b.c" or by "b"
// and "c". A prefix that matches but lacks the rest below it does not end the search; the next
// shorter one is tried.
const YamlNode* LookupParts(const YamlNode* node, const std::vector<std::string_view>& parts,
                            size_t from) {
  // Longest dotted prefix first, so "a.b" written as one key wins over a nested "a" then "b".
  for (size_t end = parts.size(); end > from; --end) {
    std::string key(parts[from]);
    for (size_t i = from + 1; i < end; ++i) {
      key += '.';
      key += parts[i];
    }
    const YamlNode* child = FindFold(node, key);
    if (!child) continue;
    if (end == parts.size()) return child;
    if (const YamlNode* deeper = LookupParts(child, parts, end)) return deeper;
  }
  return nullptr;
}

}  // namespace

platform::Result<std::shared_ptr<const YamlNode>> ParseYaml(std::string_view text) {
  Parser parser(text);
  return parser.Document();
}

ScalarType ResolveScalar(const YamlNode& scalar) {
  // An explicit tag outranks quoting and text, so `!!int "5"` is an integer although it is quoted.
  if (!scalar.tag.empty()) {
    std::string_view tag = scalar.tag;
    if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) return ScalarType::kString;
    tag.remove_prefix(kTagPrefix.size());
    if (tag == "null") return ScalarType::kNull;
    if (tag == "bool") return ScalarType::kBool;
    // Text that does not parse makes the node a string, so kInt guarantees that ParseInt succeeds
    // on the value.
    if (tag == "int") return ParseInt(scalar.value) ? ScalarType::kInt : ScalarType::kString;
    if (tag == "float") return ScalarType::kFloat;
    return ScalarType::kString;
  }
  if (!scalar.plain) return ScalarType::kString;
  std::string_view v = scalar.value;
  if (IsOneOf(v, {"", "~", "null", "Null", "NULL"})) return ScalarType::kNull;
  if (IsOneOf(v,
              {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
               "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return ScalarType::kBool;
  }
  // Integers go first because IsFloat accepts them too. What ParseInt refuses may still be a
  // float: "08" is not valid octal, and 9223372036854775808 is too large for 64 bits.
  if (ParseInt(v)) return ScalarType::kInt;
  if (IsFloat(v)) return ScalarType::kFloat;
  return ScalarType::kString;
}

std::optional<std::int64_t> AsInt(const YamlNode* node) {
  if (!node || node->kind != YamlNode::Kind::kScalar) return std::nullopt;
  // ParseInt alone would also accept a quoted "5", which is a string.
  if (ResolveScalar(*node) != ScalarType::kInt) return std::nullopt;
  return ParseInt(node->value);
}

std::optional<std::string> AsString(const YamlNode* node) {
  if (!node || node->kind != YamlNode::Kind::kScalar) return std::nullopt;
  // Unquoted 123, yes or ~ resolve to other types and give nothing here; quoted, they are returned
  // as text.
  if (ResolveScalar(*node) != ScalarType::kString) return std::nullopt;
  return node->value;
}

const YamlNode* Lookup(const YamlNode* root, std::string_view dotted_path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = dotted_path.find('.', start);
    // At the last part `dot` is npos and the oversized count is clamped to the end: "a.bc" gives
    // "a", then "bc". An empty path gives one empty part, so `parts` always has an element.
    parts.push_back(dotted_path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return LookupParts(root, parts, 0);
}

// As in FindFold, the last of several equal keys wins, but case matters and a dot in `key` is an
// ordinary character.
const YamlNode* Get(const YamlNode* map, std::string_view key) {
  if (!map || map->kind != YamlNode::Kind::kMapping) return nullptr;
  const YamlNode* found = nullptr;
  for (const auto& [k, v] : map->entries) {
    if (k == key) found = v.get();
  }
  return found;
}

}  // namespace vornhttp::sweeper
