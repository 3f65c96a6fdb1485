// EventSink: where the collector writes accepted events, one JSON line each.
//
// Write takes whole batches and holds a lock for each, so the lines of concurrent batches never
// interleave; a batch has reached the file (not only a user-space buffer) when Write returns.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace tools::collector {

class EventSink {
 public:
  // "-" writes to standard output, "" discards, anything else is a file created or appended to.
  static platform::Result<std::unique_ptr<EventSink>> Open(const std::string& target);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  platform::Status Write(std::string_view lines);
  // Everything written is discarded (no output target): callers may skip building the lines.
  bool Discards() const { return fd_ < 0; }

 private:
  EventSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  std::mutex mu_;
  int fd_;  // -1 discards
  bool owned_;
};

}  // namespace tools::collector
