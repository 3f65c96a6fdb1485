/*
 * Turns a control body into a FaultRule and hands its fault out request by request. Parse builds a
 * fresh rule without touching any plan, so a bad body changes nothing; Set and Next share the
 * plan's rule under one mutex.
 */
#include "tools/collector/fault_plan.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tools::collector {

platform::Result<FaultRule> FaultRule::Parse(std::string_view json) {
  // Syntax errors come back as a discarded value here, but get on a wrong type still throws, hence
  // the try block below.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return platform::Status::Invalid("control body must be a JSON object");
  }
  FaultRule rule;
  bool any_fault = false;
  bool count_given = false;
  try {
    for (const auto& [key, value] : doc.items()) {
      if (key == "status") {
        int status = value.get<int>();
        if (status < 200 || status > 599) {
          return platform::Status::Invalid("status must lie in 200..599");
        }
        rule.fault.status = status;
        any_fault = any_fault || status != 200;
      } else if (key == "stall_ms") {
        int64_t ms = value.get<int64_t>();
        if (ms < 0) return platform::Status::Invalid("stall_ms must not be negative");
        rule.fault.stall = std::chrono::milliseconds(ms);
        any_fault = any_fault || ms > 0;
      } else if (key == "close") {
        rule.fault.close = value.get<bool>();
        any_fault = any_fault || rule.fault.close;
      } else if (key == "count") {
        int64_t count = value.get<int64_t>();
        if (count < 0) return platform::Status::Invalid("count must not be negative");
        rule.count = count;
        count_given = true;
      } else if (key == "always") {
        // Keys are visited in sorted order, so "count" comes after "always" and wins when both are
        // given.
        if (value.get<bool>()) {
          rule.count = kAlways;
          count_given = true;
        }
      } else {
        return platform::Status::Invalid("unknown control key: " + key);
      }
    }
  } catch (const nlohmann::json::exception&) {
    return platform::Status::Invalid("control value has the wrong type");
  }
  // A body such as {"count":5} or {"status":200} names no real fault and yields the empty rule,
  // just like {}.
  if (!any_fault) return FaultRule{};
  if (!count_given) rule.count = 1;
  return rule;
}

void FaultPlan::Set(const FaultRule& rule) {
  std::lock_guard lock(mu_);
  rule_ = rule;
}

RequestFault FaultPlan::Next() {
  std::lock_guard lock(mu_);
  if (rule_.count == 0) return RequestFault{};
  // kAlways is -1 and must stay untouched; a count of 2 goes to 1, then 0, where the rule lapses.
  if (rule_.count != FaultRule::kAlways) --rule_.count;
  return rule_.fault;
}

}  // namespace tools::collector
