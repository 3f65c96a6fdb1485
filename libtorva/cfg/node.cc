/*
 * Builds, copies, navigates and merges the node trees behind a configuration. FromValue turns a
 * generic value into nodes, splitting map keys with SplitPath and placing each child through
 * InsertPath, which creates the containers in between. MergeNodes and InsertPath call on each
 * other's rules: containers of the same kind are combined, anything else is replaced. Parent links
 * and field names must be refreshed whenever a child is attached or an array changes, through
 * PutField, Renumber or Adopt, because RootOf, PathOf and error messages are derived from them.
 */
#include "libtorva/cfg/node.h"

#include <algorithm>
#include <charconv>

#include "libtorva/cfg/varexp.h"

namespace torva::cfg::detail {

NodePtr NewNode(Kind kind, std::string source) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->source = std::move(source);
  return n;
}

NodePtr NewText(std::string text, std::string source) {
  NodePtr n = NewNode(Kind::kString, std::move(source));
  n->s = std::move(text);
  // A parse failure is stored in the node instead of being returned, so a tree with a malformed
  // reference can still be built. HasRefs then reports true for either outcome.
  if (n->s.find("${") != std::string::npos) {
    platform::Result<std::shared_ptr<const Expr>> e = ParseExpr(n->s);
    if (e.ok()) {
      n->expr = *e;
    } else {
      n->expr_error = e.status().message();
    }
  }
  return n;
}

platform::Result<NodePtr> FromValue(const Value& v, const Options& opts, bool parse_refs) {
  NodePtr n;
  switch (v.type()) {
    case Value::Type::kNull:
      return NewNode(Kind::kNull, opts.source);
    case Value::Type::kBool:
      n = NewNode(Kind::kBool, opts.source);
      n->b = v.as_bool();
      return n;
    case Value::Type::kInt:
      n = NewNode(Kind::kInt, opts.source);
      n->i = v.as_int();
      return n;
    case Value::Type::kUint:
      n = NewNode(Kind::kUint, opts.source);
      n->u = v.as_uint();
      return n;
    case Value::Type::kFloat:
      n = NewNode(Kind::kFloat, opts.source);
      n->f = v.as_float();
      return n;
    case Value::Type::kString:
      if (!parse_refs) {
        n = NewNode(Kind::kString, opts.source);
        n->s = v.as_string();
        return n;
      }
      return NewText(v.as_string(), opts.source);
    case Value::Type::kList: {
      n = NewNode(Kind::kArray, opts.source);
      for (const Value& e : v.as_list()) {
        SKARVEL_ASSIGN_OR_RETURN(NodePtr child, FromValue(e, opts, parse_refs));
        n->items.push_back(std::move(child));
      }
      Renumber(n);
      return n;
    }
    case Value::Type::kMap: {
      n = NewNode(Kind::kDict, opts.source);
      for (const auto& [key, e] : v.as_map()) {
        SKARVEL_ASSIGN_OR_RETURN(NodePtr child, FromValue(e, opts, parse_refs));
        // Merging lets split keys share a parent: with "." as separator, a.b: 1 and a.c: 2 end up
        // as one dictionary a holding b and c.
        SKARVEL_RETURN_IF_ERROR(InsertPath(n, SplitPath(key, opts), std::move(child), true, opts));
      }
      return n;
    }
  }
  return NewNode(Kind::kNull, opts.source);
}

// Recurses through the children and points each copy back at its new parent. The top copy has no
// parent but keeps the source's field name, so the caller has to attach it with PutField, Renumber
// or Adopt. The parsed expression is shared, which works because it is const.
NodePtr CloneNode(const Node& src) {
  auto n = std::make_shared<Node>();
  n->kind = src.kind;
  n->placeholder = src.placeholder;
  n->b = src.b;
  n->i = src.i;
  n->u = src.u;
  n->f = src.f;
  n->s = src.s;
  n->expr = src.expr;
  n->expr_error = src.expr_error;
  n->field = src.field;
  n->source = src.source;
  n->fields.reserve(src.fields.size());
  for (const auto& [key, child] : src.fields) {
    NodePtr c = CloneNode(*child);
    c->parent = n;
    n->fields.emplace_back(key, std::move(c));
  }
  n->items.reserve(src.items.size());
  for (const NodePtr& child : src.items) {
    NodePtr c = CloneNode(*child);
    c->parent = n;
    n->items.push_back(std::move(c));
  }
  return n;
}

namespace {

auto FieldLess = [](const std::pair<std::string, NodePtr>& a, std::string_view key) {
  return a.first < key;
};

}  // namespace

NodePtr FindField(const Node& dict, std::string_view key) {
  // The binary search relies on the fields being sorted by key, an order that PutField maintains.
  auto it = std::lower_bound(dict.fields.begin(), dict.fields.end(), key, FieldLess);
  if (it != dict.fields.end() && it->first == key) return it->second;
  return nullptr;
}

void PutField(const NodePtr& dict, std::string key, NodePtr value) {
  value->parent = dict;
  // The name is copied here because key may be moved into the fields vector below.
  value->field = key;
  auto it = std::lower_bound(dict->fields.begin(), dict->fields.end(), key, FieldLess);
  if (it != dict->fields.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting at the lower bound keeps the order that the binary searches need; appending at the
    // end would break lookups.
    dict->fields.emplace(it, std::move(key), std::move(value));
  }
}

bool EraseField(Node& dict, std::string_view key) {
  auto it = std::lower_bound(dict.fields.begin(), dict.fields.end(), key, FieldLess);
  if (it == dict.fields.end() || it->first != key) return false;
  dict.fields.erase(it);
  return true;
}

void Renumber(const NodePtr& array) {
  for (size_t i = 0; i < array->items.size(); ++i) {
    array->items[i]->parent = array;
    array->items[i]->field = std::to_string(i);
  }
}

void Adopt(const NodePtr& parent, const NodePtr& child, std::string field) {
  child->parent = parent;
  child->field = std::move(field);
}

// Climbs until no parent can be locked, so a node whose parent has already been destroyed counts
// as a root.
NodePtr RootOf(const NodePtr& n) {
  NodePtr cur = n;
  while (true) {
    NodePtr p = cur->parent.lock();
    if (!p) return cur;
    cur = std::move(p);
  }
}

std::string JoinPath(std::string_view base, std::string_view field) {
  if (base.empty()) return std::string(field);
  if (field.empty()) return std::string(base);
  std::string out(base);
  out += '.';
  out += field;
  return out;
}

// Collects field names from the node upwards, then joins them in reverse: element 0 of array hosts
// under the root gives "hosts.0". The root contributes nothing, so its own path is empty. The
// joint is a dot whatever path_sep is.
std::string PathOf(const Node& n) {
  std::vector<std::string> parts;
  const Node* cur = &n;
  std::shared_ptr<const Node> hold;  // the parent being visited stays alive while visited
  while (true) {
    std::shared_ptr<const Node> p = cur->parent.lock();
    if (!p) break;
    parts.push_back(cur->field);
    hold = std::move(p);
    cur = hold.get();
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

// Returns at least one part, and empty parts are kept: with "." as separator, "a..b" gives a, an
// empty part and b, and an empty path gives one empty part.
std::vector<std::string> SplitPath(std::string_view path, const Options& opts) {
  std::vector<std::string> out;
  if (opts.path_sep.empty()) {
    out.emplace_back(path);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = path.find(opts.path_sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      break;
    }
    out.emplace_back(path.substr(start, pos - start));
    start = pos + opts.path_sep.size();
  }
  return out;
}

bool ParseIndex(std::string_view s, size_t* out) {
  // Nine digits cap the index at 999999999, which fits a 32-bit size_t. Padding still allocates a
  // node for each gap, so a large index is costly.
  if (s.empty() || s.size() > 9) return false;
  size_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12" and "007" are indexes, while "1a" and "-1" are not and
  // serve as field names.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kDict:
      return "object";
    case Kind::kArray:
      return "array";
  }
  return "null";
}

// A text is returned as stored, with its references unexpanded; resolve the node first when the
// expanded value is needed.
Value ScalarOf(const Node& n) {
  switch (n.kind) {
    case Kind::kBool:
      return Value(n.b);
    case Kind::kInt:
      return Value(n.i);
    case Kind::kUint:
      return Value(n.u);
    case Kind::kFloat:
      return Value(n.f);
    case Kind::kString:
      return Value(n.s);
    default:
      return Value();
  }
}

platform::Status ErrorAt(std::string_view reason, std::string_view path, std::string_view source,
                         platform::Code code) {
  return platform::Status(code, RenderError(reason, path, source));
}

platform::Status MissingField(std::string_view path, std::string_view source) {
  // The separate code lets callers tell an absent field from an invalid one, which ErrorAt reports
  // by default.
  return ErrorAt("missing field", path, source, platform::Code::kNotFound);
}

namespace {

void MergeArrays(const NodePtr& to, const Node& from, const Options& opts);

// Merges one value of `from` into the slot `slot` of `to`'s container.
platform::Status MergeInto(NodePtr& slot, const Node& from, const Options& opts) {
  // Only two dictionaries or two arrays are combined. Any other pairing replaces the slot with a
  // copy, so an explicit null overwrites a whole dictionary.
  bool same_container = slot->IsContainer() && slot->kind == from.kind;
  if (same_container) return MergeNodes(slot, from, opts);
  slot = CloneNode(from);
  return platform::Status::OK();
}

void MergeArrays(const NodePtr& to, const Node& from, const Options& opts) {
  switch (opts.array_merge) {
    case ArrayMerge::kReplace:
      to->items.clear();
      for (const NodePtr& e : from.items) to->items.push_back(CloneNode(*e));
      break;
    case ArrayMerge::kAppend:
      for (const NodePtr& e : from.items) to->items.push_back(CloneNode(*e));
      break;
    // The new elements go first in their own order: merging [3, 4] into [1, 2] gives [3, 4, 1, 2].
    case ArrayMerge::kPrepend: {
      std::vector<NodePtr> items;
      for (const NodePtr& e : from.items) items.push_back(CloneNode(*e));
      for (NodePtr& e : to->items) items.push_back(std::move(e));
      to->items = std::move(items);
      break;
    }
    case ArrayMerge::kMergeByIndex:
      for (size_t i = 0; i < from.items.size(); ++i) {
        const Node& e = *from.items[i];
        // MergeInto's status can be dropped because it recurses only for containers of equal kind,
        // and those merges do not fail.
        if (i < to->items.size()) {
          if (e.placeholder) continue;
          (void)MergeInto(to->items[i], e, opts);
        } else {
          NodePtr c = CloneNode(e);
          // Past the end a pad becomes an ordinary null. Merging [pad, pad, 5] into [1] keeps the
          // 1, then adds null and 5, giving [1, null, 5].
          c->placeholder = false;
          to->items.push_back(std::move(c));
        }
      }
      break;
  }
  // Copies arrive without a parent and prepending shifts the old elements, so indexes and parent
  // links are rebuilt for the whole array.
  Renumber(to);
}

}  // namespace

platform::Status MergeNodes(const NodePtr& to, const Node& from, const Options& opts) {
  if (to->kind == Kind::kDict && from.kind == Kind::kDict) {
    for (const auto& [key, child] : from.fields) {
      if (child->placeholder) continue;
      NodePtr existing = FindField(*to, key);
      if (!existing) {
        PutField(to, key, CloneNode(*child));
        continue;
      }
      NodePtr slot = existing;
      SKARVEL_RETURN_IF_ERROR(MergeInto(slot, *child, opts));
      // A changed pointer means MergeInto replaced the value with a detached copy, which PutField
      // must store and link. A container merged in place keeps its pointer and needs nothing.
      if (slot != existing) PutField(to, key, std::move(slot));
    }
    return platform::Status::OK();
  }
  if (to->kind == Kind::kArray && from.kind == Kind::kArray) {
    MergeArrays(to, from, opts);
    return platform::Status::OK();
  }
  // Reached only when the two top nodes differ in kind or are not containers, since nested
  // mismatches are settled by replacement in MergeInto. The target is unchanged in that case.
  return ErrorAt("type mismatch", PathOf(*to), from.source);
}

namespace {

// The container to continue a path into, creating it when absent or not a container.
NodePtr ChildContainer(const NodePtr& cur, const std::string& part, bool next_is_index,
                       const Options& opts) {
  Kind want = next_is_index ? Kind::kArray : Kind::kDict;
  if (cur->kind == Kind::kDict) {
    NodePtr child = FindField(*cur, part);
    // An existing container is kept whatever its kind, so next_is_index matters only for new ones.
    // With a already a dictionary, the path a.0 sets a field named "0" instead of creating an
    // array.
    if (child && child->IsContainer()) return child;
    NodePtr fresh = NewNode(want, opts.source);
    PutField(cur, part, fresh);
    return fresh;
  }
  size_t idx = 0;
  // InsertPath has already checked that this part is a valid index, so the result needs no test
  // here.
  ParseIndex(part, &idx);
  while (cur->items.size() <= idx) {
    NodePtr pad = NewNode(Kind::kNull, opts.source);
    pad->placeholder = true;
    cur->items.push_back(pad);
  }
  NodePtr& slot = cur->items[idx];
  if (!slot->IsContainer()) slot = NewNode(want, opts.source);
  // Links the pads and the new container to the array. The slot reference stays valid because
  // Renumber does not resize items.
  Renumber(cur);
  return slot;
}

}  // namespace

platform::Status InsertPath(const NodePtr& root, const std::vector<std::string>& path,
                            NodePtr value, bool merge, const Options& opts) {
  // Walks one part per turn, with cur as the container that the part is looked up in. On an empty
  // dictionary, the path a.2 creates array a, pads positions 0 and 1, and stores the value at
  // position 2.
  NodePtr cur = root;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& part = path[i];
    size_t idx = 0;
    if (cur->kind == Kind::kArray && !ParseIndex(part, &idx)) {
      // Only an array that existed before the call can fail here, as a new one is created just
      // when the next part is an index. Nothing has been changed yet, so the tree stays as it was.
      return ErrorAt("type mismatch", JoinPath(PathOf(*cur), part), opts.source);
    }
    if (i + 1 < path.size()) {
      size_t unused = 0;
      cur = ChildContainer(cur, part, ParseIndex(path[i + 1], &unused), opts);
      continue;
    }
    if (cur->kind == Kind::kDict) {
      NodePtr existing = FindField(*cur, part);
      if (merge && existing && existing->IsContainer() && existing->kind == value->kind) {
        return MergeNodes(existing, *value, opts);
      }
      PutField(cur, part, std::move(value));
      return platform::Status::OK();
    }
    // Pads up to and including idx, so the slot taken below exists; its own pad is then
    // overwritten by the value.
    while (cur->items.size() <= idx) {
      NodePtr pad = NewNode(Kind::kNull, opts.source);
      pad->placeholder = true;
      cur->items.push_back(pad);
    }
    NodePtr& slot = cur->items[idx];
    if (merge && slot->IsContainer() && slot->kind == value->kind) {
      return MergeNodes(slot, *value, opts);
    }
    slot = std::move(value);
    Renumber(cur);
    return platform::Status::OK();
  }
  // An empty path: the value itself merges into the root.
  return MergeNodes(root, *value, opts);
}

}  // namespace torva::cfg::detail
