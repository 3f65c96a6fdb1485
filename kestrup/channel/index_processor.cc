/*
 * Derives an index name for each event of an input. New compiles the format and fixes the agent
 * fields it may use; Run evaluates it against them and the event's time, then stores the result in
 * the event metadata.
 */
#include "kestrup/channel/index_processor.h"

namespace kestrup::channel {

using torva::common::MapStr;

platform::Result<std::shared_ptr<IndexProcessor>> IndexProcessor::New(const std::string& expression,
                                                                      const torva::Info& info) {
  SKARVEL_ASSIGN_OR_RETURN(auto format,
                           torva::common::fmtstr::EventFormatString::Compile(expression));
  const std::string name = info.name.empty() ? info.hostname : info.name;
  const MapStr who{{"name", name}, {"version", info.version}};
  MapStr fields{{"agent", who}, {"observer", who}, {"torva", who}};
  return std::shared_ptr<IndexProcessor>(new IndexProcessor(std::move(format), std::move(fields)));
}

torva::publisher::RunResult IndexProcessor::Run(torva::Event event) {
  std::string index;
  platform::Status st = format_.Eval(fields_, event.timestamp, &index);
  // Returning before the metadata is created keeps a failed event unchanged: one that came without
  // metadata leaves without it.
  if (!st.ok()) return {std::move(event), st};
  if (!event.meta) event.meta.emplace();
  event.meta->Set("raw_index", std::move(index));
  return {std::move(event), platform::Status::OK()};
}

std::string IndexProcessor::String() const { return "index=" + format_.expression(); }

}  // namespace kestrup::channel
