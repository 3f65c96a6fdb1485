/*
 * Turns configured field maps into conditions and tests events against them. The factories flatten
 * the configuration into dotted keys, convert or compile each value once, and return an error
 * instead of a condition when a value doesn't fit; the has_fields factory takes plain names and
 * cannot fail. Each resulting condition keeps its prepared fields in fields_ and looks them up one
 * by one in Check. The first field that is missing or fails its test ends Check with false, so
 * fields are joined by AND and a condition with no fields passes.
 */
#include "libtorva/conditions/field_conditions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/common/match/matcher.h"
#include "libtorva/logp/logger.h"

namespace torva::conditions {
namespace {

using common::Value;

// The logger is a function-local static, built on the first call and shared by the conditions in
// this namespace block.
const logp::Logger& Log() {
  static const logp::Logger log("conditions");
  return log;
}

// A configured equals value: the slot of its own kind is filled, the others keep 0, "" and false,
// so a configured text also equals an event integer 0 (and so on), as the test has always done.
struct EqualsValue {
  // Signed numbers are held as their 64-bit two's complement pattern. A configured -1 becomes
  // 18446744073709551615, and Check casts an event's -1 the same way, so the two compare equal.
  uint64_t i = 0;
  std::string s;
  bool b = false;
  std::string text;  // the configured value as written, for String
};

// The type of the event value, not that of the configured one, picks which slot of EqualsValue is
// compared.
class EqualsCondition final : public Condition {
 public:
  explicit EqualsCondition(std::vector<std::pair<std::string, EqualsValue>> fields)
      : fields_(std::move(fields)) {}

  bool Check(const ValuesMap& values) const override {
    // One scratch value serves all lookups of the loop, so v must be used up before the next
    // GetValue call.
    Value scratch;
    for (const auto& [field, want] : fields_) {
      auto got = values.GetValue(field, &scratch);
      if (!got.ok()) return false;
      const Value& v = **got;
      if (const int64_t* i = v.AsInt()) {
        if (static_cast<uint64_t>(*i) != want.i) return false;
      } else if (const uint64_t* u = v.AsUint()) {
        if (*u != want.i) return false;
      } else if (const std::string* s = v.AsString()) {
        if (*s != want.s) return false;
      } else if (const bool* b = v.AsBool()) {
        if (*b != want.b) return false;
      } else {
        // Doubles, lists and other kinds end here: the mismatch is logged and counts as not equal,
        // without stopping the caller.
        Log().Warnf(
            "unexpected type {} in equals condition as it accepts only integers, strings, or "
            "booleans.",
            v.TypeName());
        return false;
      }
    }
    return true;
  }

  std::string String() const override {
    std::string out = "equals: ";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out += ", ";
      out += fields_[i].first + "=" + fields_[i].second.text;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, EqualsValue>> fields_;
};

// Shared by contains and regexp, which differ only in how their matchers were compiled. The name
// appears in the log message and in String, and has no effect on matching.
class MatcherCondition final : public Condition {
 public:
  MatcherCondition(std::string name,
                   std::vector<std::pair<std::string, common::match::Matcher>> fields,
                   std::vector<std::string> texts)
      : name_(std::move(name)), fields_(std::move(fields)), texts_(std::move(texts)) {}

  bool Check(const ValuesMap& values) const override {
    Value scratch;
    for (const auto& [field, matcher] : fields_) {
      auto got = values.GetValue(field, &scratch);
      if (!got.ok()) return false;
      const Value& v = **got;
      if (const std::string* s = v.AsString()) {
        if (!matcher.MatchString(*s)) return false;
      } else if (v.is_list()) {
        // A list is handed to the matcher whole, so how its elements count is decided there. Other
        // non-string values are logged and fail.
        if (!matcher.MatchAnyString(v)) return false;
      } else {
        Log().Warnf("unexpected type {} in {} condition as it accepts only strings.", v.TypeName(),
                    name_);
        return false;
      }
    }
    return true;
  }

  std::string String() const override {
    std::string out = name_ + ": ";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out += ", ";
      out += fields_[i].first + "=" + texts_[i];
    }
    return out;
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, common::match::Matcher>> fields_;
  // Runs parallel to fields_: texts_[i] is the source text of the matcher in fields_[i]. String
  // indexes both with the same i, so they must have equal length and order.
  std::vector<std::string> texts_;
};

// An empty optional means that side is not limited, which keeps an absent bound distinct from a
// bound of 0.
struct RangeBounds {
  std::optional<double> gte, gt, lte, lt;
};

// Holds one entry per field, with up to four bounds that must all hold. The map also makes Check
// and String go through the fields in key order.
class RangeCondition final : public Condition {
 public:
  explicit RangeCondition(std::map<std::string, RangeBounds> fields) : fields_(std::move(fields)) {}

  bool Check(const ValuesMap& values) const override {
    Value scratch;
    for (const auto& [field, r] : fields_) {
      auto got = values.GetValue(field, &scratch);
      if (!got.ok()) return false;
      const Value& v = **got;
      double x;
      if (const int64_t* i = v.AsInt()) {
        // Bounds are doubles, so integers are compared as doubles too. That is exact up to 2^53;
        // 9007199254740993, for example, is rounded to 9007199254740992 before the comparison.
        x = static_cast<double>(*i);
      } else if (const uint64_t* u = v.AsUint()) {
        x = static_cast<double>(*u);
      } else if (const double* d = v.AsDouble()) {
        x = *d;
      } else if (const common::Float* f = v.AsFloat()) {
        x = f->value;
      } else {
        Log().Warnf("unexpected type {} in range condition.", v.TypeName());
        return false;
      }
      // With gte=400 and lt=500, 400 passes because 400 < 400 is false, and 500 fails because 500
      // < 500 is false and gets negated. The negated form of the strict tests also makes them
      // reject NaN, which the inclusive tests let through.
      if (r.gte && x < *r.gte) return false;
      if (r.gt && !(x > *r.gt)) return false;
      if (r.lte && x > *r.lte) return false;
      if (r.lt && !(x < *r.lt)) return false;
    }
    return true;
  }

  std::string String() const override {
    std::string out = "range: ";
    bool first = true;
    for (const auto& [field, r] : fields_) {
      if (!first) out += ", ";
      first = false;
      out += field + ":[";
      std::string bounds;
      // Appends one bound and skips those not set. For a field load with gte=0.5 and lt=1.5 the
      // result is "load:[gte=0.5 lt=1.5]".
      auto add = [&](const char* op, const std::optional<double>& b) {
        if (!b) return;
        if (!bounds.empty()) bounds += " ";
        bounds += fmt::format("{}={}", op, *b);
      };
      add("gte", r.gte);
      add("gt", r.gt);
      add("lte", r.lte);
      add("lt", r.lt);
      out += bounds + "]";
    }
    return out;
  }

 private:
  std::map<std::string, RangeBounds> fields_;
};

class HasFieldsCondition final : public Condition {
 public:
  explicit HasFieldsCondition(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  bool Check(const ValuesMap& values) const override {
    Value scratch;
    for (const std::string& f : fields_) {
      // Only the success of the lookup counts; the type and content of the value are not looked
      // at.
      if (!values.GetValue(f, &scratch).ok()) return false;
    }
    return true;
  }

  std::string String() const override {
    return fmt::format("has_fields: [{}]", fmt::join(fields_, " "));
  }

 private:
  std::vector<std::string> fields_;
};

// The text of a configured value as it reads in messages.
std::string Text(const cfg::Value& v) { return v.is_null() ? "<nil>" : v.ToText(); }

// Flattens the fields and insists on strings: a configured number 200 is an error here, not the
// text "200". One bad leaf fails the whole set.
platform::Result<std::vector<std::pair<std::string, std::string>>> StringFields(
    const cfg::Value& fields) {
  SKARVEL_ASSIGN_OR_RETURN(auto flat, FlattenFields(fields));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [key, v] : flat) {
    if (!v.is_string()) {
      return platform::Status::Invalid(
          fmt::format("unexpected type {} of {}", v.TypeName(), Text(v)));
    }
    out.emplace_back(key, v.as_string());
  }
  return out;
}

platform::Result<double> ExtractFloat(const cfg::Value& v) {
  switch (v.type()) {
    case cfg::Value::Type::kInt:
      return static_cast<double>(v.as_int());
    case cfg::Value::Type::kUint:
      return static_cast<double>(v.as_uint());
    case cfg::Value::Type::kFloat:
      return v.as_float();
    case cfg::Value::Type::kString: {
      const std::string& s = v.as_string();
      char* end = nullptr;
      // strtod sets errno on a range error but doesn't clear it on success, so a leftover ERANGE
      // must be wiped first.
      errno = 0;
      double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      // strtod stops quietly at the first character it can't use, so the end pointer must reach
      // the end of the text: "10ms" stops after 10 and is rejected. It also skips leading blanks,
      // hence the separate test of the first character. The empty check comes first because end is
      // still null and s[0] holds no digit then.
      if (s.empty() || end != s.c_str() + s.size() ||
          std::isspace(static_cast<unsigned char>(s[0]))) {
        return platform::Status::Invalid(
            fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", s));
      }
      // ERANGE can also report underflow, so the result must be infinite as well. "1e999" is
      // refused, while "1e-999" is accepted as a value at or near 0.
      if (errno == ERANGE && std::isinf(d)) {
        return platform::Status::Invalid(
            fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", s));
      }
      return d;
    }
    default:
      return platform::Status::Invalid(
          fmt::format("unknown type {} passed to ExtractFloat", v.TypeName()));
  }
}

}  // namespace

// Fills the one slot that fits each leaf's type. Floats and nulls are refused, so a condition that
// exists holds only kinds that Check can compare.
platform::Result<std::unique_ptr<Condition>> NewEqualsCondition(const cfg::Value& fields) {
  SKARVEL_ASSIGN_OR_RETURN(auto flat, FlattenFields(fields));
  std::vector<std::pair<std::string, EqualsValue>> out;
  for (auto& [key, v] : flat) {
    EqualsValue ev;
    ev.text = Text(v);
    if (v.is_int()) {
      // Must stay the same cast as the one in EqualsCondition::Check, or negative numbers would
      // stop matching.
      ev.i = static_cast<uint64_t>(v.as_int());
    } else if (v.is_uint()) {
      ev.i = v.as_uint();
    } else if (v.is_string()) {
      ev.s = v.as_string();
    } else if (v.is_bool()) {
      ev.b = v.as_bool();
    } else {
      return platform::Status::Invalid(
          fmt::format("condition attempted to set '{}' -> '{}' and encountered unexpected type "
                      "'{}', only strings, ints, and booleans are allowed",
                      key, Text(v), v.TypeName()));
    }
    out.emplace_back(key, std::move(ev));
  }
  return std::unique_ptr<Condition>(new EqualsCondition(std::move(out)));
}

platform::Result<std::unique_ptr<Condition>> NewContainsCondition(const cfg::Value& fields) {
  SKARVEL_ASSIGN_OR_RETURN(auto strings, StringFields(fields));
  std::vector<std::pair<std::string, common::match::Matcher>> matchers;
  std::vector<std::string> texts;
  for (auto& [key, s] : strings) {
    // CompileString returns a matcher directly, so unlike regexp there is no compile error to pass
    // on.
    matchers.emplace_back(key, common::match::Matcher::CompileString(s));
    texts.push_back(s);
  }
  return std::unique_ptr<Condition>(
      new MatcherCondition("contains", std::move(matchers), std::move(texts)));
}

platform::Result<std::unique_ptr<Condition>> NewRegexpCondition(const cfg::Value& fields) {
  SKARVEL_ASSIGN_OR_RETURN(auto strings, StringFields(fields));
  std::vector<std::pair<std::string, common::match::Matcher>> matchers;
  std::vector<std::string> texts;
  for (auto& [key, s] : strings) {
    // A pattern that doesn't compile fails the construction, so Check only ever sees finished
    // matchers.
    SKARVEL_ASSIGN_OR_RETURN(common::match::Matcher m, common::match::Matcher::Compile(s));
    matchers.emplace_back(key, std::move(m));
    texts.push_back(s);
  }
  return std::unique_ptr<Condition>(
      new MatcherCondition("regexp", std::move(matchers), std::move(texts)));
}

platform::Result<std::unique_ptr<Condition>> NewRangeCondition(const cfg::Value& fields) {
  SKARVEL_ASSIGN_OR_RETURN(auto flat, FlattenFields(fields));
  std::map<std::string, RangeBounds> bounds;
  for (auto& [key, v] : flat) {
    // The bound is converted before the operator is examined, so for a leaf with both a bad number
    // and an unknown operator the number is what gets reported.
    SKARVEL_ASSIGN_OR_RETURN(double bound, ExtractFloat(v));
    // The last dot separates field and operator, because field names contain dots themselves:
    // "http.code.gte" gives the field "http.code" and the operator "gte".
    size_t dot = key.rfind('.');
    std::string field = dot == std::string::npos ? key : key.substr(0, dot);
    std::string op = dot == std::string::npos ? key : key.substr(dot + 1);
    // Creates the entry on first use and finds it again later, so "http.code.gte" and
    // "http.code.lt" end up in one RangeBounds. An unknown operator returns below, and the partly
    // filled map is dropped.
    RangeBounds& r = bounds[field];
    if (op == "gte") {
      r.gte = bound;
    } else if (op == "gt") {
      r.gt = bound;
    } else if (op == "lte") {
      r.lte = bound;
    } else if (op == "lt") {
      r.lt = bound;
    } else {
      return platform::Status::Invalid(fmt::format("unexpected range operator {}", op));
    }
  }
  return std::unique_ptr<Condition>(new RangeCondition(std::move(bounds)));
}

std::unique_ptr<Condition> NewHasFieldsCondition(std::vector<std::string> fields) {
  return std::make_unique<HasFieldsCondition>(std::move(fields));
}

}  // namespace torva::conditions
