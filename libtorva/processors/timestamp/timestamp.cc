/*
 * Turns an event field into a UTC instant and stores it in the event. New unpacks the settings,
 * resolves the zone, compiles the layouts and tries them on the configured samples before it
 * creates a processor. At run time Apply looks the field up, takes an instant as it is and
 * otherwise has the Parser try its entries in order. That first pass collects no reasons; a second
 * one builds the error after a failure.
 */
#include "libtorva/processors/timestamp/timestamp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <utility>

#include "libtorva/logp/logger.h"
#include "libtorva/processors/in_place.h"
#include "libtorva/processors/timestamp/config.h"

namespace torva::processors::timestamp {
namespace {

using common::Time;
using common::Value;

constexpr std::string_view kTimestampKey = "@timestamp";

// A value as messages print it: text as it is, times in their plain form, the rest as JSON.
std::string ValueText(const Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  if (const Time* t = v.AsTime()) return t->String();
  return v.String();
}

// Seconds (or milliseconds, `per_second` 1000) since the epoch as an instant: integers exactly,
// floats to whole nanoseconds.
bool FromEpoch(const Value& value, int64_t per_second, Time* out) {
  // Integers go first because a double holds whole numbers exactly only up to 2^53. With
  // `per_second` 1000, 1591000000123 gives 1591000000 s and 123 * 1'000'000 ns, while -1 gives 0 s
  // and -1'000'000 ns, so FromUnix has to accept negative nanoseconds.
  if (std::optional<int64_t> i = common::TryToInt(value)) {
    *out = Time::FromUnix(*i / per_second, *i % per_second * (1'000'000'000 / per_second));
    return true;
  }
  std::optional<double> f = common::TryToFloat64(value);
  // Beyond some 285 million years nothing is a plausible time.
  if (!f || !std::isfinite(*f) || std::fabs(*f) > 9e15 * static_cast<double>(per_second)) {
    return false;
  }
  // Truncation goes toward zero, so both parts keep the sign: -1.5 s becomes -1 s and -500'000'000
  // ns.
  const double whole = std::trunc(*f);
  // The bound above also keeps this cast in range: at most 9e18 for milliseconds, below the int64
  // limit of about 9.22e18.
  const int64_t units = static_cast<int64_t>(whole);
  const int64_t nanos_per_unit = 1'000'000'000 / per_second;
  const int64_t frac_nanos =
      static_cast<int64_t>((*f - whole) * static_cast<double>(nanos_per_unit));
  *out = Time::FromUnix(units / per_second, units % per_second * nanos_per_unit + frac_nanos);
  return true;
}

class Timestamp final : public Processor, public InPlace {
 public:
  Timestamp(Config c, Parser parser, logp::Logger log)
      : c_(std::move(c)), parser_(std::move(parser)), log_(std::move(log)) {
    // Read once, so a later change of the log level does not reach this instance.
    debug_ = log_.IsDebug();
  }

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }
  // Returns true even on failure, which keeps the event; the outcome travels in `error`.
  bool RunInPlace(torva::Event& event, platform::Status* error) override {
    *error = Apply(event);
    return true;
  }

  std::string String() const override {
    return fmt::format("timestamp=[field={}, target_field={}, timezone={}, layouts=[{}]]", c_.field,
                       c_.target_field, parser_.zone().name(), fmt::join(c_.layouts, " "));
  }

 private:
  platform::Status Apply(torva::Event& event) const {
    Value copied;
    const Value* value = nullptr;
    platform::Status lookup;
    // Keys with '@' come back by value and need `copied` to outlive the lookup; other keys give a
    // pointer into the event's own fields.
    if (c_.field.starts_with('@')) {
      auto got = event.GetValue(c_.field);
      if (got.ok()) {
        copied = std::move(got).value();
        value = &copied;
      } else {
        lookup = got.status();
      }
    } else {
      auto got = event.fields.GetValue(c_.field);
      if (got.ok()) {
        value = *got;
      } else {
        lookup = got.status();
      }
    }
    if (value == nullptr) {
      // `ignore_failure` covers every lookup error, `ignore_missing` just an absent key, so a path
      // through a non-map still fails.
      if (c_.ignore_failure) return platform::Status::OK();
      if (c_.ignore_missing && common::IsKeyNotFound(lookup)) return platform::Status::OK();
      return lookup.Wrap("failed to get time field " + c_.field);
    }

    Time t;
    if (const Time* already = value->AsTime()) {
      t = already->UTC();
    } else if (!parser_.Parse(*value, &t)) {
      // Runs the layouts again, this time keeping each reason, so values that parse never pay for
      // building messages.
      ParseError e = parser_.Explain(c_.field, *value);
      if (debug_) {
        log_.Debugw(c_.ignore_failure ? "(Ignored) Failure parsing time field."
                                      : "Failure parsing time field.",
                    {{"error", e.Detailed()}});
      }
      if (c_.ignore_failure) return platform::Status::OK();
      // The returned error names the field and value; the reasons per layout go to the debug log
      // alone.
      return platform::Status::Invalid(e.Text());
    }
    // `value` is not used from here on: a write to the fields may replace what it points to, for
    // example when the target is the source field.
    if (c_.target_field == kTimestampKey) {
      event.timestamp = t;
      return platform::Status::OK();
    }
    auto put = event.PutValue(c_.target_field, Value(t));
    if (!put.ok() && !c_.ignore_failure) return put.status();
    return platform::Status::OK();
  }

  Config c_;
  Parser parser_;
  logp::Logger log_;
  bool debug_ = false;
};

}  // namespace

std::string ParseError::Text() const {
  return fmt::format("failed parsing time field {}='{}'", field, value);
}

std::string ParseError::Detailed() const {
  return fmt::format("{}: {}", Text(), fmt::join(causes, "; "));
}

Parser::Parser(const std::vector<std::string>& layouts, Zone zone) : zone_(std::move(zone)) {
  for (const std::string& l : layouts) {
    // The two names match exactly; other text, even `unix`, is compiled as a layout. Epoch entries
    // carry an empty Layout that ParseWith does not use.
    Kind kind = l == "UNIX" ? Kind::kUnix : l == "UNIX_MS" ? Kind::kUnixMs : Kind::kLayout;
    entries_.push_back(Entry{kind, kind == Kind::kLayout ? Layout::Compile(l) : Layout()});
  }
}

bool Parser::ParseWith(const Entry& e, const Value& value, Time* out, std::string* cause) const {
  if (e.kind != Kind::kLayout) {
    if (FromEpoch(value, e.kind == Kind::kUnix ? 1 : 1000, out)) return true;
    if (cause != nullptr) *cause = "could not parse time field as int or float";
    return false;
  }
  const std::string* text = value.AsString();
  // Layouts read strings only, so a number can match just an epoch entry.
  if (text == nullptr) {
    if (cause != nullptr)
      *cause = fmt::format("unexpected type {} for time field", value.TypeName());
    return false;
  }
  ParseFailure failure;
  if (e.layout.Parse(*text, zone_, out, cause != nullptr ? &failure : nullptr)) return true;
  if (cause != nullptr) *cause = e.layout.FailureText(*text, failure);
  return false;
}

bool Parser::Parse(const Value& value, Time* out) const {
  for (const Entry& e : entries_) {
    if (ParseWith(e, value, out, nullptr)) return true;
  }
  return false;
}

ParseError Parser::Explain(std::string_view field, const Value& value) const {
  ParseError error{std::string(field), ValueText(value), {}};
  for (const Entry& e : entries_) {
    Time ignored;
    std::string cause;
    // Entries that accept the value add no cause, so there can be fewer causes than layouts.
    if (!ParseWith(e, value, &ignored, &cause)) error.causes.push_back(std::move(cause));
  }
  return error;
}

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap("failed to unpack the timestamp configuration");
  SKARVEL_ASSIGN_OR_RETURN(Zone zone, Zone::Resolve(c.timezone));
  logp::Logger log("processor.timestamp");
  if (!c.id.empty()) log = log.With({{"instance_id", c.id}});
  Parser parser(c.layouts, std::move(zone));
  // Each sample needs one fitting layout, and `ignore_failure` does not soften this check: a
  // sample that none parses stops the processor from being built.
  for (const std::string& sample : c.test) {
    Time t;
    Value v(sample);
    if (!parser.Parse(v, &t)) {
      return platform::Status::Invalid("failed to parse test timestamp: " +
                                       parser.Explain(c.field, v).Detailed());
    }
    log.Debugf("Test timestamp [{}] parsed as [{}].", sample, t.UTC().String());
  }
  return std::shared_ptr<Processor>(
      std::make_shared<Timestamp>(std::move(c), std::move(parser), std::move(log)));
}

platform::Status Register(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register("timestamp", New));
  return registry.RegisterForScripts("Timestamp", New);
}

}  // namespace torva::processors::timestamp
