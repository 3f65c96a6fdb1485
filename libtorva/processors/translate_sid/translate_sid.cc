/*
 * Looks up the account behind the identifier in one event field and writes up to three of its
 * attributes back to the event. Run hands the work to Translate and decides from the returned
 * status whether the caller sees an error; the event is handed back in either case. The lookup is
 * injected at construction, so Register can bind the platform's own while NewWithLookup accepts
 * another.
 */
#include "libtorva/processors/translate_sid/translate_sid.h"

#include <fmt/format.h>

#include <vector>

namespace torva::processors::translate_sid {
namespace {

// Unpacking demands only `field`. The rule that one of the targets must be set spans several
// settings, so NewWithLookup checks it.
struct Config {
  std::string field;
  std::string account_name_target;
  std::string account_type_target;
  std::string domain_target;
  bool ignore_missing = false;
  bool ignore_failure = false;
  static void Describe(cfg::Record<Config>& r) {
    r.Field("field", &Config::field, "required");
    r.Field("account_name_target", &Config::account_name_target);
    r.Field("account_type_target", &Config::account_type_target);
    r.Field("domain_target", &Config::domain_target);
    r.Field("ignore_missing", &Config::ignore_missing);
    r.Field("ignore_failure", &Config::ignore_failure);
  }
};

class TranslateSid final : public Processor {
 public:
  TranslateSid(Config c, AccountLookup lookup) : c_(std::move(c)), lookup_(std::move(lookup)) {}

  // `ignore_failure` hides every error, `ignore_missing` only key-not-found, so a number in the
  // field still fails under `ignore_missing`. Hiding an error undoes nothing: targets written
  // before another one failed stay in the returned event.
  RunResult Run(torva::Event event) override {
    platform::Status st = Translate(event);
    if (st.ok() || c_.ignore_failure || (c_.ignore_missing && common::IsKeyNotFound(st))) {
      return RunResult{std::move(event), platform::Status::OK()};
    }
    return RunResult{std::move(event), std::move(st)};
  }

  std::string String() const override {
    return fmt::format(
        "translate_sid=[field={}, account_name_target={}, account_type_target={}, "
        "domain_target={}]",
        c_.field, c_.account_name_target, c_.account_type_target, c_.domain_target);
  }

 private:
  platform::Status Translate(torva::Event& event) const {
    auto got = event.GetValue(c_.field);
    if (!got.ok()) return got.status();
    const std::string* sid = got->AsString();
    if (sid == nullptr) return platform::Status::Invalid("SID field value is not a string");
    // Capability identifiers name no account; they are not looked up.
    if (sid->starts_with("S-1-15-3-")) return platform::NoAccountMapping();
    auto account = lookup_(*sid);
    if (!account.ok()) return account.status();
    // Failures are collected instead of returned at once, so a target that cannot be written does
    // not keep the later ones from being tried.
    std::vector<platform::Status> errors;
    auto write = [&](const std::string& target, std::string value) {
      // An empty target means that this attribute is not wanted.
      if (target.empty()) return;
      auto put = event.PutValue(target, common::Value(std::move(value)));
      if (!put.ok()) errors.push_back(put.status());
    };
    write(c_.account_name_target, account->name);
    write(c_.account_type_target, AccountTypeName(account->type));
    write(c_.domain_target, account->domain);
    return platform::Status::Join(errors);
  }

  const Config c_;
  const AccountLookup lookup_;
};

}  // namespace

std::string AccountTypeName(uint32_t type) {
  // The position in the table is the type number, so the order of the entries matters.
  static constexpr const char* kNames[] = {"",
                                           "User",
                                           "Group",
                                           "Domain",
                                           "Alias",
                                           "Well Known Group",
                                           "Deleted Account",
                                           "Invalid",
                                           "Unknown",
                                           "Computer",
                                           "Label",
                                           "Logon Session"};
  // With twelve entries, 11 gives "Logon Session" and 12 falls through to the decimal text "12".
  if (type < std::size(kNames)) return kNames[type];
  return std::to_string(type);
}

platform::Result<std::shared_ptr<Processor>> NewWithLookup(const cfg::Config& settings,
                                                           AccountLookup lookup) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  // Tested only after a successful unpack, so that an earlier error, such as a missing `field`, is
  // reported and not replaced. Both kinds get the same prefix below.
  if (st.ok() && c.account_name_target.empty() && c.account_type_target.empty() &&
      c.domain_target.empty()) {
    st = platform::Status::Invalid(
        "at least one target field must be configured (set account_name_target, "
        "account_type_target, and/or domain_target)");
  }
  if (!st.ok()) return st.Wrap("fail to unpack the translate_sid configuration");
  return std::shared_ptr<Processor>(
      std::make_shared<TranslateSid>(std::move(c), std::move(lookup)));
}

platform::Status Register(Registry& registry) {
  auto ctor = [](const cfg::Config& settings) {
    return NewWithLookup(settings, platform::LookupAccountSid);
  };
  SKARVEL_RETURN_IF_ERROR(registry.Register("translate_sid", ctor));
  return registry.RegisterForScripts("TranslateSID", ctor);
}

}  // namespace torva::processors::translate_sid
