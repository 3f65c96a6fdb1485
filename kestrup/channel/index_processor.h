// The per-input `index` setting: a format string evaluated for every event of the input, whose
// result the outputs that choose an index read from the event metadata under "raw_index".
#pragma once

#include <memory>
#include <string>

#include "libtorva/common/fmtstr/fmtstr.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/publisher/processor.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace kestrup::channel {

class IndexProcessor final : public torva::publisher::Processor {
 public:
  // Compiles `expression` (the format string's own errors are returned). The format sees the
  // event's time stamp and only these fields: torva, agent and observer `name` (the agent's name)
  // and `version`.
  static platform::Result<std::shared_ptr<IndexProcessor>> New(const std::string& expression,
                                                               const torva::Info& info);

  // Sets metadata "raw_index" (creating the metadata when absent). A format failure comes back as
  // the error, with the event unchanged.
  torva::publisher::RunResult Run(torva::Event event) override;
  std::string String() const override;

 private:
  IndexProcessor(torva::common::fmtstr::EventFormatString format, torva::common::MapStr fields)
      : format_(std::move(format)), fields_(std::move(fields)) {}

  torva::common::fmtstr::EventFormatString format_;
  torva::common::MapStr fields_;
};

}  // namespace kestrup::channel
