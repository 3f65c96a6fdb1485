/*
 * Reads YAML text into a Config in three stages. libyaml loads the first document as a graph of
 * nodes, DocumentReader walks that graph into a Value, and NewConfigWithYAML checks the top level
 * and builds config nodes from it. ResolvePlainScalar types unquoted scalars and also decides
 * whether a plain mapping key counts as a string. The resulting Value owns its texts, so the
 * libyaml document can be freed before the config is built.
 */
#include <yaml.h>

#include <cmath>
#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/node.h"
#include "libtorva/cfg/yaml.h"

namespace torva::cfg {
namespace detail {
namespace {

// Limits against documents built to exhaust the reader: deep nesting, alias cycles and alias
// expansion bombs.
constexpr int kMaxNesting = 512;
constexpr size_t kMaxValues = 200'000;

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

// Matches the whole text by hand and guards the call to ParseFloatText. A digit is needed on at
// least one side of the point: "5." and ".5" pass, "." does not.
bool LooksFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    if (int_digits == 0 && frac == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    // An exponent mark needs digits, so "1e" and "1e+" stay strings.
    if (exp == 0) return false;
  }
  // Leftover characters rule the text out: in "1.2.3" the scan stops at the second point, at index
  // 3 of 5.
  return i == s.size();
}

}  // namespace

// Tries the fixed words first, then int64, uint64 and float, and falls back to the text itself.
// The order gives a number the first type that accepts it. The words are compared exactly, so
// "yEs" is a string.
Value ResolvePlainScalar(std::string_view s) {
  if (IsOneOf(s, {"", "~", "null", "Null", "NULL"})) return Value();
  if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    return Value(true);
  }
  if (IsOneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    return Value(false);
  }
  if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return Value(HUGE_VAL);
  if (IsOneOf(s, {"-.inf", "-.Inf", "-.INF"})) return Value(-HUGE_VAL);
  if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) return Value(std::nan(""));
  // Empty text has returned as null above, so there is a first character.
  char c = s[0];
  if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.')) {
    return Value(std::string(s));
  }
  std::string plain;
  // Underscores are dropped for the number tests alone: "1_000" is tried as 1000, but "1_a" comes
  // back unchanged. The first character is not an underscore, so plain is not empty.
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  int64_t i = 0;
  if (ParseIntText(plain, &i)) return Value(i);
  uint64_t u = 0;
  // Tried again without a leading plus, for values that the signed parse did not take.
  if (ParseUintText(plain, &u) || (plain[0] == '+' && ParseUintText(plain.substr(1), &u))) {
    return Value(u);
  }
  double d = 0;
  if (LooksFloat(plain) && ParseFloatText(plain, &d)) return Value(d);
  return Value(std::string(s));
}

namespace {

// Converts one document; the count in values_ runs across the whole recursion, so a reader serves
// a single document. It borrows doc_, which must outlive it.
class DocumentReader {
 public:
  explicit DocumentReader(yaml_document_t* doc) : doc_(doc) {}

  platform::Result<Value> Read(yaml_node_t* node, const std::string& path, int depth) {
    if (depth > kMaxNesting) return platform::Status::Invalid("yaml: nesting too deep");
    // Counts visits, not distinct nodes. An alias leads to the same node and is read again at each
    // use, so a list of 1,000 scalars used 300 times would make over 300,000 visits and is refused
    // on the way.
    if (++values_ > kMaxValues) return platform::Status::Invalid("yaml: document too large");
    switch (node->type) {
      case YAML_SCALAR_NODE: {
        std::string_view text(reinterpret_cast<const char*>(node->data.scalar.value),
                              node->data.scalar.length);
        // Quoting switches typing off: a plain yes is a bool, a quoted "yes" is a string.
        if (node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) return ResolvePlainScalar(text);
        return Value(std::string(text));
      }
      case YAML_SEQUENCE_NODE: {
        Value::List list;
        int idx = 0;
        for (yaml_node_item_t* it = node->data.sequence.items.start;
             it < node->data.sequence.items.top; ++it, ++idx) {
          SKARVEL_ASSIGN_OR_RETURN(Value v,
                                   Read(Node(*it), JoinPath(path, std::to_string(idx)), depth + 1));
          list.push_back(std::move(v));
        }
        return Value(std::move(list));
      }
      case YAML_MAPPING_NODE:
        return ReadMapping(node, path, depth);
      default:
        return Value();
    }
  }

 private:
  yaml_node_t* Node(int id) { return yaml_document_get_node(doc_, id); }

  // Reads the explicit pairs first and sets "<<" sources aside, so the place of "<<" in the
  // mapping does not matter and an explicit key that overrides a merged one is not a duplicate.
  platform::Result<Value> ReadMapping(yaml_node_t* node, const std::string& path, int depth) {
    Value::Map map;
    std::vector<Value::Map> merged;  // "<<" sources, applied under the explicit keys
    for (yaml_node_pair_t* p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top;
         ++p) {
      yaml_node_t* k = Node(p->key);
      yaml_node_t* v = Node(p->value);
      if (k == nullptr || v == nullptr) continue;
      if (k->type != YAML_SCALAR_NODE) return KeyError(path);
      std::string key(reinterpret_cast<const char*>(k->data.scalar.value), k->data.scalar.length);
      bool plain = k->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      // A quoted "<<" is an ordinary key. Plain ones skip the duplicate check, so a mapping may
      // have several.
      if (plain && key == "<<") {
        SKARVEL_RETURN_IF_ERROR(CollectMerge(v, path, depth, &merged));
        continue;
      }
      // A plain key must resolve to a string, so 1 or yes is refused as a key while "1" in quotes
      // is accepted.
      if (plain && !ResolvePlainScalar(key).is_string()) return KeyError(path);
      std::string child_path = JoinPath(path, key);
      if (map.count(key) > 0) {
        return platform::Status::Invalid(RenderError("duplicate key", child_path, source_));
      }
      SKARVEL_ASSIGN_OR_RETURN(Value value, Read(v, child_path, depth + 1));
      map.emplace(std::move(key), std::move(value));
    }
    for (auto& m : merged) {
      // emplace leaves an existing key alone, so an earlier source also beats a later one: a: 1
      // merged with [{a: 2, b: 3}, {b: 4}] gives a 1 and b 3.
      for (auto& [key, value] : m) map.emplace(key, std::move(value));  // explicit keys win
    }
    return Value(std::move(map));
  }

  // Accepts one mapping or a sequence of mappings. Each source goes through Read, so its own "<<"
  // keys are already applied and it counts towards the limits.
  platform::Status CollectMerge(yaml_node_t* v, const std::string& path, int depth,
                                std::vector<Value::Map>* out) {
    if (v->type == YAML_MAPPING_NODE) {
      SKARVEL_ASSIGN_OR_RETURN(Value m, Read(v, path, depth + 1));
      out->push_back(std::move(m.as_map()));
      return platform::Status::OK();
    }
    if (v->type == YAML_SEQUENCE_NODE) {
      for (yaml_node_item_t* it = v->data.sequence.items.start; it < v->data.sequence.items.top;
           ++it) {
        yaml_node_t* item = Node(*it);
        // Items must be mappings themselves, so the call below goes just one level deeper and a
        // sequence inside a sequence is refused.
        if (item == nullptr || item->type != YAML_MAPPING_NODE) {
          return platform::Status::Invalid(RenderError("expected object", path, source_));
        }
        SKARVEL_RETURN_IF_ERROR(CollectMerge(item, path, depth, out));
      }
      return platform::Status::OK();
    }
    return platform::Status::Invalid(RenderError("expected object", path, source_));
  }

  platform::Status KeyError(const std::string& path) {
    return platform::Status::Invalid(
        RenderError("string key required when merging into '" + path + "'", path, source_));
  }

  yaml_document_t* doc_;
  size_t values_ = 0;
  std::string source_;
};

}  // namespace

platform::Result<Value> ParseYAML(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return platform::Status::Error("yaml: out of memory");
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> parser_guard(&parser,
                                                                        yaml_parser_delete);
  // libyaml reads straight from this buffer, so text must stay valid until loading is done.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_document_t doc;
  if (!yaml_parser_load(&parser, &doc)) {
    std::string msg = "yaml: ";
    if (parser.problem_mark.line > 0 || parser.problem_mark.column > 0) {
      msg += "line " + std::to_string(parser.problem_mark.line + 1) + ": ";
    }
    msg += parser.problem != nullptr ? parser.problem : "invalid document";
    if (parser.context != nullptr) msg = msg + " " + parser.context;
    return platform::Status::Invalid(msg);
  }
  // Guarded once loading has succeeded, since a failed load leaves nothing here to free. Declared
  // after the parser guard, it is released first.
  std::unique_ptr<yaml_document_t, void (*)(yaml_document_t*)> doc_guard(&doc,
                                                                         yaml_document_delete);
  yaml_node_t* root = yaml_document_get_root_node(&doc);
  if (root == nullptr) return Value();
  DocumentReader reader(&doc);
  return reader.Read(root, "", 0);
}

}  // namespace detail

// An empty or null document gives an empty config, and a top-level scalar is an error that names
// its type. The source goes into the options from which the nodes are built, so later errors can
// name it.
platform::Result<Config> NewConfigWithYAML(std::string_view yaml, std::string_view source) {
  platform::Result<Value> v = detail::ParseYAML(yaml);
  if (!v.ok()) {
    std::string msg = v.status().message();
    // A message that already names a source does not get a second one.
    if (!source.empty() && msg.find("(source:'") == std::string::npos) {
      msg += " (source:'" + std::string(source) + "')";
    }
    return platform::Status::Invalid(msg);
  }
  if (v->is_null()) return Config::New();
  if (!v->is_map() && !v->is_list()) {
    std::string msg = std::string("type '") + v->TypeName() +
                      "' is not supported on top level of config, only dictionary or list";
    if (!source.empty()) msg += " (source:'" + std::string(source) + "')";
    return platform::Status::Invalid(msg);
  }
  Options opts = CurrentOptions({MetaData(std::string(source))});
  SKARVEL_ASSIGN_OR_RETURN(detail::NodePtr n, detail::FromValue(*v, opts));
  return Config(n, n);
}

}  // namespace torva::cfg
