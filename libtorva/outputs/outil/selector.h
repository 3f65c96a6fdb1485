// Output selectors: how outputs that write to named destinations (a Redis key or channel, a Kafka
// topic, an index) choose the destination of each event.
//
// An output names two settings of its section (Settings): the single form, a format string
// (`key: "logs-%{[fields.app]}"`), and the list form, a list of rules tried in order:
//
//   keys:
//     - key: "%{[type]}"              # a format string; required in every rule
//       mappings: {Web: frontend}     # optional: the result is looked up here
//       default: other                # optional: when the result is empty, failed or unmapped
//       when.equals.level: error      # optional: the rule applies only where this holds
//   key: fallback-%{[agent.name]}
//
// A selector yields the first non-empty result of the list's rules, then of the single form, or
// the empty text when none gives one. Results, defaults and mapping keys and values are
// lower-cased. A format that fails for an event (a field missing) yields the rule's default
// (possibly empty), never an error; only a mapping rule without a default passes such an error on.
// Rules and formats without expansions are evaluated once when the selector is built, so a constant
// selector costs nothing per event (IsConst, ConstValue).
//
// A Selector is immutable and cheap to copy; any number of threads may evaluate it at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libtorva/cfg/config.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace torva::outputs::outil {

// What the calling output tells the builder about its settings.
struct Settings {
  std::string key;                  // the single form's key, also the format key of each rule
  std::string multi_key;            // the list form's key
  bool enable_single_only = false;  // whether the single form is read at all
  bool fail_empty = false;          // whether a section with neither form is an error
};

class SelectorExpr;

class Selector {
 public:
  // The empty selector: yields "" for every event.
  Selector();

  // Yields the destination for `event`: the empty text when no rule gives one.
  platform::Result<std::string> Select(const torva::Event& event) const;
  // As Select, replacing the contents of `*out` (a reused buffer); on error `*out` is cleared.
  platform::Status SelectInto(const torva::Event& event, std::string* out) const;

  // Whether the selector yields "" for every event.
  bool IsEmpty() const;
  // Whether the result does not depend on the event (empty or constant).
  bool IsConst() const;
  // The result of a constant selector ("" for the empty one); nullopt when it depends on the
  // event. The view lives as long as this selector or a copy of it.
  std::optional<std::string_view> ConstValue() const;

 private:
  friend platform::Result<Selector> BuildSelectorFromConfig(const cfg::Config& section,
                                                            const Settings& settings);
  explicit Selector(std::shared_ptr<const SelectorExpr> expr) : expr_(std::move(expr)) {}
  std::shared_ptr<const SelectorExpr> expr_;
};

// Builds the selector `section` configures:
// - each element of `settings.multi_key` is a rule; a rule without `settings.key` fails with
//   "missing <full path of the key>"; a bad format with "<error> in <full path of the key>"; a
//   bad `when` with the condition's error;
// - with `settings.enable_single_only`, `settings.key` is a format string tried after the rules
//   (a bad one fails as in a rule);
// - with `settings.fail_empty` and neither form giving anything: "missing required '<key>' or
//   '<multi_key>' in <section path>" (or "missing required '<multi_key>' in <section path>" when
//   the single form is not enabled).
platform::Result<Selector> BuildSelectorFromConfig(const cfg::Config& section,
                                                   const Settings& settings);

// Lower-cases UTF-8 text by the simple case mappings (ASCII and beyond); bytes that are not valid
// UTF-8 are kept as they are.
std::string ToLower(std::string_view text);

}  // namespace torva::outputs::outil
