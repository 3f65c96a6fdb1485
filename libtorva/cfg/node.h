// Internal representation of a configuration tree, shared by the sources of this package only.
//
// A node is one value of the tree. Parents own their children (shared pointers); children point
// back weakly and know their field name (or decimal index inside an array), so every value can
// report its full path. Nodes are immutable once a tree is built and shared between readers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/options.h"
#include "libtorva/cfg/value.h"
#include "platform/status.h"

namespace torva::cfg::detail {

struct Expr;  // a parsed text with "${...}" references (varexp.h)

enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kDict, kArray };

struct Node {
  Kind kind = Kind::kNull;
  // A null created only to reach a higher array index while setting a path; merges skip it.
  bool placeholder = false;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  // For texts containing "${": the parsed form, or the parse error (expr null, expr_error set).
  std::shared_ptr<const Expr> expr;
  std::string expr_error;
  std::vector<std::pair<std::string, NodePtr>> fields;  // kDict, sorted by key
  std::vector<NodePtr> items;                           // kArray
  std::weak_ptr<Node> parent;
  std::string field;
  std::string source;

  bool IsContainer() const { return kind == Kind::kDict || kind == Kind::kArray; }
  bool HasRefs() const { return kind == Kind::kString && (expr || !expr_error.empty()); }
};

NodePtr NewNode(Kind kind, std::string source = {});
NodePtr NewText(std::string text, std::string source);
// A tree from a generic value; map keys are split at `opts.path_sep` into nested dictionaries.
// With `parse_refs` false, texts are literal: "${" in them is never expanded.
platform::Result<NodePtr> FromValue(const Value& v, const Options& opts, bool parse_refs = true);
// A deep copy without parent.
NodePtr CloneNode(const Node& n);

// Children access. Dictionary fields stay sorted by key.
NodePtr FindField(const Node& dict, std::string_view key);
void PutField(const NodePtr& dict, std::string key, NodePtr value);
bool EraseField(Node& dict, std::string_view key);
void Renumber(const NodePtr& array);  // after array changes: fields and parents of the elements
void Adopt(const NodePtr& parent, const NodePtr& child, std::string field);

NodePtr RootOf(const NodePtr& n);
std::string PathOf(const Node& n);
std::string JoinPath(std::string_view base, std::string_view field);
std::vector<std::string> SplitPath(std::string_view path, const Options& opts);
bool ParseIndex(std::string_view s, size_t* out);

// Number texts: unsigned with 0x, 0o, 0b or leading-0 octal prefixes, signed likewise with an
// optional sign, floats in decimal (also inf, infinity, nan). Underscores between digits are
// allowed after a base prefix. The whole text must be consumed.
bool ParseUintText(std::string_view s, uint64_t* out);
bool ParseIntText(std::string_view s, int64_t* out);
bool ParseFloatText(std::string_view s, double* out);

const char* KindName(Kind k);
Value ScalarOf(const Node& n);  // scalars only; containers give null

// Rendered tree errors.
platform::Status ErrorAt(std::string_view reason, std::string_view path, std::string_view source,
                         platform::Code code = platform::Code::kInvalid);
platform::Status MissingField(std::string_view path, std::string_view source = {});

// Merges `from` into `to` (both dictionaries or both arrays); `from` is copied, not shared.
platform::Status MergeNodes(const NodePtr& to, const Node& from, const Options& opts);

// Places `value` at `path` below `root`, creating dictionaries (arrays for numeric parts). With
// `merge`, an existing container of the same kind is merged with `value` instead of replaced.
platform::Status InsertPath(const NodePtr& root, const std::vector<std::string>& path,
                            NodePtr value, bool merge, const Options& opts);

// Resolves references: a node without references is returned as is; a dynamic text gives the
// node of its value (a tree node, or a fresh node placed like the dynamic one).
platform::Result<NodePtr> ResolveNode(const NodePtr& n, const Options& opts);

// Looks up `path` below `start`, resolving references along the way; null when absent.
platform::Result<NodePtr> LookupPath(const NodePtr& start, const std::vector<std::string>& path,
                                     const Options& opts);

}  // namespace torva::cfg::detail
