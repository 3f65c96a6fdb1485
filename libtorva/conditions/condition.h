// Conditions: predicates over one event, built once from a small configuration tree.
//
// A condition configuration is a dictionary holding one test (`equals`, `contains`, `regexp`,
// `range`, `has_fields`, `network`, `or`, `and`, `not`); when several are present only the first in
// that order is used. Conditions are immutable after building and may be checked by any number of
// threads at once. Checking never fails: every problem is reported as false (with a log record).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libtorva/cfg/config.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace torva::conditions {

// The source of the values a condition tests, looked up by dotted key.
class ValuesMap {
 public:
  virtual ~ValuesMap() = default;
  // The value under `key`. The result points into the source or, for values the source computes,
  // into `*scratch`; it stays valid until either changes.
  virtual platform::Result<const common::Value*> GetValue(std::string_view key,
                                                          common::Value* scratch) const = 0;
};

// An event's values: "@timestamp", "@metadata..." and dotted keys of the fields.
class EventValues final : public ValuesMap {
 public:
  explicit EventValues(const torva::Event& event) : event_(event) {}
  platform::Result<const common::Value*> GetValue(std::string_view key,
                                                  common::Value* scratch) const override;

 private:
  const torva::Event& event_;
};

// A plain field map's values.
class MapStrValues final : public ValuesMap {
 public:
  explicit MapStrValues(const common::MapStr& map) : map_(map) {}
  platform::Result<const common::Value*> GetValue(std::string_view key,
                                                  common::Value* scratch) const override;

 private:
  const common::MapStr& map_;
};

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Check(const ValuesMap& values) const = 0;
  // A one-line description for logs and processor texts.
  virtual std::string String() const = 0;

  bool CheckEvent(const torva::Event& event) const { return Check(EventValues(event)); }
};

// Builds the condition a configuration dictionary describes. A nil configuration fails with
// "missing condition config"; one without a usable test with "missing or invalid condition".
platform::Result<std::unique_ptr<Condition>> NewCondition(const cfg::Config& config);

}  // namespace torva::conditions
