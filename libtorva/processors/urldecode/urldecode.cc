/*
 * Decodes URL-escaped strings in configured pairs of event fields. Apply passes the pairs by index
 * to actions::ApplyEntries, which calls Decode for each one and applies the failure policy taken
 * from `fail_on_error`. Decode fetches, checks, unescapes and stores a single value, and wraps the
 * error of whichever step fails with its own context. The configuration is constant after
 * construction.
 */
#include "libtorva/processors/urldecode/urldecode.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"
#include "libtorva/processors/actions/common.h"
#include "libtorva/processors/checks.h"

namespace torva::processors::urldecode {
namespace {

struct FromTo {
  std::string from;
  std::string to;
  static void Describe(cfg::Record<FromTo>& r) {
    r.Field("from", &FromTo::from, "required");
    r.Field("to", &FromTo::to);
  }
};

struct Config {
  std::vector<FromTo> fields;
  bool ignore_missing = false;
  bool fail_on_error = true;
  static void Describe(cfg::Record<Config>& r) {
    r.Field("fields", &Config::fields);
    r.Field("ignore_missing", &Config::ignore_missing);
    r.Field("fail_on_error", &Config::fail_on_error);
  }
};

// Returns -1 for anything but a hexadecimal digit, which lets QueryUnescape treat a bad digit and
// a missing one alike.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class UrlDecode final : public actions::InPlaceAction {
 public:
  explicit UrlDecode(Config c) : c_(std::move(c)), log_("urldecode") {}

  platform::Status Apply(torva::Event& event) override {
    // The prefix goes into the event's "error.message"; the status that Apply returns carries the
    // pair's own error without it.
    actions::Discipline d{c_.fail_on_error, true,
                          "failed to decode fields in urldecode processor: ", &log_};
    return actions::ApplyEntries(event, d, c_.fields.size(), [this](torva::Event& e, size_t i) {
      return Decode(e, c_.fields[i]);
    });
  }

  std::string String() const override {
    std::string out = "urldecode=[";
    for (size_t i = 0; i < c_.fields.size(); ++i) {
      if (i > 0) out += ' ';
      out += fmt::format("{{From:{} To:{}}}", c_.fields[i].from, c_.fields[i].to);
    }
    return out + "]";
  }

 private:
  // Stores only after the whole text has been decoded, so a bad escape near the end leaves the
  // target untouched.
  platform::Status Decode(torva::Event& event, const FromTo& pair) const {
    auto got = event.GetValue(pair.from);
    if (!got.ok()) {
      // A missing source under `ignore_missing` counts as success and the pair writes nothing.
      // Other fetch errors are still reported.
      if (c_.ignore_missing && actions::IsMissing(got.status())) return platform::Status::OK();
      return platform::Status(got.status().code(),
                              fmt::format("could not fetch value for key: {}, Error: {}", pair.from,
                                          got.status().message()));
    }
    const std::string* text = got->AsString();
    if (text == nullptr) {
      return platform::Status::Invalid(
          fmt::format("invalid type for `from`, expecting a string received {}", got->TypeName()));
    }
    auto decoded = QueryUnescape(*text);
    if (!decoded.ok()) {
      return platform::Status::Invalid(
          fmt::format("error trying to URL-decode {}: {}", *text, decoded.status().message()));
    }
    const std::string& target = pair.to.empty() ? pair.from : pair.to;
    // A copy is moved into the event because the error text below still needs the decoded string.
    std::string value = *decoded;
    auto put = event.PutValue(target, common::Value(std::move(value)));
    if (!put.ok()) {
      return platform::Status(
          put.status().code(),
          fmt::format("could not put value: {}: {}, {}", *decoded, target, put.status().message()));
    }
    return platform::Status::OK();
  }

  const Config c_;
  logp::Logger log_;
};

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) {
    return platform::Status(
        st.code(),
        fmt::format("failed to unpack the configuration of urldecode processor: {}", st.message()));
  }
  return std::shared_ptr<Processor>(std::make_shared<UrlDecode>(std::move(c)));
}

}  // namespace

platform::Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  // Enough for every input: an escape shrinks from three characters to one and all others keep
  // their length.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // The bounds are tested before each read, so a text that ends in "%" or "%4" yields -1 here
      // instead of reading past the end.
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return platform::Status::Invalid(
            fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
      }
      // For "%41" this is 4 << 4 | 1 = 65, the letter A. The byte is not scanned again, so "%2B"
      // gives a plain "+" and not a blank.
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Skips the two digits; the loop's own increment steps past the "%".
      i += 2;
    }
  }
  return out;
}

platform::Status Register(Registry& registry) {
  // The settings checks wrap only this registration; the script constructor below is New itself.
  SKARVEL_RETURN_IF_ERROR(registry.Register(
      "urldecode",
      ConfigChecked(New, {RequireFields({"fields"}),
                          AllowedFields({"fields", "ignore_missing", "fail_on_error"})})));
  return registry.RegisterForScripts("URLDecode", New);
}

}  // namespace torva::processors::urldecode
