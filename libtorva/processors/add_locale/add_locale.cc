/*
 * Writes the local time zone into events, as an abbreviation or as an offset from UTC. New checks
 * the format once and reduces it to a bool, so RunInPlace has no text to compare and no bad format
 * to handle. The zone is looked up again for each event, so a change to or from summer time shows
 * without a rebuild.
 */
#include "libtorva/processors/add_locale/add_locale.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/in_place.h"
#include "platform/timezone.h"

namespace torva::processors::add_locale {
namespace {

struct Config {
  std::string format = "offset";
  static void Describe(cfg::Record<Config>& r) { r.Field("format", &Config::format); }
};

class AddLocale final : public Processor, public InPlace {
 public:
  explicit AddLocale(bool abbreviation) : abbreviation_(abbreviation) {}

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }

  bool RunInPlace(torva::Event& event, platform::Status*) override {
    platform::LocalZone zone = platform::LocalZoneAt(std::chrono::system_clock::now());
    // Only the chosen form is made: the abbreviation is moved out of the local zone value, or the
    // offset is formatted.
    common::Value v(abbreviation_ ? std::move(zone.abbreviation)
                                  : FormatOffset(zone.offset_seconds));
    // The processor never fails; a field map that cannot take the key is left as it is.
    (void)event.fields.Put("event.timezone", std::move(v));
    return true;
  }

  std::string String() const override {
    // Reports the format in lower case, however the settings spelled it.
    return abbreviation_ ? "add_locale=[format=abbreviation]" : "add_locale=[format=offset]";
  }

 private:
  const bool abbreviation_;
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap("fail to unpack the add_locale configuration");
  // Lowers a copy, since the error below quotes c.format as the user wrote it.
  std::string format = c.format;
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (format != "offset" && format != "abbreviation") {
    return platform::Status::Invalid(fmt::format(
        "'{}' is not a valid format option for the add_locale processor. Valid options are "
        "'abbreviation' and 'offset'.",
        c.format));
  }
  return std::shared_ptr<Processor>(std::make_shared<AddLocale>(format == "abbreviation"));
}

}  // namespace

std::string FormatOffset(int32_t offset_seconds) {
  // The sign is taken off before dividing, so that neither hours nor minutes can come out
  // negative. For -12600 seconds this gives 210 minutes, then 3 and 30, printed as "-03:30".
  // Seconds beyond a whole minute are dropped.
  const int32_t minutes = std::abs(offset_seconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

platform::Status Register(Registry& registry) {
  // A failure here returns at once, so the script name is not registered without the configuration
  // name.
  SKARVEL_RETURN_IF_ERROR(registry.Register("add_locale", New));
  return registry.RegisterForScripts("AddLocale", New);
}

}  // namespace torva::processors::add_locale
