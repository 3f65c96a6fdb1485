// The file output ("file"): every event as one line of text in a file that rotates by size, in
// the configured codec (json by default).
//
// The file is `path`/`filename`; when it would grow past `rotate_every_kb` KiB it is renamed to
// "<name>.1" (older ones move up: ".2", ...) and a fresh file is started; at most
// `number_of_files` files exist, the current one included. A file that exists at start is rotated
// away first. Every line is whole in one file. Writes go through the rotating writer the agent's
// own logs use; each batch goes out in one write per file it touches.
//
// One plain client with batch size -1 (all available events); failed batches are never retried:
// an event that cannot be encoded or written is dropped (counted in events.dropped) and the batch
// is acknowledged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/common/file/rotator.h"
#include "libtorva/logp/logger.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/fileout/settings.h"
#include "libtorva/outputs/registry.h"
#include "platform/status.h"

namespace torva::outputs::fileout {

inline constexpr std::string_view kOutputType = "file";

class Client final : public outputs::Client {
 public:
  // Opens nothing yet: the rotating writer creates the file (and its directory) on the first
  // write, through `fs` (null: the default file system). Logs "Initialized file output. ..." at
  // info level.
  static platform::Result<std::unique_ptr<Client>> Create(const Settings& settings,
                                                          const torva::Info& info,
                                                          std::shared_ptr<Observer> observer,
                                                          platform::FileSystem* fs = nullptr);

  // Closes the file.
  platform::Status Close() override;
  // Encodes every event into one line, writes them, then acknowledges the batch. Never fails and
  // never asks for a retry.
  platform::Status Publish(Batch* batch) override;
  // "file(<path>)".
  std::string String() const override;

  const std::string& path() const { return path_; }

 private:
  Client(std::string path, std::string index, std::unique_ptr<common::file::Rotator> rotator,
         std::unique_ptr<codec::Codec> codec, std::shared_ptr<Observer> observer);

  const std::string path_;
  const std::string index_;
  const std::unique_ptr<common::file::Rotator> rotator_;
  const std::unique_ptr<codec::Codec> codec_;
  const std::shared_ptr<Observer> observer_;
  logp::Logger log_{"file"};
  // Reused per batch: the lines, where each ends, and which event each came from.
  std::string lines_;
  std::vector<size_t> ends_;
  std::vector<size_t> event_of_line_;
};

// Reads `output.file` and returns a group of one Client with batch size -1 and no retries.
platform::Result<Group> MakeOutput(IndexManager* im, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section);

// Registers kOutputType; called once at start-up. Fails when the name is taken.
platform::Status RegisterOutput(Registry& registry);

}  // namespace torva::outputs::fileout
