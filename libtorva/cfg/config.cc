/*
 * Implements the tree handle Config and the resolved value RawValue on top of the node functions
 * in detail. Reads go through Find or Get, which split the dotted name, look it up and resolve
 * references; the typed readers then wrap the node in a RawValue and convert it. Setters turn
 * their input into a fresh node and hand it to SetNode, while merges go to MergeNodes. Handles
 * share nodes instead of copying them, and carry an anchor that keeps the root alive.
 */
#include "libtorva/cfg/config.h"

#include <limits>

#include "libtorva/cfg/node.h"

namespace torva::cfg {

using detail::Kind;
using detail::NodePtr;

// An empty path means the root, so ("missing field", "a.zz", "") gives "missing field accessing
// 'a.zz'", while an empty path ends in "accessing config".
std::string RenderError(std::string_view reason, std::string_view path, std::string_view source) {
  std::string msg(reason);
  msg += " accessing ";
  if (path.empty()) {
    msg += "config";
  } else {
    msg += '\'';
    msg += path;
    msg += '\'';
  }
  if (!source.empty()) {
    msg += " (source:'";
    msg += source;
    msg += "')";
  }
  return msg;
}

namespace {

// A nil handle has no node to take a path or source from, so both are passed empty.
platform::Status NilError() { return detail::ErrorAt("config is nil", "", ""); }

// Builds the full path from the root for messages. With c at "a", name "l" and idx 1 the result is
// "a.l.1"; a negative idx adds nothing.
std::string IndexedPath(const Config& c, std::string_view name, int idx) {
  std::string path = detail::JoinPath(c.Path(), name);
  if (idx >= 0) path = detail::JoinPath(path, std::to_string(idx));
  return path;
}

// The resolved value at name/idx, or null when absent.
platform::Result<NodePtr> Find(const Config& c, std::string_view name, int idx,
                               const Options& opts) {
  // Must come first, since the lookup below starts from c.node().
  if (c.IsNil()) return NilError();
  std::vector<std::string> path;
  // An empty name leaves the path empty, which addresses the node of c itself; this is how
  // String("", 1) reads an element of a top-level list.
  if (!name.empty()) path = detail::SplitPath(name, opts);
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, detail::LookupPath(c.node(), path, opts));
  if (!n || idx < 0) return n;
  // A single value acts as a list of one: index 0 gives the value itself and index 1 is absent.
  // CountField follows the same rule by returning 1.
  if (n->kind != Kind::kArray) return idx == 0 ? n : NodePtr();
  // idx is not negative here, so the cast cannot wrap around.
  if (static_cast<size_t>(idx) >= n->items.size()) return NodePtr();
  // An element can itself hold a reference, so it is resolved like the value at the end of a path.
  return detail::ResolveNode(n->items[idx], opts);
}

// Same lookup as Find, but absence becomes a "missing field" error naming the full path with the
// index. Other errors from Find pass through unchanged, so callers that succeed hold a non-null
// node.
platform::Result<NodePtr> Get(const Config& c, std::string_view name, int idx,
                              const Options& opts) {
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, Find(c, name, idx, opts));
  if (!n) return detail::MissingField(IndexedPath(c, name, idx));
  return n;
}

// Turns name and index into one list of path parts for writing and removing. Here the index is
// simply the last part: "list" with 2 gives {"list", "2"}.
platform::Result<std::vector<std::string>> SetPath(const Config& c, std::string_view name, int idx,
                                                   const Options& opts) {
  if (c.IsNil()) return NilError();
  std::vector<std::string> path;
  if (!name.empty()) path = detail::SplitPath(name, opts);
  if (idx >= 0) path.push_back(std::to_string(idx));
  // A write needs a key or index below this node. Remove also depends on this check, because it
  // calls back() on the result without testing for empty.
  if (path.empty()) return detail::ErrorAt("empty field", c.Path(), c.Source());
  return path;
}

// Recursive copy into generic values. Each node is resolved before its kind is tested, because a
// reference may stand for a dictionary or an array. The first failing child aborts the whole
// conversion, so no partial value is returned.
platform::Result<Value> ToGenericNode(const NodePtr& raw, const Options& opts) {
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, detail::ResolveNode(raw, opts));
  if (n->kind == Kind::kDict) {
    Value::Map m;
    for (const auto& [key, child] : n->fields) {
      SKARVEL_ASSIGN_OR_RETURN(Value v, ToGenericNode(child, opts));
      m.emplace(key, std::move(v));
    }
    return Value(std::move(m));
  }
  if (n->kind == Kind::kArray) {
    Value::List l;
    l.reserve(n->items.size());
    for (const NodePtr& child : n->items) {
      SKARVEL_ASSIGN_OR_RETURN(Value v, ToGenericNode(child, opts));
      l.push_back(std::move(v));
    }
    return Value(std::move(l));
  }
  return detail::ScalarOf(*n);
}

}  // namespace

Config Config::New() {
  NodePtr n = detail::NewNode(Kind::kDict);
  // A root is its own anchor.
  return Config(n, n);
}

Config Config::Clone() const {
  if (IsNil()) return Config();
  NodePtr n = detail::CloneNode(*node_);
  // The copy is passed as its own anchor, not anchor_, because it starts a tree of its own.
  return Config(n, n);
}

platform::Result<bool> Config::Bool(std::string_view name, int idx) const {
  Options o = CurrentOptions();
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, Get(*this, name, idx, o));
  // The RawValue supplies the path and source that a conversion error reports; the other typed
  // readers use it the same way.
  return detail::ToBool(RawValue(n, anchor_));
}

platform::Result<std::string> Config::String(std::string_view name, int idx) const {
  Options o = CurrentOptions();
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, Get(*this, name, idx, o));
  return detail::ToText(RawValue(n, anchor_));
}

platform::Result<int64_t> Config::Int(std::string_view name, int idx) const {
  Options o = CurrentOptions();
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, Get(*this, name, idx, o));
  // The limits span the whole int64 range, and the name is the target shown in messages such as
  // "can not convert 'array' into 'int64'".
  return detail::ToSigned(RawValue(n, anchor_), std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max(), "int64");
}

platform::Result<double> Config::Float(std::string_view name, int idx) const {
  Options o = CurrentOptions();
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, Get(*this, name, idx, o));
  return detail::ToDouble(RawValue(n, anchor_));
}

platform::Result<Config> Config::Child(std::string_view name, int idx) const {
  Options o = CurrentOptions();
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, Get(*this, name, idx, o));
  // Only dictionaries and arrays can be handed out as a Config; a scalar found at the path is an
  // error, not a nil handle.
  if (!n->IsContainer()) return detail::ErrorAt("type mismatch", detail::PathOf(*n), n->source);
  // Passes on the root this handle already holds, or this node when there is no anchor. The child
  // may outlive the parent handle, and references inside it are looked up from the root.
  return Config(n, anchor_ ? anchor_ : node_);
}

// Errors count as absent: a nil handle or a reference that fails to resolve gives false, so a true
// result means the value could be read.
bool Config::Has(std::string_view name, int idx) const {
  platform::Result<NodePtr> n = Find(*this, name, idx, CurrentOptions());
  return n.ok() && *n != nullptr;
}

// The name is compared as one literal key and the value is not resolved. With "a: {b: 1}", "a" is
// found but "a.b" is not, and a key whose reference would fail still counts.
bool Config::HasField(std::string_view name) const {
  return node_ && node_->kind == Kind::kDict && detail::FindField(*node_, name) != nullptr;
}

// A dictionary or a null counts as 1 like a scalar, and an empty array as 0. A missing name is an
// error, so it can be told apart from an empty array.
platform::Result<int> Config::CountField(std::string_view name) const {
  Options o = CurrentOptions();
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, Get(*this, name, -1, o));
  if (n->kind == Kind::kArray) return static_cast<int>(n->items.size());
  return 1;
}

std::vector<std::string> Config::GetFields() const {
  std::vector<std::string> out;
  if (!node_ || node_->kind != Kind::kDict) return out;
  out.reserve(node_->fields.size());
  for (const auto& f : node_->fields) out.push_back(f.first);
  return out;
}

bool Config::IsDict() const { return node_ && node_->kind == Kind::kDict; }
bool Config::IsArray() const { return node_ && node_->kind == Kind::kArray; }
std::string Config::Path() const { return node_ ? detail::PathOf(*node_) : std::string(); }
std::string Config::PathOf(std::string_view field) const { return detail::JoinPath(Path(), field); }
std::string Config::Source() const { return node_ ? node_->source : std::string(); }

bool Config::Enabled() const {
  if (IsNil()) return false;
  // An array has no keys, so it cannot carry an `enabled` setting and counts as enabled.
  if (node_->kind != Kind::kDict) return true;
  NodePtr raw = detail::FindField(*node_, "enabled");
  if (!raw) return true;
  // The key may hold a reference, which has to be resolved before it can be read as a boolean. If
  // that fails, the section stays enabled.
  platform::Result<NodePtr> n = detail::ResolveNode(raw, CurrentOptions());
  if (!n.ok()) return true;
  platform::Result<bool> b = detail::ToBool(RawValue(*n, anchor_));
  // Only a value that converts to false disables the section: the text 'false' does, while 'no
  // way' fails to convert and leaves it enabled.
  return !b.ok() || *b;
}

platform::Result<std::optional<RawValue>> Config::Lookup(std::string_view name,
                                                         const std::vector<Option>& extra) const {
  Options o = CurrentOptions(extra);
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, Find(*this, name, -1, o));
  // Absence is a successful empty result here, so unpacking can leave a default in place and still
  // see real lookup errors.
  if (!n) return std::optional<RawValue>();
  return std::optional<RawValue>(RawValue(n, anchor_ ? anchor_ : node_));
}

// The node is passed on without a lookup or resolution. A nil handle gives a RawValue that reports
// IsNull.
RawValue Config::AsRaw() const { return RawValue(node_, anchor_ ? anchor_ : node_); }

platform::Result<Value> Config::ToValue(const std::vector<Option>& extra) const {
  if (IsNil()) return NilError();
  return ToGenericNode(node_, CurrentOptions(extra));
}

namespace {

// Shared last step of SetValue and SetChild. The node must be new or cloned, because it becomes
// part of this tree. SetPath runs first and rejects a nil handle or an empty path before anything
// is inserted.
platform::Status SetNode(Config& c, std::string_view name, int idx, NodePtr value,
                         const Options& o) {
  SKARVEL_ASSIGN_OR_RETURN(std::vector<std::string> path, SetPath(c, name, idx, o));
  return detail::InsertPath(c.node(), path, std::move(value), false, o);
}

}  // namespace

// The typed setters only choose the Value type; conversion, options and path handling are all in
// SetValue.
platform::Status Config::SetBool(std::string_view name, int idx, bool value,
                                 const std::vector<Option>& extra) {
  return SetValue(name, idx, Value(value), extra);
}
platform::Status Config::SetInt(std::string_view name, int idx, int64_t value,
                                const std::vector<Option>& extra) {
  return SetValue(name, idx, Value(value), extra);
}
// Kept apart from SetInt so that numbers above the int64 maximum, such as 18446744073709551615,
// can be stored.
platform::Status Config::SetUint(std::string_view name, int idx, uint64_t value,
                                 const std::vector<Option>& extra) {
  return SetValue(name, idx, Value(value), extra);
}
platform::Status Config::SetFloat(std::string_view name, int idx, double value,
                                  const std::vector<Option>& extra) {
  return SetValue(name, idx, Value(value), extra);
}
platform::Status Config::SetString(std::string_view name, int idx, std::string value,
                                   const std::vector<Option>& extra) {
  return SetValue(name, idx, Value(std::move(value)), extra);
}

platform::Status Config::SetValue(std::string_view name, int idx, const Value& value,
                                  const std::vector<Option>& extra) {
  Options o = CurrentOptions(extra);
  // The value is converted before the path is checked, so a failed conversion leaves the tree
  // untouched.
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, detail::FromValue(value, o));
  return SetNode(*this, name, idx, std::move(n), o);
}

platform::Status Config::SetChild(std::string_view name, int idx, const Config& value,
                                  const std::vector<Option>& extra) {
  Options o = CurrentOptions(extra);
  // The child is cloned because a node knows its one parent and key; sharing it would tie two
  // trees together, and later writes to value would show up here. A nil child is stored as an
  // explicit null with the source from the options.
  NodePtr n =
      value.IsNil() ? detail::NewNode(Kind::kNull, o.source) : detail::CloneNode(*value.node());
  return SetNode(*this, name, idx, std::move(n), o);
}

// Walks to the container holding the last path part and erases that part there. The walk reads
// stored nodes without resolving references, so a path leading through a reference finds nothing
// and gives false.
platform::Result<bool> Config::Remove(std::string_view name, int idx,
                                      const std::vector<Option>& extra) {
  Options o = CurrentOptions(extra);
  SKARVEL_ASSIGN_OR_RETURN(std::vector<std::string> path, SetPath(*this, name, idx, o));
  std::string last = path.back();
  path.pop_back();
  NodePtr parent = node_;
  for (const std::string& part : path) {
    NodePtr next;
    size_t i = 0;
    // A part is a key in a dictionary and an index in an array. A scalar on the way, a non-numeric
    // index or one past the end leaves next null.
    if (parent->kind == Kind::kDict) {
      next = detail::FindField(*parent, part);
    } else if (parent->kind == Kind::kArray && detail::ParseIndex(part, &i) &&
               i < parent->items.size()) {
      next = parent->items[i];
    }
    if (!next) return false;
    parent = std::move(next);
  }
  if (parent->kind == Kind::kDict) return detail::EraseField(*parent, last);
  size_t i = 0;
  if (parent->kind != Kind::kArray || !detail::ParseIndex(last, &i) || i >= parent->items.size()) {
    return false;
  }
  parent->items.erase(parent->items.begin() + static_cast<std::ptrdiff_t>(i));
  // The later elements have moved down by one and each knows its index, so they need new ones.
  // After removing index 0 of three, the element once at 2 must report "list.1".
  detail::Renumber(parent);
  return true;
}

platform::Status Config::Merge(const Config& from) { return MergeWithOpts(from, {}); }
platform::Status Config::Merge(const Value& from) { return MergeWithOpts(from, {}); }

platform::Status Config::MergeWithOpts(const Config& from, const std::vector<Option>& extra) {
  if (IsNil()) return NilError();
  // Merging a nil tree changes nothing, while a nil target is an error; lists of optional layers
  // can be merged without filtering.
  if (from.IsNil()) return platform::Status::OK();
  return detail::MergeNodes(node_, *from.node(), CurrentOptions(extra));
}

platform::Status Config::MergeWithOpts(const Value& from, const std::vector<Option>& extra) {
  if (IsNil()) return NilError();
  // Null is a no-op like a nil Config, and is tested before the type check below, which would
  // reject it.
  if (from.is_null()) return platform::Status::OK();
  Options o = CurrentOptions(extra);
  if (!from.is_map() && !from.is_list()) {
    // A plain value has no source of its own, so the message uses the one from the options.
    return detail::ErrorAt("type mismatch", Path(), o.source);
  }
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, detail::FromValue(from, o));
  return detail::MergeNodes(node_, *n, o);
}

platform::Result<Config> NewConfigFrom(const Value& value) {
  // A tree needs a container at its root. Scalars and null are refused with their type name in the
  // message.
  if (!value.is_map() && !value.is_list()) {
    return platform::Status::Invalid(std::string("type '") + value.TypeName() +
                                     "' is not supported on top level of config, only dictionary "
                                     "or list");
  }
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, detail::FromValue(value, CurrentOptions()));
  return Config(n, n);
}

platform::Result<Config> NewConfigFrom(std::string_view yaml) {
  return NewConfigWithYAML(yaml, "");
}
platform::Result<Config> NewConfigFrom(const std::string& yaml) {
  return NewConfigWithYAML(yaml, "");
}
platform::Result<Config> NewConfigFrom(const char* yaml) {
  // A null pointer is read as an empty document, because a string_view must not be built from
  // null.
  return NewConfigWithYAML(yaml == nullptr ? "" : yaml, "");
}

platform::Result<Config> MergeConfigs(const std::vector<Config>& configs) {
  return MergeConfigsWithOptions(configs, {});
}

// Merges into a fresh tree in list order, so later layers win on conflicts. The first failing
// layer ends the loop and the partial tree is dropped.
platform::Result<Config> MergeConfigsWithOptions(const std::vector<Config>& configs,
                                                 const std::vector<Option>& extra) {
  Config out = Config::New();
  for (const Config& c : configs) SKARVEL_RETURN_IF_ERROR(out.MergeWithOpts(c, extra));
  return out;
}

// ---- RawValue.

RawValue::RawValue(NodePtr node, NodePtr anchor)
    : node_(std::move(node)), anchor_(std::move(anchor)) {}

// A RawValue without a node, as built by default, counts as null just like an explicit null.
bool RawValue::IsNull() const { return !node_ || node_->kind == Kind::kNull; }
bool RawValue::IsDict() const { return node_ && node_->kind == Kind::kDict; }
bool RawValue::IsArray() const { return node_ && node_->kind == Kind::kArray; }
Value RawValue::Scalar() const { return node_ ? detail::ScalarOf(*node_) : Value(); }
const char* RawValue::TypeName() const { return node_ ? detail::KindName(node_->kind) : "null"; }

torva::cfg::Config RawValue::Config() const {
  if (!node_ || !node_->IsContainer()) return torva::cfg::Config();
  // The new handle shares the node and passes the anchor on, so the root stays alive after this
  // RawValue is gone.
  return torva::cfg::Config(node_, anchor_);
}

// Lets a setting be written as "x" or "[x]". A null is also returned as one element, while an
// empty array gives none; callers must expect null elements.
platform::Result<std::vector<RawValue>> RawValue::Elements(const std::vector<Option>& extra) const {
  std::vector<RawValue> out;
  if (!IsArray()) {
    out.push_back(*this);
    return out;
  }
  Options o = CurrentOptions(extra);
  out.reserve(node_->items.size());
  for (const NodePtr& item : node_->items) {
    SKARVEL_ASSIGN_OR_RETURN(NodePtr n, detail::ResolveNode(item, o));
    out.emplace_back(std::move(n), anchor_);
  }
  return out;
}

// Unlike Elements, a value of the wrong kind gives an empty list and no error, so a caller that
// needs a dictionary has to test IsDict first.
platform::Result<std::vector<std::pair<std::string, RawValue>>> RawValue::Fields(
    const std::vector<Option>& extra) const {
  std::vector<std::pair<std::string, RawValue>> out;
  if (!IsDict()) return out;
  Options o = CurrentOptions(extra);
  out.reserve(node_->fields.size());
  for (const auto& [key, item] : node_->fields) {
    // One reference that fails to resolve fails the whole call, so callers do not see a partial
    // list.
    SKARVEL_ASSIGN_OR_RETURN(NodePtr n, detail::ResolveNode(item, o));
    out.emplace_back(key, RawValue(std::move(n), anchor_));
  }
  return out;
}

std::string RawValue::Path() const { return node_ ? detail::PathOf(*node_) : std::string(); }
std::string RawValue::Source() const { return node_ ? node_->source : std::string(); }

platform::Status RawValue::Error(std::string_view reason) const {
  return detail::ErrorAt(reason, Path(), Source());
}

}  // namespace torva::cfg
