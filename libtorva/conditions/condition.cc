/*
 * Turns a configuration dictionary into a tree of condition objects and evaluates the logical
 * nodes of that tree. NewCondition checks the dictionary and hands it to Build, which tries the
 * known tests in a fixed order and uses the first usable one. Field tests go to their own
 * builders, while `or`, `and` and `not` call NewCondition again for what they contain. Check later
 * walks the finished tree, reading values through a ValuesMap over an event or a plain map.
 */
#include "libtorva/conditions/condition.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/conditions/field_conditions.h"
#include "libtorva/logp/logger.h"

namespace torva::conditions {
namespace {

using common::Value;

class LogicalCondition final : public Condition {
 public:
  LogicalCondition(bool is_and, std::vector<std::unique_ptr<Condition>> members)
      : and_(is_and), members_(std::move(members)) {}

  bool Check(const ValuesMap& values) const override {
    for (const auto& m : members_) {
      // One loop serves both operators by stopping at the first member that differs from and_. For
      // `and`, a false member returns false; for `or`, where and_ is false, a true member returns
      // true. With no members the result would be and_, but Build passes over empty lists.
      if (m->Check(values) != and_) return !and_;
    }
    return and_;
  }

  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < members_.size(); ++i) {
      // Nested groups get no brackets: an `and` of b and c inside an `or` after a reads "a or b
      // and c".
      if (i > 0) out += and_ ? " and " : " or ";
      out += members_[i]->String();
    }
    return out;
  }

 private:
  bool and_;
  std::vector<std::unique_ptr<Condition>> members_;
};

class NotCondition final : public Condition {
 public:
  explicit NotCondition(std::unique_ptr<Condition> inner) : inner_(std::move(inner)) {}
  // A test that is false because its field is missing or of the wrong type becomes true here.
  bool Check(const ValuesMap& values) const override { return !inner_->Check(values); }
  std::string String() const override { return "!" + inner_->String(); }

 private:
  std::unique_ptr<Condition> inner_;
};

// The configured value under a direct key, or nullopt when it is absent or null.
platform::Result<std::optional<cfg::RawValue>> Present(const cfg::Config& config,
                                                       std::string_view key) {
  if (!config.HasField(key)) return std::optional<cfg::RawValue>();
  SKARVEL_ASSIGN_OR_RETURN(std::optional<cfg::RawValue> raw, config.Lookup(key));
  // A null value counts as absent, so `equals: null` does not stop Build from using a later test.
  if (raw && raw->IsNull()) raw.reset();
  return raw;
}

// Build uses this to see whether an `or` or `and` value is empty; a scalar is neither list nor
// map, so it goes on to NewLogical.
platform::Result<cfg::Value> GenericOf(const cfg::RawValue& raw) {
  if (raw.IsScalar()) return raw.Scalar();
  return raw.Config().ToValue();
}

// A field map of equals, contains, regexp, range or network as a generic value.
platform::Result<cfg::Value> FieldMap(const cfg::RawValue& raw) {
  if (!raw.IsDict()) return platform::Status::Invalid("wrong type, expect map");
  return raw.Config().ToValue();
}

platform::Result<std::vector<cfg::Config>> Members(const cfg::RawValue& raw) {
  std::vector<cfg::Config> out;
  SKARVEL_ASSIGN_OR_RETURN(std::vector<cfg::RawValue> elems, raw.Elements());
  for (const cfg::RawValue& e : elems) {
    if (!e.IsDict()) return e.Error("type mismatch");
    out.push_back(e.Config());
  }
  return out;
}

// Members are built in list order, and the first error is returned unchanged; the members built so
// far are freed with the vector.
platform::Result<std::unique_ptr<Condition>> NewLogical(const cfg::RawValue& raw, bool is_and) {
  SKARVEL_ASSIGN_OR_RETURN(std::vector<cfg::Config> configs, Members(raw));
  std::vector<std::unique_ptr<Condition>> members;
  for (const cfg::Config& c : configs) {
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Condition> m, NewCondition(c));
    members.push_back(std::move(m));
  }
  return std::unique_ptr<Condition>(new LogicalCondition(is_and, std::move(members)));
}

platform::Result<std::vector<std::string>> FieldNames(const cfg::RawValue& raw) {
  std::vector<std::string> out;
  SKARVEL_ASSIGN_OR_RETURN(std::vector<cfg::RawValue> elems, raw.Elements());
  for (const cfg::RawValue& e : elems) {
    // Numbers and booleans are accepted as names through their text; null, lists and dictionaries
    // are refused.
    if (!e.IsScalar() || e.IsNull()) return e.Error("type mismatch");
    out.push_back(e.Scalar().ToText());
  }
  return out;
}

// Builds the first usable test of the configuration, or nullptr when there is none.
platform::Result<std::unique_ptr<Condition>> Build(const cfg::Config& config) {
  using Builder = platform::Result<std::unique_ptr<Condition>> (*)(const cfg::Value&);
  // The order of this table is the precedence: with both `contains` and `equals` present, `equals`
  // is used wherever it stands in the file. An error in the chosen test is returned, and later
  // tests are not tried.
  static const std::pair<std::string_view, Builder> kFieldTests[] = {
      {"equals", &NewEqualsCondition},
      {"contains", &NewContainsCondition},
      {"regexp", &NewRegexpCondition},
      {"range", &NewRangeCondition},
  };
  for (const auto& [key, build] : kFieldTests) {
    SKARVEL_ASSIGN_OR_RETURN(auto raw, Present(config, key));
    if (!raw) continue;
    SKARVEL_ASSIGN_OR_RETURN(cfg::Value fields, FieldMap(*raw));
    return build(fields);
  }
  SKARVEL_ASSIGN_OR_RETURN(auto has_fields, Present(config, "has_fields"));
  if (has_fields) {
    SKARVEL_ASSIGN_OR_RETURN(std::vector<std::string> names, FieldNames(*has_fields));
    return NewHasFieldsCondition(std::move(names));
  }
  SKARVEL_ASSIGN_OR_RETURN(auto network, Present(config, "network"));
  if (network) {
    SKARVEL_ASSIGN_OR_RETURN(cfg::Value fields, FieldMap(*network));
    // An empty `network` map is passed over and the search goes on, unlike `equals: {}`, which is
    // handed to its builder. FieldMap has already refused anything but a dictionary.
    if (!fields.as_map().empty()) return NewNetworkCondition(fields);
  }
  for (std::string_view key : {"or", "and"}) {
    SKARVEL_ASSIGN_OR_RETURN(auto raw, Present(config, key));
    if (!raw) continue;
    SKARVEL_ASSIGN_OR_RETURN(cfg::Value list, GenericOf(*raw));
    bool empty =
        (list.is_list() && list.as_list().empty()) || (list.is_map() && list.as_map().empty());
    // An empty `or` falls through to `and`. The members are read from the raw value, not from
    // `list`, because NewCondition needs configuration objects.
    if (!empty) return NewLogical(*raw, key == "and");
  }
  SKARVEL_ASSIGN_OR_RETURN(auto inner, Present(config, "not"));
  if (inner) {
    if (!inner->IsDict()) return inner->Error("type mismatch");
    // Calling NewCondition instead of Build turns an inner dictionary without a usable test into
    // an error, so NotCondition never holds null.
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Condition> c, NewCondition(inner->Config()));
    return std::unique_ptr<Condition>(new NotCondition(std::move(c)));
  }
  return std::unique_ptr<Condition>();
}

}  // namespace

platform::Result<const Value*> EventValues::GetValue(std::string_view key, Value* scratch) const {
  if (!key.starts_with('@')) return event_.fields.GetValue(key);
  // Keys starting with '@' yield a value that is stored in the caller's scratch, so `scratch` must
  // not be null for them; other keys point straight into the event's fields.
  SKARVEL_ASSIGN_OR_RETURN(*scratch, event_.GetValue(key));
  return static_cast<const Value*>(scratch);
}

platform::Result<const Value*> MapStrValues::GetValue(std::string_view key, Value*) const {
  return map_.GetValue(key);
}

platform::Result<std::unique_ptr<Condition>> NewCondition(const cfg::Config& config) {
  if (config.IsNil()) return platform::Status::Invalid("missing condition config");
  if (!config.IsDict()) return platform::Status::Invalid("missing or invalid condition");
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Condition> c, Build(config));
  if (!c) return platform::Status::Invalid("missing or invalid condition");
  // Logged after Build returns, so the members of a nested condition appear before the condition
  // that holds them.
  logp::Debug("conditions", "New condition {}", c->String());
  return c;
}

}  // namespace torva::conditions
