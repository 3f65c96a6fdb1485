// The disk spool: the queue type "spool", which keeps events in a page file instead of memory.
//
// Producers publish as into the memory queue, but their events count as acknowledged (the
// pipeline's listener and the producers are told) once a flush has made them durable in the file,
// not when the output has delivered them. The output reads them back from the file and its
// acknowledged batches are removed from it; events in the file survive a restart and are handed out
// first at the next start. A full file makes producers wait (TryPublish refuses); nothing is
// dropped, except an event that cannot be encoded or is larger than the whole file can hold (given
// to the producer's drop callback and logged).
//
// See broker.h for the threads; settings.h for the `queue.spool` section; codec.h for the records.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/logger.h"
#include "libtorva/publisher/queue/queue.h"
#include "libtorva/publisher/queue/registry.h"
#include "libtorva/publisher/queue/spool/broker.h"
#include "libtorva/publisher/queue/spool/settings.h"
#include "platform/fs.h"
#include "platform/status.h"

namespace torva::publisher::queue::spool {

inline constexpr const char* kTypeName = "spool";
inline constexpr const char* kDisplayName = "Disk spool";
inline constexpr const char* kDescription =
    "Buffer events in disk spool before sending to the output.";
// The file's name in the data directory when `file.path` is empty.
inline constexpr const char* kDefaultFileName = "spool.dat";

class DiskSpool final : public publisher::queue::Queue {
 public:
  // Logs the beta warning, unpacks `section` over the defaults (validation errors are returned
  // collected) and opens the spool.
  static platform::Result<std::unique_ptr<DiskSpool>> FromConfig(
      publisher::queue::ACKListener* listener, const std::optional<logp::Logger>& log,
      const cfg::Config& section, platform::FileSystem& fs = platform::FileSystem::Default());
  // Opens the file at `file.path` (or "spool.dat" in the data directory) and starts the brokers.
  // A path that cannot be looked up (for any reason but not existing), or a file that cannot be
  // opened as a spool, fails with "spool queue: failed to open file at path '<path>': <why>".
  // `listener` may be null and otherwise outlives the spool; without `log` the spool logs as
  // "spool".
  static platform::Result<std::unique_ptr<DiskSpool>> New(
      publisher::queue::ACKListener* listener, const std::optional<logp::Logger>& log,
      const Settings& settings, platform::FileSystem& fs = platform::FileSystem::Default());
  ~DiskSpool() override;  // Close

  // No fixed bound: -1.
  publisher::queue::BufferConfig BufferConfig() const override;
  // Ends the output side, then the input side (flushing what is buffered), then closes the file
  // and returns its close error.
  platform::Status Close() override;
  std::unique_ptr<publisher::queue::Consumer> Consumer() override;
  std::unique_ptr<publisher::queue::Producer> Producer(
      publisher::queue::ProducerConfig cfg) override;

  const std::string& path() const { return path_; }
  pagefile::Stats FileStats() const { return broker_->FileStats(); }

 private:
  DiskSpool(std::shared_ptr<Broker> broker, std::string path)
      : broker_(std::move(broker)), path_(std::move(path)) {}

  // Shared with producers, consumers and batches, which may outlive the queue object.
  std::shared_ptr<Broker> broker_;
  const std::string path_;
};

// Registers the spool as kTypeName (beta) in `registry`.
platform::Status Register(publisher::queue::Registry& registry);

}  // namespace torva::publisher::queue::spool
