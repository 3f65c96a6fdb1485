/*
 * Builds the add_id processor from its settings and gives each event it runs on a fresh
 * identifier. New unpacks Config, and TypeSetting checks the type during that unpacking, so a bad
 * type fails the build and not an event. At run time RunInPlace does the work and Run only wraps
 * it. Identifiers come from the one generator of the process, so several add_id instances draw
 * from a single sequence.
 */
#include "libtorva/processors/add_id/add_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/add_id/generator.h"
#include "libtorva/processors/in_place.h"

namespace torva::processors::add_id {
namespace {

// The generator type; "vaultix" (in any letter case) is the only one.
struct TypeSetting {
  std::string name = "vaultix";
  static platform::Status Unpack(const cfg::RawValue& raw, TypeSetting* out) {
    SKARVEL_ASSIGN_OR_RETURN(std::string name, cfg::detail::ToText(raw));
    std::string lower = name;
    // The check lowers a copy so that the error can quote the text as written: UUID gives "invalid
    // type [UUID]". The lambda takes unsigned char because std::tolower is undefined for negative
    // char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower != "vaultix") return raw.Error(fmt::format("invalid type [{}]", name));
    out->name = lower;
    return platform::Status::OK();
  }
};

struct Config {
  std::string target_field = "@metadata._id";
  TypeSetting type;
  static void Describe(cfg::Record<Config>& r) {
    r.Field("target_field", &Config::target_field);
    r.Field("type", &Config::type);
  }
};

class AddId final : public Processor, public InPlace {
 public:
  explicit AddId(Config c) : c_(std::move(c)) {}

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }

  bool RunInPlace(torva::Event& event, platform::Status* error) override {
    // The identifier is drawn before the put is tried, so a failed put still uses up a sequence
    // number.
    auto put = event.PutValue(c_.target_field, common::Value(IdGenerator::Shared().Next()));
    if (put.ok()) return true;
    *error = put.status().Wrap("failed to compute ID");
    return false;
  }

  std::string String() const override {
    return fmt::format("add_id=[target_field=[{}]]", c_.target_field);
  }

 private:
  const Config c_;
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) {
    // Keeps the code of the unpacking error and only puts context in front of its message.
    return platform::Status(
        st.code(),
        fmt::format("failed to unpack add_id processor configuration: {}", st.message()));
  }
  return std::shared_ptr<Processor>(std::make_shared<AddId>(std::move(c)));
}

}  // namespace

platform::Status Register(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register("add_id", New));
  return registry.RegisterForScripts("AddID", New);
}

}  // namespace torva::processors::add_id
