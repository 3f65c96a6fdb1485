/*
 * Compiles templates that mix literal text with %{...} expansions and renders them against an
 * event. Scan cuts the template into tokens, CompileTokens checks their order, and Builder turns
 * them into pieces that point by index at a table of distinct fields or of date formats. Render
 * first resolves the whole field table and only then appends the pieces, so a missing required
 * field is reported before any output is written. The compiled form is held as a pointer to const
 * and is only read after compiling.
 */
#include "libtorva/common/fmtstr/fmtstr.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "libtorva/common/fmtstr/date_format.h"
#include "libtorva/common/fmtstr/value_text.h"

namespace torva::common::fmtstr {

using platform::Result;
using platform::Status;

// The program of one template. When is_const holds, pieces has at most one element, a literal;
// Render and ConstValue rely on that and read only pieces[0].
struct EventFormatString::Compiled {
  enum class Kind : uint8_t { kLiteral, kField, kFieldDefault, kTimestamp };
  struct Piece {
    Kind kind;
    uint32_t index;    // field index, or date format index
    std::string text;  // the literal, or the default
  };
  // One entry per distinct path, however many pieces name it, so a rendering looks the path up
  // once.
  struct Field {
    std::string path;
    DottedKey key;  // path, split once
    // True once a piece without a default names the path. In "%{[a]:x} %{[a]}" the field is
    // required, so a missing "a" is an error despite the first default.
    bool required;
    bool special;  // "@timestamp" or "@metadata...": not looked up in the fields alone
  };

  std::string expression;
  std::vector<Piece> pieces;
  std::vector<Field> fields;
  std::vector<DateFormat> dates;
  bool is_const = true;
};

namespace {

using Compiled = EventFormatString::Compiled;

// ---- Scanning.

struct Token {
  enum class Type { kString, kOpen, kClose, kOperator };
  Type type;
  std::string text;
};

const char* TypeName(Token::Type t) {
  switch (t) {
    case Token::Type::kString:
      return "string";
    case Token::Type::kOpen:
      return "open";
    case Token::Type::kClose:
      return "close";
    case Token::Type::kOperator:
      return "operator";
  }
  return "unknown";
}

bool IsOperatorChar(char c) {
  return std::string_view("!@#&*=+<>?").find(c) != std::string_view::npos;
}

// Splits the template into tokens: "%{[a]:x}" gives open, string "[a]", operator ":", string "x",
// close. Outside an expansion, ':' and '}' are plain text.
Result<std::vector<Token>> Scan(std::string_view s) {
  std::vector<Token> tokens;
  std::string text;  // the string token being read
  // Empty text gives no token, so "%{}" is an open followed at once by a close. The exchange
  // leaves text empty for the next string.
  auto flush = [&] {
    if (!text.empty()) tokens.push_back({Token::Type::kString, std::exchange(text, {})});
  };
  bool inside = false;
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const char c = s[i];
    // The character after a backslash goes into the text without being examined, inside expansions
    // too: "%{+HH\:mm}" yields the string "+HH:mm". A backslash at the very end is dropped.
    if (c == '\\') {
      if (i + 1 < n) text.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    const bool opens = c == '%' && i + 1 < n && s[i + 1] == '{';
    if (!inside) {
      if (opens) {
        flush();
        tokens.push_back({Token::Type::kOpen, "%{"});
        inside = true;
        i += 2;
      } else {
        text.push_back(c);
        ++i;
      }
      continue;
    }
    if (opens) return Status::Invalid("format string variables can not be nested");
    if (c == '}') {
      flush();
      tokens.push_back({Token::Type::kClose, "}"});
      inside = false;
      ++i;
    } else if (c == ':') {
      flush();
      // A colon followed by an operator character forms one two-character operator, such as ":?".
      // A default that begins with such a character therefore needs a backslash before it.
      if (i + 1 < n && IsOperatorChar(s[i + 1])) {
        tokens.push_back({Token::Type::kOperator, std::string(s.substr(i, 2))});
        i += 2;
      } else {
        tokens.push_back({Token::Type::kOperator, ":"});
        ++i;
      }
    } else {
      text.push_back(c);
      ++i;
    }
  }
  if (inside) return Status::Invalid("missing closing '}'");
  flush();
  return tokens;
}

// ---- Compiling.

class Builder {
 public:
  explicit Builder(std::string_view expression) { c_.expression = std::string(expression); }

  void AddLiteral(std::string text) {
    if (text.empty()) return;
    // Joins neighbouring literals, which keeps a template without expansions down to a single
    // piece.
    if (!c_.pieces.empty() && c_.pieces.back().kind == Compiled::Kind::kLiteral) {
      c_.pieces.back().text += text;
    } else {
      c_.pieces.push_back({Compiled::Kind::kLiteral, 0, std::move(text)});
    }
  }

  // Chooses the kind of expansion by its first character: '[' is a field path and '+' a date
  // pattern. Any expansion makes the template non-constant, even one that could only print its
  // default.
  Status AddExpansion(const std::string& expression, const std::vector<std::string>& ops,
                      const std::vector<std::string>& params) {
    // Must come before the reads of expression[0] that pick the kind.
    if (expression.empty()) return Status::Invalid("empty expression");
    c_.is_const = false;
    if (expression[0] == '[') return AddField(expression, ops, params);
    if (expression[0] == '+') return AddTimestamp(expression.substr(1), ops);
    return Status::Invalid("unsupported format expression \"" + expression + "\"");
  }

  // Moves the program out, so the builder is spent afterwards; the && makes callers write
  // std::move.
  Compiled Finish() && { return std::move(c_); }

 private:
  // Takes at most one operator, ":", whose parameter is the default. CompileTokens hands over one
  // parameter per operator, so params[0] exists whenever there is a default.
  Status AddField(std::string_view expression, const std::vector<std::string>& ops,
                  const std::vector<std::string>& params) {
    if (ops.size() > 1) return Status::Invalid("Too many format modifiers given");
    if (ops.size() == 1 && ops[0] != ":") {
      return Status::Invalid("unsupported format operator: " + ops[0]);
    }
    SKARVEL_ASSIGN_OR_RETURN(std::string path, ParsePath(expression));
    const bool has_default = !ops.empty();
    auto it = std::find_if(c_.fields.begin(), c_.fields.end(),
                           [&](const Compiled::Field& f) { return f.path == path; });
    if (it == c_.fields.end()) {
      const bool special = path.starts_with('@');
      // The key is built from path before path is moved into the new entry.
      DottedKey key(path);
      c_.fields.push_back({std::move(path), std::move(key), false, special});
      // push_back may move the table's storage, so the iterator is taken anew.
      it = c_.fields.end() - 1;
    }
    // Only ever switched on: a later use with a default does not make the field optional again.
    if (!has_default) it->required = true;
    const auto index = static_cast<uint32_t>(it - c_.fields.begin());
    if (has_default) {
      c_.pieces.push_back({Compiled::Kind::kFieldDefault, index, params[0]});
    } else {
      c_.pieces.push_back({Compiled::Kind::kField, index, {}});
    }
    return Status::OK();
  }

  // "[a][b.c]" -> "a.b.c", with blanks around the whole expression ignored.
  static Result<std::string> ParsePath(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) s = {};
    s = s.substr(first == std::string_view::npos ? 0 : first);
    // When nothing is left, find_last_not_of returns npos, and adding 1 wraps to 0, which keeps s
    // empty.
    s = s.substr(0, s.find_last_not_of(kBlanks) + 1);
    std::string path;
    while (!s.empty()) {
      // Also refuses text between or after the brackets, as in "[a]b".
      if (s[0] != '[') return Status::Invalid("expected field extractor start with '['");
      const size_t close = s.find(']');
      if (close == std::string_view::npos) return Status::Invalid("missing closing ']'");
      if (close == 1) return Status::Invalid("empty fields selector '[]'");
      if (!path.empty()) path.push_back('.');
      path.append(s.substr(1, close - 1));
      s = s.substr(close + 1);
    }
    return path;
  }

  Status AddTimestamp(std::string_view pattern, const std::vector<std::string>& ops) {
    // "%{+HH:mm}" would otherwise print only the hours; the colon must be escaped.
    if (!ops.empty()) return Status::Invalid("unsupported format operator: " + ops[0]);
    Result<DateFormat> f = DateFormat::Compile(pattern);
    if (!f.ok()) return Status::Invalid(f.status().message() + " in timestamp expression");
    // The index is the size of dates before the format is added, so this line must stay ahead of
    // the push_back below.
    c_.pieces.push_back(
        {Compiled::Kind::kTimestamp, static_cast<uint32_t>(c_.dates.size()), std::string()});
    c_.dates.push_back(std::move(f).value());
    return Status::OK();
  }

  Compiled c_;
};

// Checks the order of tokens and hands literals and expansions to the Builder. For "%{[a]:x}" it
// calls AddExpansion with expression "[a]", ops {":"} and params {"x"}.
Result<Compiled> CompileTokens(std::string_view expression, const std::vector<Token>& tokens) {
  Builder b(expression);
  size_t i = 0;
  while (i < tokens.size()) {
    const Token& t = tokens[i++];
    if (t.type == Token::Type::kString) {
      b.AddLiteral(t.text);
      continue;
    }
    if (t.type != Token::Type::kOpen) {
      return Status::Invalid("Token '" + t.text + "'(" + TypeName(t.type) + ") not allowed");
    }
    // One expansion: an expression, then operator/parameter pairs, then the close.
    std::string expr;
    bool have_expr = false;
    // Set between an operator and its parameter. It tells a parameter from a stray string and
    // catches two operators in a row, as in "%{[a]::x}".
    bool want_param = false;
    std::vector<std::string> ops, params;
    bool closed = false;
    while (i < tokens.size() && !closed) {
      const Token& u = tokens[i++];
      switch (u.type) {
        case Token::Type::kString:
          if (!have_expr) {
            expr = u.text;
            have_expr = true;
          } else if (want_param) {
            params.push_back(u.text);
            want_param = false;
          } else {
            return Status::Invalid("Unexpected string token " + u.text + ", expected operator");
          }
          break;
        case Token::Type::kOperator:
          if (!have_expr) return Status::Invalid("unexpected formatter operator");
          if (want_param) return Status::Invalid("Consecutive operator tokens '" + u.text + "'");
          ops.push_back(u.text);
          want_param = true;
          break;
        case Token::Type::kClose:
          closed = true;
          break;
        default:
          return Status::Invalid("Unexpected token '" + u.text + "' (" + TypeName(u.type) + ")");
      }
    }
    if (!closed) return Status::Invalid("missing closing '}'");
    if (!have_expr) return Status::Invalid("empty format expansion");
    // An operator right before the close gets an empty parameter: "%{[a]:}" has the default "", so
    // a missing "a" prints nothing and is no error.
    if (want_param) params.emplace_back();
    if (params.size() > ops.size()) return Status::Invalid("more parameters then ops parsed");
    SKARVEL_RETURN_IF_ERROR(b.AddExpansion(expr, ops, params));
  }
  return std::move(b).Finish();
}

// ---- Rendering.

// Where field paths are looked up.
struct Source {
  // Borrowed from the caller, as are the pointers Resolve takes out of it, so they must last until
  // Render returns.
  const MapStr& fields;
  const std::optional<MapStr>* meta;  // null: no metadata at all
  const Time& timestamp;
};

// A field's value as found for one rendering. Filled by Resolve, never read before.
struct Found {
  enum class Kind : uint8_t { kNone, kValue, kTime, kMeta };
  Kind kind;
  const Value* value;  // kValue
  const MapStr* meta;  // kMeta: the whole metadata map
};

constexpr std::string_view kTimestampKey = "@timestamp";
constexpr std::string_view kMetadataKey = "@metadata";

// Null, float and list values count as having no text: a required field that holds one is an
// error, and an optional one falls back to its default.
bool HasText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kFloat:
    case Value::Kind::kList:
      return false;
    default:
      return true;
  }
}

// The "@..." paths: the timestamp, the metadata map or a value inside it. Null when the source has
// no metadata.
Result<const Value*> LookupSpecial(const Source& src, std::string_view path, Found* f) {
  // Static, so the returned pointer outlives the call. Resolve treats it like any null value,
  // which has no text.
  static const Value kNull;
  if (path == kTimestampKey) {
    // With kind set, the null pointer means the result is already in f; Resolve checks kind before
    // it uses the pointer.
    f->kind = Found::Kind::kTime;
    return nullptr;
  }
  const bool has_meta = src.meta != nullptr && src.meta->has_value();
  if (path == kMetadataKey) {
    if (!has_meta) return &kNull;
    f->kind = Found::Kind::kMeta;
    f->meta = &**src.meta;
    return nullptr;
  }
  // The dot is required, so "@metadatax" is looked up among the ordinary fields, while
  // "@metadata.a" looks up "a" in the metadata.
  if (path.size() > kMetadataKey.size() && path.starts_with(kMetadataKey) &&
      path[kMetadataKey.size()] == '.') {
    if (!has_meta) return &kNull;
    return (**src.meta).GetValue(path.substr(kMetadataKey.size() + 1));
  }
  return src.fields.GetValue(path);
}

// Finds the value of one field and records it in f. A failed lookup or a value without text is an
// error for a required field; for an optional one f stays kNone, which makes AppendFound return
// false.
Status Resolve(const Source& src, const Compiled::Field& field, Found* f) {
  // The inline array in Render starts out uninitialized, so kind has to be set on every path,
  // including the early returns.
  f->kind = Found::Kind::kNone;
  const Value* v = nullptr;
  if (field.special) {
    Result<const Value*> r = LookupSpecial(src, field.path, f);
    if (!r.ok()) return field.required ? r.status() : Status::OK();
    if (f->kind != Found::Kind::kNone) return Status::OK();
    v = *r;
  } else {
    // Uses the key split at compile time, so the path is not split again for each event.
    v = src.fields.Find(field.key);
    if (v == nullptr) {
      // Only a failed lookup pays for finding out why.
      return field.required ? src.fields.GetValue(field.path).status() : Status::OK();
    }
  }
  if (HasText(*v)) {
    f->kind = Found::Kind::kValue;
    f->value = v;
    return Status::OK();
  }
  if (!field.required) return Status::OK();
  return ErrNoText().Wrap("can not convert key '" + field.path + "' value to string");
}

// Appends the text of a resolved field; false when it has none or it is empty.
bool AppendFound(const Found& f, const Time& timestamp, std::string* out) {
  switch (f.kind) {
    case Found::Kind::kNone:
      return false;
    case Found::Kind::kValue:
      // An empty string counts as missing here: with "a" set to "", "%{[a]:x}" prints "x", while
      // "%{[a]}" prints nothing and is no error.
      if (const std::string* s = f.value->AsString()) {
        out->append(*s);
        return !s->empty();
      }
      (void)AppendValueText(*f.value, out);
      return true;
    case Found::Kind::kTime:
      out->append(timestamp.String());
      return true;
    case Found::Kind::kMeta:
      (void)AppendValueText(Value(*f.meta), out);
      return true;
  }
  return false;
}

Status Render(const Compiled& c, const Source& src, std::string* out) {
  // Needs no lookups; the only possible piece is one literal.
  if (c.is_const) {
    if (!c.pieces.empty()) out->append(c.pieces[0].text);
    return Status::OK();
  }
  // Templates name a handful of fields; more than that is rare enough to allocate.
  constexpr size_t kInline = 8;
  Found inline_found[kInline];
  // Owns the larger array until Render returns; found points at whichever array is in use.
  std::unique_ptr<Found[]> heap;
  Found* found = inline_found;
  if (c.fields.size() > kInline) {
    heap = std::make_unique<Found[]>(c.fields.size());
    found = heap.get();
  }
  // Resolving all fields before the first append means that an error leaves out as it was.
  for (size_t i = 0; i < c.fields.size(); ++i) {
    SKARVEL_RETURN_IF_ERROR(Resolve(src, c.fields[i], &found[i]));
  }
  for (const Compiled::Piece& p : c.pieces) {
    switch (p.kind) {
      case Compiled::Kind::kLiteral:
        out->append(p.text);
        break;
      case Compiled::Kind::kField:
        // The result is ignored, because a required field has been resolved by now and may only be
        // an empty string.
        AppendFound(found[p.index], src.timestamp, out);
        break;
      case Compiled::Kind::kFieldDefault: {
        // Remembers where the field starts, so that the default replaces whatever the field
        // appended.
        const size_t at = out->size();
        if (!AppendFound(found[p.index], src.timestamp, out)) {
          out->resize(at);
          out->append(p.text);
        }
        break;
      }
      case Compiled::Kind::kTimestamp:
        c.dates[p.index].Append(src.timestamp, out);
        break;
    }
  }
  return Status::OK();
}

// Built once on first use and never deleted, so it can still be used while static objects are
// being destroyed. It has no pieces and is constant, so it renders nothing.
std::shared_ptr<const Compiled> EmptyCompiled() {
  static const auto* kEmpty = new std::shared_ptr<const Compiled>(std::make_shared<Compiled>());
  return *kEmpty;
}

}  // namespace

EventFormatString::EventFormatString() : c_(EmptyCompiled()) {}

Result<EventFormatString> EventFormatString::Compile(std::string_view expression) {
  SKARVEL_ASSIGN_OR_RETURN(std::vector<Token> tokens, Scan(expression));
  SKARVEL_ASSIGN_OR_RETURN(Compiled c, CompileTokens(expression, tokens));
  return EventFormatString(std::make_shared<const Compiled>(std::move(c)));
}

Status EventFormatString::Eval(const torva::Event& event, std::string* out) const {
  // Source only refers to the event, so no fields or metadata are copied for a rendering.
  return Render(*c_, Source{event.fields, &event.meta, event.timestamp}, out);
}

Status EventFormatString::Eval(const MapStr& fields, const Time& timestamp,
                               std::string* out) const {
  // Without metadata, a required "@metadata" path fails as a value without text, and an optional
  // one prints its default.
  return Render(*c_, Source{fields, nullptr, timestamp}, out);
}

Result<std::string> EventFormatString::Run(const torva::Event& event) const {
  std::string out;
  SKARVEL_RETURN_IF_ERROR(Eval(event, &out));
  return out;
}

bool EventFormatString::IsConst() const { return c_->is_const; }

// The view points into the compiled program and must not outlive it. A template with an expansion
// gives nullopt, while an empty one gives an empty view.
std::optional<std::string_view> EventFormatString::ConstValue() const {
  if (!c_->is_const) return std::nullopt;
  return c_->pieces.empty() ? std::string_view() : std::string_view(c_->pieces[0].text);
}

// Looks at the template text, not at what it prints: a lone backslash is not empty, yet renders
// nothing.
bool EventFormatString::IsEmpty() const { return c_->expression.empty(); }

// Lists only the fields a rendering cannot do without, in order of first use. For "%{[a]}
// %{[b]:x}" this returns "a", while NumFields returns 2.
std::vector<std::string> EventFormatString::Fields() const {
  std::vector<std::string> out;
  for (const Compiled::Field& f : c_->fields) {
    if (f.required) out.push_back(f.path);
  }
  return out;
}

size_t EventFormatString::NumFields() const { return c_->fields.size(); }

// Tells whether a "%{+...}" date pattern is present; "%{[@timestamp]}" is a field and does not
// count.
bool EventFormatString::HasTimestamp() const { return !c_->dates.empty(); }

const std::string& EventFormatString::expression() const { return c_->expression; }

// Turns a scalar setting into text and compiles that, so the number 5 becomes the constant
// template "5". On an error out keeps its old value, since it is assigned only after compiling
// succeeds.
Status EventFormatString::Unpack(const cfg::RawValue& raw, EventFormatString* out) {
  if (!raw.IsScalar()) return raw.Error(ErrNoText().message());
  const cfg::Value v = raw.Scalar();
  std::string text;
  if (v.is_string()) {
    text = v.as_string();
  } else if (v.is_int()) {
    text = std::to_string(v.as_int());
  } else if (v.is_uint()) {
    text = std::to_string(v.as_uint());
  } else if (v.is_float()) {
    AppendFloatText(v.as_float(), &text);
  } else if (v.is_bool()) {
    text = v.as_bool() ? "true" : "false";
  } else {
    return raw.Error(ErrNoText().message());
  }
  Result<EventFormatString> f = Compile(text);
  if (!f.ok()) return raw.Error(f.status().message());
  *out = std::move(f).value();
  return Status::OK();
}

// Fixes the fields at compile time, leaving the timestamp as the only input of Run. A required
// field missing from them is reported by Run, not here.
Result<TimestampFormatString> TimestampFormatString::Compile(std::string_view expression,
                                                             MapStr fields) {
  SKARVEL_ASSIGN_OR_RETURN(EventFormatString f, EventFormatString::Compile(expression));
  return TimestampFormatString(std::move(f), std::move(fields));
}

Result<std::string> TimestampFormatString::Run(const Time& timestamp) const {
  std::string out;
  SKARVEL_RETURN_IF_ERROR(format_.Eval(fields_, timestamp, &out));
  return out;
}

}  // namespace torva::common::fmtstr
