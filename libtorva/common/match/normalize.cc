/*
 * Rewrites a pattern's syntax tree until a whole round of passes reports no change. Nodes may be
 * shared between parents, so no pass edits one in place: each returns the pointer it was given
 * when nothing changed, or a new node over reused children. Simplify opens every round because
 * ConcatRepetitions and FlattenRepetitions leave counted repetitions behind for it to expand. The
 * passes that drop or merge nodes report through one `changed` flag; Simplify does not, since its
 * work alone gives no reason for another round.
 */
#include "libtorva/common/match/normalize.h"

#include <functional>
#include <unordered_map>
#include <utility>

namespace torva::common::match {
namespace {

using syntax::IsRepetitionConcat;
using syntax::Node;
using syntax::NodePtr;
using syntax::Op;

// Rebuilds a tree bottom-up through `fn`, which sees a node whose subs are already rewritten. Nodes
// reached more than once (the shared element of a repetition concatenation) are rewritten once, so
// sharing survives.
class Rewriter {
 public:
  using Fn = std::function<NodePtr(const NodePtr&)>;
  explicit Rewriter(Fn fn) : fn_(std::move(fn)) {}

  NodePtr Run(const NodePtr& n) {
    // Keys are raw pointers into the input tree, which the caller's root keeps alive during the
    // run. A Rewriter therefore serves one tree and is then discarded.
    auto it = memo_.find(n.get());
    if (it != memo_.end()) return it->second;
    NodePtr cur = n;
    if (!n->subs.empty()) {
      std::vector<NodePtr> subs;
      subs.reserve(n->subs.size());
      bool changed = false;
      for (const auto& s : n->subs) {
        subs.push_back(Run(s));
        // Compares pointers, not contents, so `fn_` must hand back its argument when it has
        // nothing to do; otherwise every ancestor would be copied.
        changed |= subs.back() != s;
      }
      if (changed) {
        auto copy = std::make_shared<Node>(*n);
        copy->subs = std::move(subs);
        cur = std::move(copy);
      }
    }
    NodePtr out = fn_(cur);
    memo_.emplace(n.get(), out);
    return out;
  }

 private:
  Fn fn_;
  std::unordered_map<const Node*, NodePtr> memo_;
};

NodePtr Repetition(Op op, uint8_t flags, NodePtr sub) {
  return Node::Make(op, flags, {std::move(sub)});
}

// Expands one kRepeat whose operand is already free of them. x{2,} becomes x x+, x{3} becomes x x
// x, and x{2,4} becomes x x (x x?)?. Copying the pointer rather than the node is what lets
// IsRepetitionConcat recognize x{3} later.
NodePtr SimplifyRepeat(const NodePtr& n) {
  if (n->op != Op::kRepeat) return n;
  const NodePtr& x = n->subs[0];
  const uint8_t flags = n->flags;
  const uint8_t concat_flags = flags & syntax::kFoldCase;
  if (n->max == -1) {
    if (n->min == 0) return Repetition(Op::kStar, flags, x);
    if (n->min == 1) return Repetition(Op::kPlus, flags, x);
    std::vector<NodePtr> subs(n->min - 1, x);
    subs.push_back(Repetition(Op::kPlus, flags, x));
    return Node::Make(Op::kConcat, concat_flags, std::move(subs));
  }
  if (n->min == 0 && n->max == 0) return Node::Make(Op::kEmptyMatch, concat_flags);
  if (n->min == 1 && n->max == 1) return x;
  std::vector<NodePtr> subs(n->min, x);
  if (n->max > n->min) {
    // (x(x(x)?)?)? for the optional part.
    NodePtr suffix = Repetition(Op::kQuest, flags, x);
    for (int i = n->min + 1; i < n->max; ++i) {
      suffix = Repetition(Op::kQuest, flags, Node::Make(Op::kConcat, concat_flags, {x, suffix}));
    }
    subs.push_back(std::move(suffix));
  }
  // With min 0 the optional part stands alone: x{0,3} yields (x(x x?)?)? without a surrounding
  // concatenation.
  if (subs.size() == 1) return subs[0];
  return Node::Make(Op::kConcat, concat_flags, std::move(subs));
}

bool IsDotStar(const Node& n) { return n.op == Op::kStar && n.subs[0]->op == Op::kAnyCharNotNL; }

NodePtr WithSubs(const NodePtr& n, std::vector<NodePtr> subs) {
  auto copy = std::make_shared<Node>(*n);
  copy->subs = std::move(subs);
  return copy;
}

NodePtr Uncapture(const NodePtr& n, bool* changed) {
  return Rewriter([changed](const NodePtr& x) {
           if (x->op != Op::kCapture) return x;
           *changed = true;
           return x->subs[0];
         })
      .Run(n);
}

// An unanchored search finds `.*foo` exactly where it finds `foo`. For `^.*foo` only the anchor
// goes in this call; the `.*` is then in front and falls in the next round. Trimming may leave an
// empty or one-element concatenation, which Unconcat cleans up afterwards.
NodePtr TrimLeft(const NodePtr& n, bool* changed) {
  if (n->op != Op::kConcat || n->subs.empty()) return n;
  const auto& s = n->subs;
  if (IsDotStar(*s[0])) {
    *changed = true;
    return WithSubs(n, {s.begin() + 1, s.end()});
  }
  if (s.size() >= 2 && s[0]->op == Op::kBeginText && IsDotStar(*s[1])) {
    *changed = true;
    return WithSubs(n, {s.begin() + 1, s.end()});
  }
  return n;
}

NodePtr TrimRight(const NodePtr& n, bool* changed) {
  if (n->op != Op::kConcat || n->subs.empty()) return n;
  const auto& s = n->subs;
  if (IsDotStar(*s.back())) {
    *changed = true;
    return WithSubs(n, {s.begin(), s.end() - 1});
  }
  if (s.size() >= 2 && s.back()->op == Op::kEndText && IsDotStar(*s[s.size() - 2])) {
    *changed = true;
    return WithSubs(n, {s.begin(), s.end() - 1});
  }
  return n;
}

NodePtr Unconcat(const NodePtr& n, bool* changed) {
  return Rewriter([changed](const NodePtr& x) -> NodePtr {
           if (x->op == Op::kConcat && x->subs.empty()) {
             *changed = true;
             return Node::Make(Op::kEmptyMatch, x->flags);
           }
           if (x->op == Op::kConcat && x->subs.size() == 1) {
             *changed = true;
             return x->subs[0];
           }
           if (x->op == Op::kRepeat && x->min == 1 && x->max == 1) {
             *changed = true;
             return x->subs[0];
           }
           return x;
         })
      .Run(n);
}

// Merges neighbouring equal elements, pair by pair, in nested concatenations too. Four equal
// elements d d d d become d{2} d{2}, then a pair of equal pairs, which FlattenRepetitions turns
// into d{4}. A concatenation that already is a repetition is left alone: folding it back into a
// kRepeat would undo Simplify and the rounds would never settle.
NodePtr ConcatRepetitions(const NodePtr& n, bool* changed) {
  if (n->op != Op::kConcat || IsRepetitionConcat(*n)) return n;
  std::vector<NodePtr> elems;
  elems.reserve(n->subs.size());
  for (const auto& s : n->subs) elems.push_back(ConcatRepetitions(s, changed));
  bool merged = false;
  std::vector<NodePtr> out;
  size_t i = 0;
  for (; i + 1 < elems.size(); ++i) {
    const NodePtr& a = elems[i];
    const NodePtr& b = elems[i + 1];
    if (a->op == Op::kRepeat && syntax::Equal(*a->subs[0], *b)) {
      auto r = std::make_shared<Node>(*a);
      r->min += 1;
      if (r->max != -1) r->max += 1;
      out.push_back(std::move(r));
    } else if (IsRepetitionConcat(*a) && syntax::Equal(*a->subs[0], *b)) {
      auto r = std::make_shared<Node>(*a);
      r->subs.push_back(a->subs[0]);
      out.push_back(std::move(r));
    } else if (syntax::Equal(*a, *b)) {
      auto r = std::make_shared<Node>();
      r->op = Op::kRepeat;
      r->flags = n->flags & syntax::kFoldCase;
      r->min = r->max = 2;
      r->subs.push_back(a);
      out.push_back(std::move(r));
    } else {
      out.push_back(a);
      continue;
    }
    merged = true;
    ++i;  // element i+1 was consumed by the merge
  }
  // The last element has no right neighbour; it is copied here unless the final merge consumed it.
  if (i < elems.size()) out.push_back(elems[i]);
  bool elems_changed = false;
  for (size_t k = 0; k < elems.size(); ++k) elems_changed |= elems[k] != n->subs[k];
  if (!merged && !elems_changed) return n;
  *changed |= merged;
  return WithSubs(n, std::move(out));
}

// Multiplies out a repetition directly inside a repetition: three references to a node holding two
// references to x become x{6}, which the next Simplify expands into one flat concatenation.
NodePtr FlattenRepetitions(const NodePtr& n, bool* changed) {
  if (n->op != Op::kConcat) return n;
  if (IsRepetitionConcat(*n)) {
    const NodePtr& inner = n->subs[0];
    if (IsRepetitionConcat(*inner)) {
      auto r = std::make_shared<Node>();
      r->op = Op::kRepeat;
      r->flags = n->flags | inner->flags;
      r->min = r->max = static_cast<int>(n->subs.size() * inner->subs.size());
      r->subs.push_back(inner->subs[0]);
      *changed = true;
      return r;
    }
    NodePtr shared = FlattenRepetitions(inner, changed);
    if (shared == inner) return n;
    // Every slot must get the same pointer, or the result would stop counting as a repetition.
    return WithSubs(n, std::vector<NodePtr>(n->subs.size(), shared));
  }
  std::vector<NodePtr> subs;
  bool any = false;
  for (const auto& s : n->subs) {
    subs.push_back(FlattenRepetitions(s, changed));
    any |= subs.back() != s;
  }
  return any ? WithSubs(n, std::move(subs)) : n;
}

}  // namespace

NodePtr Simplify(const NodePtr& n) { return Rewriter(SimplifyRepeat).Run(n); }

NodePtr Normalize(NodePtr n) {
  // Every pass shrinks the tree or turns counted repetitions into shared concatenations, so the
  // loop ends; the bound only guards against a mistake turning into a hang.
  for (int pass = 0; pass < 1000; ++pass) {
    // Leaving the loop on an unchanged round also means no kRepeat is left, as Simplify ran first
    // and nothing after it created one.
    bool changed = false;
    n = Simplify(n);
    n = Uncapture(n, &changed);
    n = TrimLeft(n, &changed);
    n = TrimRight(n, &changed);
    n = Unconcat(n, &changed);
    n = ConcatRepetitions(n, &changed);
    n = FlattenRepetitions(n, &changed);
    if (!changed) break;
  }
  return n;
}

}  // namespace torva::common::match
