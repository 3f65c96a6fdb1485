// publisher::Event: the record in which the queue stores a processed event.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "libtorva/common/mapstr.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace torva::publisher {

using EventFlags = uint8_t;
// The event must not be given up by retry limits.
inline constexpr EventFlags FlagGuaranteed = 0x01;

// A scratch map for outputs, created on the first Put. Kept behind a pointer so that events that
// never use it stay small in the queue.
class EventCache {
 public:
  EventCache() = default;
  EventCache(const EventCache& other);
  EventCache& operator=(const EventCache& other);
  EventCache(EventCache&&) noexcept = default;
  EventCache& operator=(EventCache&&) noexcept = default;

  // Dotted put; returns the replaced value.
  platform::Result<common::Value> Put(std::string_view key, common::Value value);
  // Dotted lookup; "key not found" on a cache that was never written.
  platform::Result<const common::Value*> GetValue(std::string_view key) const;

 private:
  std::unique_ptr<common::MapStr> m_;
};

struct Event {
  torva::Event content;
  EventFlags flags = 0;
  EventCache cache;

  bool Guaranteed() const { return (flags & FlagGuaranteed) != 0; }
};

}  // namespace torva::publisher
