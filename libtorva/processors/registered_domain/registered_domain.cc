/*
 * Reads a host name from one event field and writes its registered domain to another. New unpacks
 * the settings and makes sure the suffix list is there, then builds a processor whose settings
 * stay constant. On each event Run calls Apply, which reads, looks up and writes in that order and
 * turns failures into errors or ignores them as the settings say.
 */
#include "libtorva/processors/registered_domain/registered_domain.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/common/json_encoder.h"
#include "libtorva/logp/logger.h"
#include "libtorva/processors/registered_domain/public_suffix.h"

namespace torva::processors::registered_domain {
namespace {

// The two names are required, so Unpack fails without them. The flags default to false, which
// makes failures errors unless a user says otherwise.
struct Config {
  std::string field;
  std::string target_field;
  bool ignore_missing = false;
  bool ignore_failure = false;
  std::string id;
  static void Describe(cfg::Record<Config>& r) {
    r.Field("field", &Config::field, "required");
    r.Field("target_field", &Config::target_field, "required");
    r.Field("ignore_missing", &Config::ignore_missing);
    r.Field("ignore_failure", &Config::ignore_failure);
    r.Field("id", &Config::id);
  }
};

class RegisteredDomainProcessor final : public Processor {
 public:
  explicit RegisteredDomainProcessor(Config c) : c_(std::move(c)) {}

  // Hands the event back on failure as well, so this processor never drops one. Apply must finish
  // before the event is moved into the result.
  RunResult Run(torva::Event event) override {
    platform::Status st = Apply(event);
    return RunResult{std::move(event), std::move(st)};
  }

  // Writes the settings as JSON with fixed key order. Strings go through the JSON encoder because
  // field names and ids may hold characters that need escaping.
  std::string String() const override {
    std::string out = "registered_domain={\"Field\":";
    common::AppendJsonString(&out, c_.field);
    out += ",\"TargetField\":";
    common::AppendJsonString(&out, c_.target_field);
    out += fmt::format(",\"IgnoreMissing\":{},\"IgnoreFailure\":{},\"ID\":", c_.ignore_missing,
                       c_.ignore_failure);
    common::AppendJsonString(&out, c_.id);
    out += '}';
    return out;
  }

 private:
  platform::Status Apply(torva::Event& event) const {
    auto got = event.GetValue(c_.field);
    if (!got.ok()) {
      // The only step that `ignore_missing` covers. A field that is present but holds a number
      // still fails under it, and needs `ignore_failure`.
      if (c_.ignore_missing || c_.ignore_failure) return platform::Status::OK();
      return got.status().Wrap(
          fmt::format("registered_domain source field [{}] not found", c_.field));
    }
    const std::string* host = got->AsString();
    if (host == nullptr) {
      if (c_.ignore_failure) return platform::Status::OK();
      return platform::Status::Invalid(
          fmt::format("registered_domain source field [{}] is not a string", c_.field));
    }
    // The result is a string of its own and `host` is not read after this, so `target_field` may
    // name the same field as `field`.
    auto domain = RegisteredDomain(*host);
    if (!domain.ok()) {
      if (c_.ignore_failure) return platform::Status::OK();
      return domain.status().Wrap("failed to determine the registered domain");
    }
    auto put = event.PutValue(c_.target_field, common::Value(std::move(domain).value()));
    if (!put.ok() && !c_.ignore_failure) {
      return put.status().Wrap(
          fmt::format("failed to write registered domain to target field [{}]", c_.target_field));
    }
    return platform::Status::OK();
  }

  const Config c_;
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap("fail to unpack the registered_domain processor configuration");
  // Checked while the configuration is built, so a system without a list fails at once and not on
  // each event.
  SKARVEL_RETURN_IF_ERROR(PublicSuffixListStatus());
  logp::Logger("cfgwarn").Warnf("BETA: The registered_domain processor is beta.");
  return std::shared_ptr<Processor>(std::make_shared<RegisteredDomainProcessor>(std::move(c)));
}

}  // namespace

// Puts the same constructor under two names, one for configurations and one for scripts. If the
// second is refused, the first stays registered.
platform::Status Register(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register("registered_domain", New));
  return registry.RegisterForScripts("RegisteredDomain", New);
}

}  // namespace torva::processors::registered_domain
