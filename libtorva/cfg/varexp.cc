/*
 * Parses texts with "${...}" into an Expr and resolves the nodes that hold them. ResolveNode and
 * LookupPath start with a fresh State and go through ResolveIn, which evaluates a dynamic node by
 * looking up its names; those lookups come back to ResolveIn for the start node and for each path
 * step. The stack of active nodes in State, shared along that recursion, is what stops cycles.
 * Results are returned and not stored in the dynamic node, so a later read resolves again.
 */
#include "libtorva/cfg/varexp.h"

#include <algorithm>

#include "libtorva/cfg/node.h"

namespace torva::cfg::detail {
namespace {

constexpr size_t kMaxResolutionDepth = 64;  // nested resolutions before a chain counts as cyclic

// Recursive descent over one text, with pos_ shared by both parse methods. "a${b:c}" gives the
// literal "a" and a reference with name "b", op kDefault and argument "c".
class ExprParser {
 public:
  explicit ExprParser(std::string_view s) : s_(s) {}

  // Chooses which unescaped characters end a sequence: none for kEnd, ':' or '}' for kName, '}'
  // alone for kArg. A second colon is therefore plain text: "${a:b:c}" has the argument "b:c".
  enum class Stop { kEnd, kName, kArg };

  platform::Status ParseSeq(Expr* out, Stop stop) {
    std::string lit;
    // An empty run adds no piece, so a text that is one reference and nothing else has exactly one
    // piece. Evaluate relies on that.
    auto flush = [&] {
      if (!lit.empty()) out->pieces.push_back(Piece{std::move(lit), nullptr});
      // A moved-from string has an unspecified value, so it is cleared before it collects again.
      lit.clear();
    };
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '$' && pos_ + 1 < s_.size()) {
        char n = s_[pos_ + 1];
        // Escapes are handled before the stop test, so "$}" puts a brace into a name or argument
        // without closing the reference.
        if (n == '$' || n == '}') {
          lit += n;
          pos_ += 2;
          continue;
        }
        if (n == '{') {
          flush();
          pos_ += 2;
          auto ref = std::make_shared<Ref>();
          SKARVEL_RETURN_IF_ERROR(ParseRef(ref.get()));
          out->pieces.push_back(Piece{"", std::move(ref)});
          continue;
        }
      }
      // The stop character is left unread, because ParseRef looks at it to tell an operator from
      // the closing brace.
      if (stop != Stop::kEnd && c == '}') break;
      if (stop == Stop::kName && c == ':') break;
      lit += c;
      ++pos_;
    }
    flush();
    return platform::Status::OK();
  }

 private:
  platform::Status ParseRef(Ref* ref) {
    SKARVEL_RETURN_IF_ERROR(ParseSeq(&ref->name, Stop::kName));
    if (pos_ < s_.size() && s_[pos_] == ':') {
      ++pos_;
      ref->op = RefOp::kDefault;
      if (pos_ < s_.size() && s_[pos_] == '+') {
        ref->op = RefOp::kAlternative;
        ++pos_;
      } else if (pos_ < s_.size() && s_[pos_] == '?') {
        ref->op = RefOp::kError;
        ++pos_;
      }
      SKARVEL_RETURN_IF_ERROR(ParseSeq(&ref->arg, Stop::kArg));
    }
    if (pos_ >= s_.size() || s_[pos_] != '}')
      return platform::Status::Invalid("unterminated brace");
    ++pos_;
    return platform::Status::OK();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// A name found by a lookup: a tree node (resolved) or a resolver's text.
struct Found {
  NodePtr node;
  std::optional<Resolved> text;
};

struct State {
  const Options* opts;
  std::vector<const Node*> active;  // dynamic values being resolved, innermost last
  std::string name;                 // the reference name being looked up
};

platform::Result<NodePtr> ResolveIn(const NodePtr& n, State& st);

// Cycles are recognised by the start of the message, so the wording in ResolveIn must change
// together with this prefix.
bool IsCyclic(const platform::Status& s) {
  return s.message().rfind("cyclic reference detected", 0) == 0;
}

// Resolves the start and each step before going down, so a path can pass through a reference: with
// "d: ${c}" and c a list, the path d, 0 reaches c's first item. A null node with an OK status
// means missing, which includes an index out of range; a failed status means that resolving went
// wrong.
platform::Result<NodePtr> LookupIn(const NodePtr& start, const std::vector<std::string>& path,
                                   State& st) {
  SKARVEL_ASSIGN_OR_RETURN(NodePtr cur, ResolveIn(start, st));
  for (const std::string& part : path) {
    NodePtr next;
    if (cur->kind == Kind::kDict) {
      next = FindField(*cur, part);
    } else if (cur->kind == Kind::kArray) {
      size_t idx = 0;
      if (ParseIndex(part, &idx) && idx < cur->items.size()) next = cur->items[idx];
    }
    if (!next) return NodePtr();
    SKARVEL_ASSIGN_OR_RETURN(cur, ResolveIn(next, st));
  }
  return cur;
}

// Nodes built from resolved text are literal: their texts are never expanded again.
platform::Result<NodePtr> PlaceLike(const Value& v, const Node& like, const State& st) {
  Options o = *st.opts;
  o.source = like.source;
  o.var_exp = false;
  SKARVEL_ASSIGN_OR_RETURN(NodePtr n, FromValue(v, o, /*parse_refs=*/false));
  // The new node takes the position of the dynamic one but is not entered among the parent's
  // children here.
  n->parent = like.parent;
  n->field = like.field;
  return n;
}

// Searches the tree of n, then the env configs from last to first, then the resolvers from last to
// first; the first hit wins. A cycle or a resolver error ends the search at once. An OK result
// holds a value, so callers may dereference it.
platform::Result<std::optional<Found>> LookupName(const std::string& name, const NodePtr& n,
                                                  State& st) {
  std::vector<std::string> path = SplitPath(name, *st.opts);
  st.name = name;
  platform::Result<NodePtr> r = LookupIn(RootOf(n), path, st);
  if (r.ok() && *r) return std::optional<Found>(Found{*r, std::nullopt});
  if (!r.ok() && IsCyclic(r.status())) return r.status();
  // The tree's own failure is kept for the end; later failures in env configs, other than cycles,
  // do not replace it.
  platform::Status first = r.ok() ? MissingField(name, n->source) : r.status();
  for (auto it = st.opts->env.rbegin(); it != st.opts->env.rend(); ++it) {
    if (!*it || (*it)->IsNil()) continue;
    // References met during the previous search may have overwritten the name, and the cycle
    // message prints it.
    st.name = name;
    platform::Result<NodePtr> e = LookupIn((*it)->node(), path, st);
    if (e.ok() && *e) return std::optional<Found>(Found{*e, std::nullopt});
    if (!e.ok() && IsCyclic(e.status())) return e.status();
  }
  for (auto it = st.opts->resolvers.rbegin(); it != st.opts->resolvers.rend(); ++it) {
    if (!*it) continue;
    // Resolvers get the whole name, such as "a.b", where the trees get the split path.
    platform::Result<std::optional<Resolved>> got = (*it)(name);
    if (!got.ok()) return got.status();
    if (got->has_value()) return std::optional<Found>(Found{nullptr, std::move(**got)});
  }
  return first;
}

platform::Result<std::string> TextOf(const Found& f) {
  if (f.text) return f.text->text;
  // A list or map cannot be spliced into text; the error names the path of the found node, not
  // that of the reference.
  if (f.node->IsContainer()) return ErrorAt("type mismatch", PathOf(*f.node), f.node->source);
  return ScalarOf(*f.node).ToText();
}

platform::Result<std::string> EvalText(const Expr& e, const NodePtr& n, State& st);

platform::Result<std::string> EvalName(const Ref& ref, const NodePtr& n, State& st) {
  SKARVEL_ASSIGN_OR_RETURN(std::string name, EvalText(ref.name, n, st));
  if (name.empty()) return ErrorAt("empty path after expansion", PathOf(*n), n->source);
  return name;
}

platform::Result<std::string> EvalRefText(const Ref& ref, const NodePtr& n, State& st) {
  SKARVEL_ASSIGN_OR_RETURN(std::string name, EvalName(ref, n, st));
  platform::Result<std::optional<Found>> found = LookupName(name, n, st);
  // With an operator, a failed lookup counts as unset, a resolver error included. Cycles are still
  // reported, or a default would hide them.
  if (!found.ok() && (ref.op == RefOp::kNone || IsCyclic(found.status()))) return found.status();
  std::string text;
  bool resolved = found.ok() && found->has_value();
  if (resolved) {
    // The text is taken before the operator is applied, so a list or map fails even under ":+",
    // which does not use the text.
    SKARVEL_ASSIGN_OR_RETURN(text, TextOf(**found));
  }
  switch (ref.op) {
    case RefOp::kNone:
      return text;
    // Empty text counts as unset here and for kError, but kAlternative asks just whether the name
    // was found.
    case RefOp::kDefault:
      if (resolved && !text.empty()) return text;
      return EvalText(ref.arg, n, st);
    case RefOp::kAlternative:
      if (resolved) return EvalText(ref.arg, n, st);
      return std::string();
    case RefOp::kError: {
      if (resolved && !text.empty()) return text;
      SKARVEL_ASSIGN_OR_RETURN(std::string message, EvalText(ref.arg, n, st));
      return platform::Status::Invalid(message);
    }
  }
  return text;
}

platform::Result<std::string> EvalText(const Expr& e, const NodePtr& n, State& st) {
  std::string out;
  for (const Piece& p : e.pieces) {
    if (!p.ref) {
      out += p.text;
      continue;
    }
    SKARVEL_ASSIGN_OR_RETURN(std::string part, EvalRefText(*p.ref, n, st));
    out += part;
  }
  return out;
}

// A lone reference without operator keeps its target's type, so "${c}" can yield a list. Anything
// else is joined as text and parsed again: "${x:a,b}" with x unset gives a list of two.
platform::Result<NodePtr> Evaluate(const NodePtr& n, State& st) {
  const Expr& e = *n->expr;
  if (e.pieces.size() == 1 && e.pieces[0].ref && e.pieces[0].ref->op == RefOp::kNone) {
    SKARVEL_ASSIGN_OR_RETURN(std::string name, EvalName(*e.pieces[0].ref, n, st));
    SKARVEL_ASSIGN_OR_RETURN(std::optional<Found> found, LookupName(name, n, st));
    // This is the target node itself, not a copy, so it keeps its own parent and source.
    if (found->node) return found->node;
    Value v(found->text->text);
    if (found->text->mode.parse) {
      platform::Result<Value> parsed = ParseValue(found->text->text, found->text->mode);
      if (!parsed.ok()) return ErrorAt(parsed.status().message(), PathOf(*n), n->source);
      v = std::move(*parsed);
    }
    return PlaceLike(v, *n, st);
  }
  SKARVEL_ASSIGN_OR_RETURN(std::string text, EvalText(e, n, st));
  platform::Result<Value> parsed = ParseValue(text, ParseMode::All());
  if (!parsed.ok()) {
    return ErrorAt(parsed.status().message() + " parsing splice", PathOf(*n), n->source);
  }
  return PlaceLike(*parsed, *n, st);
}

platform::Result<NodePtr> ResolveIn(const NodePtr& n, State& st) {
  if (!st.opts->var_exp || !n->HasRefs()) return n;
  // A text that did not parse as an expression is reported when it is read, not when the tree is
  // built.
  if (!n->expr) return ErrorAt(n->expr_error, PathOf(*n), n->source);
  // With "v: ${a}" and "a: ${v}", reading v stacks v, then a, and then meets v again. A chain that
  // would nest a 65th resolution gets the same error even if no node repeats.
  if (std::find(st.active.begin(), st.active.end(), n.get()) != st.active.end() ||
      st.active.size() >= kMaxResolutionDepth) {
    return ErrorAt("cyclic reference detected for key: '" + st.name + "'", PathOf(*n), n->source);
  }
  st.active.push_back(n.get());
  platform::Result<NodePtr> r = Evaluate(n, st);
  // Popped on success and failure alike, so "${a}${a}" may use the same node twice in a row
  // without looking cyclic.
  st.active.pop_back();
  return r;
}

}  // namespace

platform::Result<std::shared_ptr<const Expr>> ParseExpr(std::string_view text) {
  auto e = std::make_shared<Expr>();
  ExprParser p(text);
  SKARVEL_RETURN_IF_ERROR(p.ParseSeq(e.get(), ExprParser::Stop::kEnd));
  return std::shared_ptr<const Expr>(std::move(e));
}

platform::Result<NodePtr> ResolveNode(const NodePtr& n, const Options& opts) {
  State st{&opts, {}, {}};
  return ResolveIn(n, st);
}

platform::Result<NodePtr> LookupPath(const NodePtr& start, const std::vector<std::string>& path,
                                     const Options& opts) {
  State st{&opts, {}, {}};
  return LookupIn(start, path, st);
}

}  // namespace torva::cfg::detail
