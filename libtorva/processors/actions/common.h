// Pieces shared by the field actions: the from/to pair, configuration values as field values,
// unpacking with the action's error text, and the fail_on_error discipline.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/logp/logger.h"
#include "libtorva/processors/in_place.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::actions {

// A source and target field.
struct FromTo {
  std::string from;
  std::string to;
  static void Describe(cfg::Record<FromTo>& r) {
    r.Field("from", &FromTo::from);
    r.Field("to", &FromTo::to);
  }
  // "{From:a To:b}".
  std::string String() const { return "{From:" + from + " To:" + to + "}"; }
};

// "[{From:a To:b} {From:c To:d}]".
std::string PairsString(const std::vector<FromTo>& pairs);

// A configuration value as a field value (maps become MapStr, numbers keep their kind).
common::Value ToFieldValue(const cfg::Value& v);

// Unpacks the settings into `out`; a failure reads "<prefix><cause>".
template <typename T>
platform::Status UnpackSettings(const cfg::Config& settings, T* out, std::string_view prefix) {
  platform::Status st = settings.Unpack(out);
  if (!st.ok()) return platform::Status(st.code(), std::string(prefix) + st.message());
  return platform::Status::OK();
}

// Whether a lookup failed only because the key is missing (the plain "key not found" error, also
// as the cause of a wrapped one).
bool IsMissing(const platform::Status& st);

// The error discipline of actions with `fail_on_error`: entries run in order; a failing entry is
// logged at debug level as "<debug_prefix><error>". With fail_on_error the field map goes back to
// its state before the action, `error.message` is set to the debug text (when
// `set_error_message`), and the event comes back with the entry's error; without it the next
// entry runs and no error is returned.
//
// Contract for `entry`: with fail_on_error on, a failing entry leaves the event as it found it.
// Then only the changes of earlier entries need undoing, so a one-entry action (the usual case)
// takes no copy of the field map.
struct Discipline {
  bool fail_on_error = true;
  bool set_error_message = true;
  std::string_view debug_prefix;
  const logp::Logger* log = nullptr;
};

template <typename Entry>
platform::Status ApplyEntries(torva::Event& event, const Discipline& d, size_t count,
                              Entry&& entry) {
  std::optional<common::MapStr> backup;
  if (d.fail_on_error && count > 1) backup = event.fields.Clone();
  for (size_t i = 0; i < count; ++i) {
    platform::Status st = entry(event, i);
    if (st.ok()) continue;
    std::string message = std::string(d.debug_prefix) + st.message();
    d.log->Debugf("{}", message);
    if (!d.fail_on_error) continue;
    if (backup) event.fields = std::move(*backup);
    if (d.set_error_message) (void)event.PutValue("error.message", common::Value(message));
    return st;
  }
  return platform::Status::OK();
}

template <typename Entry>
RunResult RunEntries(torva::Event event, const Discipline& d, size_t count, Entry&& entry) {
  platform::Status st = ApplyEntries(event, d, count, std::forward<Entry>(entry));
  return RunResult{std::move(event), std::move(st)};
}

// An action that never drops the event: Apply changes it in place and returns the error that Run
// hands back with it. Runs in place in the processing chain's groups.
class InPlaceAction : public Processor, public InPlace {
 public:
  RunResult Run(torva::Event event) final { return RunByInPlace(*this, std::move(event)); }
  bool RunInPlace(torva::Event& event, platform::Status* error) final {
    *error = Apply(event);
    return true;
  }
  virtual platform::Status Apply(torva::Event& event) = 0;
};

// Wraps a processor in the shared_ptr the registry's constructors return.
template <typename P, typename... Args>
platform::Result<std::shared_ptr<Processor>> Make(Args&&... args) {
  return std::shared_ptr<Processor>(std::make_shared<P>(std::forward<Args>(args)...));
}

// Constructors of the actions, before their configuration checks (actions.cc adds those).
platform::Result<std::shared_ptr<Processor>> NewAddFields(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewAddLabels(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewAddTags(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewCopyFields(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewDecodeBase64Field(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewDecodeJSONFields(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewDecompressGzipField(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewDropEvent(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewDropFields(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewIncludeFields(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewRename(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewReplace(const cfg::Config& settings);
platform::Result<std::shared_ptr<Processor>> NewTruncateFields(const cfg::Config& settings);

}  // namespace torva::processors::actions
