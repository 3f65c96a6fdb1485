/*
 * Parses regular-expression text into a tree of Nodes, and compares and prints such trees. Parser
 * is a recursive descent over one cursor: alternation calls concatenation, which reads an atom,
 * applies its quantifier and comes back to alternation through groups. The flags in force travel
 * beside the cursor as a State, and each node stores the ones that affect it. Errors return at
 * once as a Status, leaving the cursor wherever it stopped. Printing spells out flags and grouping
 * for each node, so a printed subtree means the same wherever it is placed.
 */
#include "libtorva/common/match/syntax.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace torva::common::match::syntax {
namespace {

using platform::Result;
using platform::Status;
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

constexpr char32_t kMaxRune = 0x10FFFF;

Status Unsupported(std::string_view what) {
  return Status::Unsupported(std::string("unsupported pattern syntax: ") + std::string(what));
}

// Sorts the ranges and joins those that overlap or touch, so a-c with d-f becomes a-f. Complement
// relies on this form, and it gives classes written differently, such as [ab] and [a-b], equal
// range lists.
void Normalize(Ranges& r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  r = std::move(out);
}

// Walks the gaps between sorted ranges, `next` being the first rune not yet covered. For the
// digits 0x30-0x39 it yields 0-0x2F and 0x3A-0x10FFFF.
Ranges Complement(Ranges r) {
  Normalize(r);
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    // Skipping an empty gap also keeps `lo - 1` from wrapping when a range starts at 0.
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  // A last range ending at kMaxRune leaves `next` one past it, so no tail is added.
  if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
  return out;
}

// The ASCII classes of the Perl and POSIX forms.
bool NamedClass(std::string_view name, Ranges* out) {
  // Perl letters and POSIX names share one table, so callers have to tell the two apart. Note that
  // "s" leaves out the vertical tab, which "space" includes. An unknown name returns false and
  // leaves `out` untouched.
  struct Entry {
    std::string_view name;
    Ranges ranges;
  };
  static const std::vector<Entry> kClasses = {
      {"d", {{'0', '9'}}},
      {"s", {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}}},
      {"w", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const auto& e : kClasses) {
    if (e.name == name) {
      *out = e.ranges;
      return true;
    }
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  Result<NodePtr> Run() {
    uint8_t flags = 0;
    bool multi_line = false, dot_nl = false, ungreedy = false;
    State st{flags, multi_line, dot_nl, ungreedy};
    auto r = ParseAlternation(st);
    if (!r.ok()) return r;
    // ParseAlternation stops only at the end or at a ')' it did not open, so leftover input means
    // an unmatched parenthesis.
    if (pos_ != p_.size()) return Status::Invalid("unexpected )");
    return r;
  }

 private:
  // The flags in force at the cursor. Parse methods take it by reference because a bare setting
  // such as (?i) must change what the rest of the enclosing group sees; each group works on its
  // own copy, so the change ends with the group.
  struct State {
    uint8_t fold;  // kFoldCase or 0
    bool multi_line, dot_nl, ungreedy;
  };

  bool AtEnd() const { return pos_ >= p_.size(); }
  char Peek() const { return p_[pos_]; }

  // Decodes one UTF-8 character; the cursor must not be at the end, and it moves only on success.
  // The bytes E2 82 AC give 2, then 0x82, then 0x20AC.
  Result<char32_t> NextRune() {
    auto c = static_cast<unsigned char>(p_[pos_]);
    if (c < 0x80) {
      ++pos_;
      return static_cast<char32_t>(c);
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || c >= 0xF8 || pos_ + len > p_.size()) return Status::Invalid("invalid UTF-8");
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for lengths 2, 3 and 4.
    char32_t r = c & (0x7F >> len);
    for (int i = 1; i < len; ++i) {
      auto cc = static_cast<unsigned char>(p_[pos_ + i]);
      if ((cc & 0xC0) != 0x80) return Status::Invalid("invalid UTF-8");
      r = (r << 6) | (cc & 0x3F);
    }
    // Smallest rune that needs each length, indexed by length. It rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 required of two bytes.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[len] || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
      return Status::Invalid("invalid UTF-8");
    }
    pos_ += len;
    return r;
  }

  // All branches share one State, so a setting made in one branch holds in those after it: in
  // a(?i)b|c, both b and c ignore case. An empty branch, as in `a|`, becomes an empty match.
  Result<NodePtr> ParseAlternation(State& st) {
    std::vector<NodePtr> branches;
    while (true) {
      auto c = ParseConcat(st);
      if (!c.ok()) return c;
      branches.push_back(std::move(c).value());
      if (!AtEnd() && Peek() == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    if (branches.size() == 1) return branches[0];
    return Node::Make(Op::kAlternate, st.fold, std::move(branches));
  }

  static NodePtr Literal(char32_t r, uint8_t fold) {
    auto n = std::make_shared<Node>();
    n->op = Op::kLiteral;
    n->flags = fold;
    n->runes.push_back(r);
    return n;
  }

  static NodePtr Class(Ranges r, bool negated, uint8_t fold) {
    auto n = std::make_shared<Node>();
    n->op = Op::kCharClass;
    Normalize(r);
    n->ranges = std::move(r);
    n->negated = negated;
    n->flags = fold;
    return n;
  }

  // Adjacent literals with the same flags form one literal, as the parse tree of RE2 does.
  static std::vector<NodePtr> MergeLiterals(std::vector<NodePtr> items) {
    std::vector<NodePtr> out;
    for (auto& it : items) {
      // Quantified characters are repetition nodes by now and so end a run: ab*c stays three
      // items, while abc becomes one literal. Differing flags also keep literals apart, as in
      // a(?i)b.
      if (!out.empty() && it->op == Op::kLiteral && out.back()->op == Op::kLiteral &&
          out.back()->flags == it->flags) {
        auto merged = std::make_shared<Node>(*out.back());
        merged->runes += it->runes;
        out.back() = std::move(merged);
      } else {
        out.push_back(std::move(it));
      }
    }
    return out;
  }

  // Reads atoms up to '|', ')' or the end and leaves that character for the caller.
  Result<NodePtr> ParseConcat(State& st) {
    std::vector<NodePtr> items;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      NodePtr atom;
      char c = Peek();
      if (c == '*' || c == '+' || c == '?') return Unsupported("missing argument to repetition");
      if (c == '(') {
        auto g = ParseGroup(st);
        if (!g.ok()) return g;
        atom = std::move(g).value();
        // No atom was read, so a quantifier straight after a flag setting reaches the check above
        // and is refused.
        if (!atom) continue;  // a flag setting such as (?i)
      } else if (c == '[') {
        auto cl = ParseClass(st);
        if (!cl.ok()) return cl;
        atom = std::move(cl).value();
      } else if (c == '\\') {
        auto e = ParseEscape(st);
        if (!e.ok()) return e;
        atom = std::move(e).value();
      } else if (c == '^') {
        ++pos_;
        atom = Node::Make(st.multi_line ? Op::kBeginLine : Op::kBeginText);
      } else if (c == '$') {
        ++pos_;
        atom = Node::Make(st.multi_line ? Op::kEndLine : Op::kEndText);
      } else if (c == '.') {
        ++pos_;
        atom = Node::Make(st.dot_nl ? Op::kAnyChar : Op::kAnyCharNotNL);
      } else if (c == '{' && RepeatSpecAt(pos_, nullptr, nullptr, nullptr)) {
        return Unsupported("missing argument to repetition");
      } else {
        auto r = NextRune();
        if (!r.ok()) return r.status();
        atom = Literal(r.value(), st.fold);
      }
      // Runs before literals are merged, so in `ab*` the star covers only b. A group arrives as
      // one finished atom, and `(?:ab)*` repeats both characters.
      auto q = ParseQuantifier(st, std::move(atom));
      if (!q.ok()) return q;
      items.push_back(std::move(q).value());
    }
    items = MergeLiterals(std::move(items));
    if (items.empty()) return Node::Make(Op::kEmptyMatch, st.fold);
    if (items.size() == 1) return items[0];
    return Node::Make(Op::kConcat, st.fold, std::move(items));
  }

  // Whether a counted repetition {n}, {n,} or {n,m} starts at `at`; fills its parts.
  bool RepeatSpecAt(size_t at, int* min, int* max, size_t* end) const {
    size_t i = at + 1;
    auto number = [&](int* out) {
      size_t start = i;
      long v = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        // The cap stops long digit strings from overflowing, yet stays far above the limit of 1000
        // that ParseQuantifier enforces, so a capped count is still refused.
        v = std::min(v * 10 + (p_[i] - '0'), 100000L);
        ++i;
      }
      if (out) *out = static_cast<int>(v);
      return i > start;
    };
    int lo = 0, hi = 0;
    if (!number(&lo)) return false;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (i < p_.size() && p_[i] == '}') {
        hi = -1;
      } else if (!number(&hi)) {
        return false;
      }
    } else {
      hi = lo;
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    if (min) *min = lo;
    if (max) *max = hi;
    if (end) *end = i + 1;
    return true;
  }

  // Wraps the atom in a repetition node, or returns it as it is when no quantifier follows.
  // Malformed braces count as no quantifier and are read as text by the next atom.
  Result<NodePtr> ParseQuantifier(State& st, NodePtr atom) {
    if (AtEnd()) return atom;
    char c = Peek();
    Op op;
    int min = 0, max = 0;
    if (c == '*') {
      op = Op::kStar;
      ++pos_;
    } else if (c == '+') {
      op = Op::kPlus;
      ++pos_;
    } else if (c == '?') {
      op = Op::kQuest;
      ++pos_;
    } else if (c == '{') {
      size_t end = 0;
      if (!RepeatSpecAt(pos_, &min, &max, &end)) return atom;
      if (max != -1 && max < min) return Status::Invalid("bad repetition operator");
      if (min > 1000 || max > 1000) return Status::Invalid("bad repetition operator");
      op = Op::kRepeat;
      pos_ = end;
    } else {
      return atom;
    }
    // Under the U flag the meanings swap: `x*` is non-greedy and `x*?` greedy.
    bool non_greedy = st.ungreedy;
    if (!AtEnd() && Peek() == '?') {
      ++pos_;
      non_greedy = !non_greedy;
    }
    if (!AtEnd() && (Peek() == '*' || Peek() == '+' || Peek() == '?' ||
                     (Peek() == '{' && RepeatSpecAt(pos_, nullptr, nullptr, nullptr)))) {
      return Unsupported("repeated repetition operator");
    }
    // A quantifier binds to the last character of a literal only; the parser builds literals one
    // character at a time, so the atom here is always a single character.
    auto n = std::make_shared<Node>();
    n->op = op;
    n->flags = static_cast<uint8_t>(st.fold | (non_greedy ? kNonGreedy : 0));
    n->min = min;
    n->max = max;
    n->subs.push_back(std::move(atom));
    return NodePtr(std::move(n));
  }

  // Returns a null node for a bare flag setting.
  Result<NodePtr> ParseGroup(State& st) {
    ++pos_;  // '('
    bool capture = true;
    // A copy, so flags given in (?i:...) apply to the body only and leave the enclosing State as
    // it was.
    State inner = st;
    if (!AtEnd() && Peek() == '?') {
      ++pos_;
      if (!AtEnd() && Peek() == 'P') {
        ++pos_;
        if (AtEnd() || Peek() != '<') return Unsupported("group syntax");
        size_t close = p_.find('>', pos_);
        if (close == std::string_view::npos) return Status::Invalid("invalid named capture");
        // The capture's name is skipped and not stored; the group becomes an ordinary capture.
        pos_ = close + 1;
      } else {
        bool negate = false;
        // Reads flag letters up to ':' or ')'. Letters after a '-' are switched off: (?i-s:x)
        // turns case folding on and dot-matches-newline off for x.
        while (true) {
          if (AtEnd()) return Status::Invalid("missing )");
          char c = Peek();
          ++pos_;
          if (c == '-') {
            if (negate) return Status::Invalid("invalid flags");
            negate = true;
            continue;
          }
          if (c == ':' || c == ')') {
            if (c == ')') {
              st = inner;  // the flags hold for the rest of the enclosing group
              return NodePtr();
            }
            capture = false;
            break;
          }
          if (c == 'i') {
            inner.fold = negate ? 0 : kFoldCase;
          } else if (c == 'm') {
            inner.multi_line = !negate;
          } else if (c == 's') {
            inner.dot_nl = !negate;
          } else if (c == 'U') {
            inner.ungreedy = !negate;
          } else {
            return Unsupported("flag");
          }
        }
      }
    }
    auto body = ParseAlternation(inner);
    if (!body.ok()) return body;
    // The body ends only at the end of the pattern or at a ')', so this catches an unclosed group.
    if (AtEnd() || Peek() != ')') return Status::Invalid("missing )");
    ++pos_;
    if (!capture) return body;
    return Node::Make(Op::kCapture, st.fold, {std::move(body).value()});
  }

  // Accepts exactly two digits, as in \x41 for 0x41, or one or more in braces, as in \x{20AC}.
  Result<char32_t> ParseHex() {
    // After "\x".
    if (AtEnd()) return Status::Invalid("invalid escape");
    uint32_t v = 0;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (Peek() == '{') {
      ++pos_;
      int digits = 0;
      while (!AtEnd() && Peek() != '}') {
        int h = hex(Peek());
        if (h < 0) return Status::Invalid("invalid escape");
        v = v * 16 + h;
        // Checked after each digit, so `v` cannot overflow however long the digit string is.
        if (v > kMaxRune) return Status::Invalid("invalid escape");
        ++pos_;
        ++digits;
      }
      if (AtEnd() || digits == 0) return Status::Invalid("invalid escape");
      ++pos_;
      return static_cast<char32_t>(v);
    }
    if (pos_ + 2 > p_.size()) return Status::Invalid("invalid escape");
    int h1 = hex(p_[pos_]), h2 = hex(p_[pos_ + 1]);
    if (h1 < 0 || h2 < 0) return Status::Invalid("invalid escape");
    pos_ += 2;
    return static_cast<char32_t>(h1 * 16 + h2);
  }

  // A single character escape or a Perl class after the backslash. Sets *cls for a class.
  Result<char32_t> ParseEscapedRune(bool* is_class, Ranges* cls, bool* negated) {
    *is_class = false;
    if (AtEnd()) return Status::Invalid("trailing \\");
    char c = Peek();
    ++pos_;
    switch (c) {
      case 'a':
        return char32_t{7};
      case 'f':
        return char32_t{12};
      case 't':
        return char32_t{9};
      case 'n':
        return char32_t{10};
      case 'r':
        return char32_t{13};
      case 'v':
        return char32_t{11};
      case 'x':
        return ParseHex();
      case 'd':
      case 's':
      case 'w':
      case 'D':
      case 'S':
      case 'W': {
        // Setting bit 0x20 lowers an ASCII letter, so 'D' finds the entry "d", and the difference
        // from `c` marks the negated form.
        char lower = static_cast<char>(c | 0x20);
        NamedClass(std::string_view(&lower, 1), cls);
        *negated = c != lower;
        *is_class = true;
        return char32_t{0};
      }
      default:
        break;
    }
    // An escaped ASCII punctuation character or space stands for itself. Other letters and digits,
    // such as \1 or \p, are refused rather than read as literals, because they may carry a meaning
    // this parser does not model.
    if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c)) &&
        c != '_') {
      return static_cast<char32_t>(static_cast<unsigned char>(c));
    }
    return Unsupported("escape");
  }

  // Handles the escapes that match a position first, since they have meaning only outside a class;
  // inside brackets \b reaches ParseEscapedRune and is refused. \A and \z ignore the m flag,
  // unlike ^ and $.
  Result<NodePtr> ParseEscape(State& st) {
    ++pos_;  // '\'
    if (AtEnd()) return Status::Invalid("trailing \\");
    switch (Peek()) {
      case 'A':
        ++pos_;
        return Node::Make(Op::kBeginText);
      case 'z':
        ++pos_;
        return Node::Make(Op::kEndText);
      case 'b':
        ++pos_;
        return Node::Make(Op::kWordBoundary);
      case 'B':
        ++pos_;
        return Node::Make(Op::kNoWordBoundary);
      default:
        break;
    }
    bool is_class = false, negated = false;
    Ranges cls;
    auto r = ParseEscapedRune(&is_class, &cls, &negated);
    if (!r.ok()) return r.status();
    if (is_class) return Class(std::move(cls), negated, st.fold);
    return Literal(r.value(), st.fold);
  }

  // Collects the union of all items and keeps a leading '^' as a flag on the node instead of
  // complementing the ranges.
  Result<NodePtr> ParseClass(State& st) {
    ++pos_;  // '['
    bool negated = false;
    if (!AtEnd() && Peek() == '^') {
      negated = true;
      ++pos_;
    }
    Ranges ranges;
    bool first = true;
    while (true) {
      if (AtEnd()) return Status::Invalid("missing ]");
      char c = Peek();
      // A ']' in first place is a member, not the end, so []a] holds ']' and 'a'; the same holds
      // after '^'.
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        size_t close = p_.find(":]", pos_ + 2);
        if (close == std::string_view::npos) return Unsupported("class syntax");
        std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
        bool neg = !name.empty() && name[0] == '^';
        if (neg) name.remove_prefix(1);
        Ranges named;
        // One-letter names are the table's Perl entries and not POSIX names, so [[:d:]] is
        // refused.
        if (!NamedClass(name, &named) || name.size() == 1) {
          return Status::Invalid("invalid character class range");
        }
        if (neg) named = Complement(std::move(named));
        ranges.insert(ranges.end(), named.begin(), named.end());
        pos_ = close + 2;
        continue;
      }
      auto item = ClassRune();
      if (!item.ok()) return item.status();
      if (item->is_class) {
        // A negated item must be turned into explicit ranges here, as the node has a single flag
        // for the whole class: [\Dx] is the union of all non-digits and x.
        Ranges r = item->negated ? Complement(item->cls) : item->cls;
        ranges.insert(ranges.end(), r.begin(), r.end());
        continue;
      }
      char32_t lo = item->rune, hi = lo;
      // A '-' just before the closing bracket is a plain member, so [a-] holds 'a' and '-'.
      if (pos_ + 1 < p_.size() && Peek() == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        auto h = ClassRune();
        if (!h.ok()) return h.status();
        // A range needs two single characters in ascending order; [z-a] and [a-\d] are both
        // errors.
        if (h->is_class || h->rune < lo) return Status::Invalid("invalid character class range");
        hi = h->rune;
      }
      ranges.emplace_back(lo, hi);
    }
    return Class(std::move(ranges), negated, st.fold);
  }

  struct ClassItem {
    bool is_class = false;
    bool negated = false;
    Ranges cls;
    char32_t rune = 0;
  };

  // Reads one member: a single rune, or a Perl class flagged by is_class. The cursor must not be
  // at the end, which both calls in ParseClass check beforehand.
  Result<ClassItem> ClassRune() {
    ClassItem item;
    if (Peek() == '\\') {
      ++pos_;
      auto r = ParseEscapedRune(&item.is_class, &item.cls, &item.negated);
      if (!r.ok()) return r.status();
      item.rune = r.value();
      return item;
    }
    auto r = NextRune();
    if (!r.ok()) return r.status();
    item.rune = r.value();
    return item;
  }

  std::string_view p_;
  size_t pos_ = 0;
};

bool SameRuneClass(const Node& a, const Node& b) {
  return a.ranges == b.ranges && a.negated == b.negated;
}

void AppendRune(std::string& out, char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(r));
  out += buf;
}

// Writes everything but plain letters, digits, '_', ' ' and '-' as a hex escape, so no operator
// character can appear bare: '.' becomes \x{2E}.
void AppendLiteralRune(std::string& out, char32_t r) {
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' ||
      r == ' ' || r == '-') {
    out.push_back(static_cast<char>(r));
  } else {
    AppendRune(out, r);
  }
}

void Print(const Node& n, std::string& out);

void PrintGroup(const Node& n, std::string& out) {
  out += "(?:";
  Print(n, out);
  out += ")";
}

// Emits one node as a self-contained fragment. Flags are written on the smallest group that needs
// them, so folding on one literal never reaches its neighbours, and concatenations and
// alternations are parenthesized to keep precedence when nested.
void Print(const Node& n, std::string& out) {
  static constexpr std::string_view kNothing = "[^\\x{0}-\\x{10FFFF}]";
  switch (n.op) {
    case Op::kNoMatch:
      out += kNothing;
      return;
    case Op::kEmptyMatch:
      out += "(?:)";
      return;
    case Op::kLiteral:
      out += (n.flags & kFoldCase) ? "(?i:" : "(?:";
      for (char32_t r : n.runes) AppendLiteralRune(out, r);
      out += ")";
      return;
    case Op::kCharClass: {
      // Empty brackets would not parse back as an empty class, so a class with no ranges is
      // written as the negation of every rune, or as any character when negated.
      if (n.ranges.empty()) {
        out += n.negated ? "(?s:.)" : std::string(kNothing);
        return;
      }
      out += (n.flags & kFoldCase) ? "(?i:[" : "[";
      if (n.negated) out += "^";
      for (const auto& [lo, hi] : n.ranges) {
        AppendRune(out, lo);
        if (hi != lo) {
          out += "-";
          AppendRune(out, hi);
        }
      }
      out += (n.flags & kFoldCase) ? "])" : "]";
      return;
    }
    case Op::kAnyCharNotNL:
      out += "(?-s:.)";
      return;
    case Op::kAnyChar:
      out += "(?s:.)";
      return;
    case Op::kBeginLine:
      out += "(?m:^)";
      return;
    case Op::kEndLine:
      out += "(?m:$)";
      return;
    case Op::kBeginText:
      out += "\\A";
      return;
    case Op::kEndText:
      out += "\\z";
      return;
    case Op::kWordBoundary:
      out += "\\b";
      return;
    case Op::kNoWordBoundary:
      out += "\\B";
      return;
    case Op::kCapture:
      out += "(";
      Print(*n.subs[0], out);
      out += ")";
      return;
    case Op::kStar:
    case Op::kPlus:
    case Op::kQuest:
    case Op::kRepeat: {
      // The extra group makes the operator cover the whole operand, and keeps nested repetitions
      // from printing as stacked operators.
      PrintGroup(*n.subs[0], out);
      if (n.op == Op::kStar) {
        out += "*";
      } else if (n.op == Op::kPlus) {
        out += "+";
      } else if (n.op == Op::kQuest) {
        out += "?";
      } else if (n.max == -1) {
        out += "{" + std::to_string(n.min) + ",}";
      } else if (n.max == n.min) {
        out += "{" + std::to_string(n.min) + "}";
      } else {
        out += "{" + std::to_string(n.min) + "," + std::to_string(n.max) + "}";
      }
      if (n.flags & kNonGreedy) out += "?";
      return;
    }
    case Op::kConcat:
      out += "(?:";
      for (const auto& s : n.subs) Print(*s, out);
      out += ")";
      return;
    case Op::kAlternate:
      out += "(?:";
      for (size_t i = 0; i < n.subs.size(); ++i) {
        if (i > 0) out += "|";
        Print(*n.subs[i], out);
      }
      out += ")";
      return;
  }
}

}  // namespace

// Fills only the operator, flags and children. Literals, classes and parsed quantifiers carry
// runes, ranges or counts, and are therefore built field by field.
NodePtr Node::Make(Op op, uint8_t flags, std::vector<NodePtr> subs) {
  auto n = std::make_shared<Node>();
  n->op = op;
  n->flags = flags;
  n->subs = std::move(subs);
  return n;
}

Result<NodePtr> Parse(std::string_view pattern) { return Parser(pattern).Run(); }

// Structural equality, flags included, so `x*` and `x*?` differ. The pointer test returns early
// for shared nodes; sharing itself does not affect the answer.
bool Equal(const Node& a, const Node& b) {
  if (&a == &b) return true;
  if (a.op != b.op || a.flags != b.flags || a.min != b.min || a.max != b.max ||
      a.runes != b.runes || !SameRuneClass(a, b) || a.subs.size() != b.subs.size()) {
    return false;
  }
  for (size_t i = 0; i < a.subs.size(); ++i) {
    if (!Equal(*a.subs[i], *b.subs[i])) return false;
  }
  return true;
}

// Tests identity, not equality: two equal but separately parsed elements do not qualify until a
// rewrite makes them share a node. The size check comes first because the loop reads the first
// child.
bool IsRepetitionConcat(const Node& n) {
  if (n.op != Op::kConcat || n.subs.size() < 2) return false;
  for (const auto& s : n.subs) {
    if (s.get() != n.subs[0].get()) return false;
  }
  return true;
}

std::string ToPattern(const Node& n) {
  std::string out;
  Print(n, out);
  return out;
}

// Encodes each rune in the shortest form, the inverse of NextRune: 0x20AC becomes E2 82 AC. The
// reserve is exact for ASCII, and longer text grows the string.
std::string ToUtf8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (r >> 18)));
      out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }
  return out;
}

}  // namespace torva::common::match::syntax
