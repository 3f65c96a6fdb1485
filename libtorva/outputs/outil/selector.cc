/*
 * Builds selectors from configuration and evaluates them per event, giving a lower-cased string
 * such as a topic. A selector is a tree of immutable expressions, and an empty result with an OK
 * status means that this expression does not apply. Lists rely on that to move on to the next
 * rule. Whatever does not depend on the event is settled while building, so constant rules cost no
 * formatting later and rules that can never give a result are dropped.
 */
#include "libtorva/outputs/outil/selector.h"

#include <map>
#include <utility>
#include <vector>

#include "libtorva/common/fmtstr/fmtstr.h"
#include "libtorva/conditions/condition.h"

namespace torva::outputs::outil {

using common::fmtstr::EventFormatString;
using platform::Result;
using platform::Status;

// One selector expression; `Eval` replaces the contents of `*out`.
class SelectorExpr {
 public:
  virtual ~SelectorExpr() = default;
  virtual Status Eval(const torva::Event& event, std::string* out) const = 0;
  // The fixed result of an expression that does not look at the event.
  virtual std::optional<std::string_view> Const() const { return std::nullopt; }
};

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// The expression known in advance to give nothing. Its Const is an empty text, not nullopt, which
// is how IsNil recognises it.
class NilExpr final : public SelectorExpr {
 public:
  Status Eval(const torva::Event&, std::string* out) const override {
    out->clear();
    return Status::OK();
  }
  std::optional<std::string_view> Const() const override { return std::string_view(); }
};

class ConstExpr final : public SelectorExpr {
 public:
  explicit ConstExpr(std::string text) : text_(std::move(text)) {}
  Status Eval(const torva::Event&, std::string* out) const override {
    out->assign(text_);
    return Status::OK();
  }
  // The view points into this object and is valid only as long as the object lives.
  std::optional<std::string_view> Const() const override { return std::string_view(text_); }

 private:
  const std::string text_;  // lower-cased
};

// Looks for a non-ASCII byte first, so that plain ASCII text is changed in place without a new
// string.
void LowerInPlace(std::string* s) {
  for (char c : *s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      *s = ToLower(*s);
      return;
    }
  }
  for (char& c : *s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// The format's result, lower-cased; the fallback when formatting fails or gives "".
class FmtExpr final : public SelectorExpr {
 public:
  FmtExpr(EventFormatString format, std::string fallback)
      : format_(std::move(format)), fallback_(std::move(fallback)) {}
  Status Eval(const torva::Event& event, std::string* out) const override {
    out->clear();
    // A format failure is not reported: the fallback stands in, and an empty fallback lets a
    // surrounding list try its next rule.
    if (!format_.Eval(event, out).ok() || out->empty()) {
      out->assign(fallback_);
      return Status::OK();
    }
    LowerInPlace(out);
    return Status::OK();
  }

 private:
  const EventFormatString format_;
  const std::string fallback_;  // lower-cased
};

// Looks up the inner expression's text in a table. Text that is not in the table is not passed
// through but gives the fallback. With the mapping Error: ERR, an event that formats to "ERROR"
// arrives as "error" and gives "err", while "info" gives the fallback.
class MapExpr final : public SelectorExpr {
 public:
  MapExpr(std::unique_ptr<SelectorExpr> from, Table table, std::string fallback)
      : from_(std::move(from)), table_(std::move(table)), fallback_(std::move(fallback)) {}
  Status Eval(const torva::Event& event, std::string* out) const override {
    if (Status st = from_->Eval(event, out); !st.ok()) {
      // An error of the inner expression surfaces only when there is no fallback to replace it.
      if (fallback_.empty()) return st;
      out->assign(fallback_);
      return Status::OK();
    }
    if (!out->empty()) {
      // A key mapped to an empty value is treated like a missing key.
      if (auto it = table_.find(*out); it != table_.end() && !it->second.empty()) {
        out->assign(it->second);
        return Status::OK();
      }
    }
    out->assign(fallback_);
    return Status::OK();
  }

 private:
  const std::unique_ptr<SelectorExpr> from_;
  const Table table_;           // keys and values lower-cased
  const std::string fallback_;  // lower-cased
};

// Guards a rule by its `when` condition. An event that does not match gives an empty text, not an
// error, so the following rules get their turn.
class CondExpr final : public SelectorExpr {
 public:
  CondExpr(std::unique_ptr<conditions::Condition> condition, std::unique_ptr<SelectorExpr> inner)
      : condition_(std::move(condition)), inner_(std::move(inner)) {}
  Status Eval(const torva::Event& event, std::string* out) const override {
    if (!condition_->CheckEvent(event)) {
      out->clear();
      return Status::OK();
    }
    return inner_->Eval(event, out);
  }

 private:
  const std::unique_ptr<conditions::Condition> condition_;
  const std::unique_ptr<SelectorExpr> inner_;
};

// Tries the rules in their configured order and takes the first non-empty result.
class ListExpr final : public SelectorExpr {
 public:
  explicit ListExpr(std::vector<std::unique_ptr<SelectorExpr>> exprs) : exprs_(std::move(exprs)) {}
  Status Eval(const torva::Event& event, std::string* out) const override {
    for (const auto& e : exprs_) {
      // An error ends the whole selection; later rules are not tried.
      SKARVEL_RETURN_IF_ERROR(e->Eval(event, out));
      if (!out->empty()) return Status::OK();
    }
    out->clear();
    return Status::OK();
  }

 private:
  const std::vector<std::unique_ptr<SelectorExpr>> exprs_;
};

// True only for what is known to be empty at build time. A format that happens to give "" for some
// event is not nil.
bool IsNil(const SelectorExpr& e) {
  auto c = e.Const();
  return c.has_value() && c->empty();
}

// Keeps ConstExpr free of empty texts, so an empty constant is represented by NilExpr here.
std::unique_ptr<SelectorExpr> ConstOrNil(std::string_view text) {
  if (text.empty()) return std::make_unique<NilExpr>();
  return std::make_unique<ConstExpr>(ToLower(text));
}

// A template without expansions is settled now. One that prints only the timestamp still depends
// on the event.
std::unique_ptr<SelectorExpr> MakeFmtExpr(const EventFormatString& format,
                                          std::string_view fallback) {
  if (auto text = format.ConstValue()) return ConstOrNil(!text->empty() ? *text : fallback);
  return std::make_unique<FmtExpr>(format, ToLower(fallback));
}

std::unique_ptr<SelectorExpr> MakeMapExpr(const EventFormatString& format, Table table,
                                          std::string_view fallback) {
  if (auto text = format.ConstValue()) {
    // With a constant text the lookup is done once, here, by the same rules as in MapExpr::Eval.
    auto it = table.find(ToLower(*text));
    if (it != table.end() && !it->second.empty()) return ConstOrNil(it->second);
    return ConstOrNil(fallback);
  }
  // The inner format gets no fallback of its own. If it had the rule's, that text would be looked
  // up in the table as if the event had produced it.
  return std::make_unique<MapExpr>(MakeFmtExpr(format, ""), std::move(table), ToLower(fallback));
}

Result<EventFormatString> CompileAt(const cfg::Config& section, std::string_view key) {
  const std::string path = section.PathOf(key);
  SKARVEL_ASSIGN_OR_RETURN(std::optional<cfg::RawValue> raw, section.Lookup(key));
  // The lookup can succeed and still find no value, which is reported like an absent key.
  if (!raw) return Status::Invalid("missing " + path);
  Result<std::string> text = cfg::detail::ToText(*raw);
  if (!text.ok()) return text.status();
  Result<EventFormatString> format = EventFormatString::Compile(*text);
  if (!format.ok()) return Status::Invalid(format.status().message() + " in " + path);
  return format;
}

// Rule settings other than the format key.
struct RuleSettings {
  // Read from the key `default`, which is a reserved word in C++ and cannot name the field.
  std::string fallback;
  std::map<std::string, std::string> mappings;
  cfg::Config when;

  static void Describe(cfg::Record<RuleSettings>& r) {
    r.Field("default", &RuleSettings::fallback);
    r.Field("mappings", &RuleSettings::mappings);
    r.Field("when", &RuleSettings::when);
  }
};

// Turns one rule into an expression: the format, then the table if there are mappings, then the
// condition around both.
Result<std::unique_ptr<SelectorExpr>> BuildRule(const cfg::Config& rule, const Settings& settings) {
  if (!rule.HasField(settings.key)) return Status::Invalid("missing " + rule.PathOf(settings.key));
  SKARVEL_ASSIGN_OR_RETURN(EventFormatString format, CompileAt(rule, settings.key));
  RuleSettings s;
  SKARVEL_RETURN_IF_ERROR(rule.Unpack(&s));
  std::unique_ptr<SelectorExpr> expr;
  if (s.mappings.empty()) {
    expr = MakeFmtExpr(format, s.fallback);
  } else {
    Table table;
    // Keys that differ only in case fall together, and the last in map order wins: of "ERR" and
    // "err", the value of "err" stays.
    for (const auto& [k, v] : s.mappings) table[ToLower(k)] = ToLower(v);
    expr = MakeMapExpr(format, std::move(table), s.fallback);
  }
  // A rule that can give nothing needs no condition; the caller drops it.
  if (s.when.IsNil() || IsNil(*expr)) return expr;
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<conditions::Condition> cond,
                           conditions::NewCondition(s.when));
  return std::unique_ptr<SelectorExpr>(new CondExpr(std::move(cond), std::move(expr)));
}

std::shared_ptr<const SelectorExpr> NilSelector() {
  // Shared by all default selectors and deliberately never destroyed, so it stays usable while
  // other static objects are torn down at exit.
  static const auto* kNil = new std::shared_ptr<const SelectorExpr>(std::make_shared<NilExpr>());
  return *kNil;
}

}  // namespace

// Even a default selector has an expression, so the methods below can use it without a null check.
Selector::Selector() : expr_(NilSelector()) {}

Status Selector::SelectInto(const torva::Event& event, std::string* out) const {
  Status st = expr_->Eval(event, out);
  // An expression may leave partial text behind when it fails; callers get an empty string along
  // with the error.
  if (!st.ok()) out->clear();
  return st;
}

Result<std::string> Selector::Select(const torva::Event& event) const {
  std::string out;
  SKARVEL_RETURN_IF_ERROR(SelectInto(event, &out));
  return out;
}

bool Selector::IsEmpty() const { return IsNil(*expr_); }

// Also true for the empty selector, whose constant is "".
bool Selector::IsConst() const { return expr_->Const().has_value(); }

std::optional<std::string_view> Selector::ConstValue() const { return expr_->Const(); }

// Collects the rules under the multi key first and appends the single key last, so the single
// format serves as the fallback when no rule applies.
Result<Selector> BuildSelectorFromConfig(const cfg::Config& section, const Settings& settings) {
  std::vector<std::unique_ptr<SelectorExpr>> exprs;
  if (!section.IsNil() && section.HasField(settings.multi_key)) {
    SKARVEL_ASSIGN_OR_RETURN(std::optional<cfg::RawValue> list, section.Lookup(settings.multi_key));
    if (list) {
      SKARVEL_ASSIGN_OR_RETURN(std::vector<cfg::RawValue> rules, list->Elements());
      for (const cfg::RawValue& rule : rules) {
        SKARVEL_RETURN_IF_ERROR(cfg::detail::ExpectObject(rule));
        SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<SelectorExpr> expr,
                                 BuildRule(rule.Config(), settings));
        // Rules known to be empty do not count, so a section holding only such rules is treated as
        // empty below and fails if `fail_empty` is set.
        if (!IsNil(*expr)) exprs.push_back(std::move(expr));
      }
    }
  }
  if (settings.enable_single_only && !section.IsNil() && section.HasField(settings.key)) {
    SKARVEL_ASSIGN_OR_RETURN(EventFormatString format, CompileAt(section, settings.key));
    std::unique_ptr<SelectorExpr> expr = MakeFmtExpr(format, "");
    if (!IsNil(*expr)) exprs.push_back(std::move(expr));
  }
  if (exprs.empty()) {
    if (settings.fail_empty) {
      const std::string path = section.IsNil() ? std::string() : section.Path();
      if (settings.enable_single_only) {
        return Status::Invalid("missing required '" + settings.key + "' or '" + settings.multi_key +
                               "' in " + path);
      }
      return Status::Invalid("missing required '" + settings.multi_key + "' in " + path);
    }
    return Selector();
  }
  // A lone expression is used without a list around it, which also keeps its constant value
  // visible to IsConst and ConstValue.
  if (exprs.size() == 1) return Selector(std::shared_ptr<const SelectorExpr>(std::move(exprs[0])));
  return Selector(std::make_shared<ListExpr>(std::move(exprs)));
}

}  // namespace torva::outputs::outil
