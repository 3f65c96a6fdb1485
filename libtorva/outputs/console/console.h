// The console output ("console"): every event as one line of text on standard output, in the
// configured codec (json by default). Useful for checking a configuration before the agent is
// pointed at a collector.
//
// One plain client (no connect), so the pipeline runs one worker for it; the group's batch size is
// `batchsize` and failed batches are never retried: an event that cannot be encoded or written is
// dropped (counted in events.dropped) and the batch is acknowledged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libtorva/logp/logger.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/registry.h"
#include "platform/status.h"

namespace torva::outputs::console {

inline constexpr std::string_view kOutputType = "console";

// Bytes gathered before they are written to the file descriptor.
inline constexpr size_t kBufferSize = 8192;

class Client final : public outputs::Client {
 public:
  // Writes to `fd` (standard output in the program, a pipe or file in tests), which stays open
  // when the client closes. `index` is handed to the codec with every event.
  Client(std::shared_ptr<Observer> observer, std::unique_ptr<codec::Codec> codec, std::string index,
         int fd);

  platform::Status Close() override { return platform::Status::OK(); }
  // Encodes and writes every event, each followed by a line end, then flushes and acknowledges the
  // batch. Never fails and never asks for a retry.
  platform::Status Publish(Batch* batch) override;
  std::string String() const override { return std::string(kOutputType); }

 private:
  // Gathers `data` in the buffer, writing the buffer out when it is full; on a failed write the
  // buffered bytes are given up, so one failure does not poison every later event.
  platform::Status Write(std::string_view data);
  platform::Status Flush();
  platform::Status WriteFd(std::string_view data);

  const std::shared_ptr<Observer> observer_;
  const std::unique_ptr<codec::Codec> codec_;
  const std::string index_;
  const int fd_;
  logp::Logger log_{"console"};
  std::string buffer_;
  std::string line_;  // the current event's encoding
};

// Reads `output.console` and returns a group of one Client on standard output. Every error reads
// "console output initialization failed with: <error>".
platform::Result<Group> MakeOutput(IndexManager* im, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section);

// Registers kOutputType; called once at start-up. Fails when the name is taken.
platform::Status RegisterOutput(Registry& registry);

}  // namespace torva::outputs::console
