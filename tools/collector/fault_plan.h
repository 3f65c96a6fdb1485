// FaultPlan: how the collector misbehaves on purpose, for fault tests.
//
// A rule applies to the next `count` batch requests (or to all of them with kAlways) and then
// lapses; requests outside a rule are answered normally. A new rule replaces the previous one at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/status.h"

namespace tools::collector {

// What to do with one batch request.
struct RequestFault {
  int status = 200;                    // the answer; anything but 200 means the batch is not kept
  std::chrono::milliseconds stall{0};  // delay before answering
  bool close = false;                  // drop the connection after the request head, no answer
};

struct FaultRule {
  static constexpr int64_t kAlways = -1;
  RequestFault fault;
  int64_t count = 0;  // requests the rule still applies to; kAlways for no limit

  // Reads a control body such as {"status":500,"count":3}, {"status":204,"always":true},
  // {"stall_ms":2000,"count":1}, {"close":true,"count":2}; {} clears every fault. A rule that
  // names a fault without "count" or "always" applies to the next request only. Statuses must lie
  // in 200..599.
  static platform::Result<FaultRule> Parse(std::string_view json);
};

class FaultPlan {
 public:
  void Set(const FaultRule& rule);
  // The fault for the request being handled now; consumes one unit of the rule's count.
  RequestFault Next();

 private:
  std::mutex mu_;
  FaultRule rule_;
};

}  // namespace tools::collector
