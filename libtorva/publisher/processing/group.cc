#include "libtorva/publisher/processing/group.h"

namespace torva::processing {

Group::Group(logp::Logger log, std::string title, std::vector<std::shared_ptr<Processor>> members)
    : log_(std::move(log)), title_(std::move(title)) {
  members_.reserve(members.size());
  for (auto& m : members) {
    if (m != nullptr) members_.push_back(std::move(m));
  }
}

RunResult Group::Run(torva::Event event) {
  for (const auto& p : members_) {
    RunResult r = p->Run(std::move(event));
    if (!r.error.ok() && log_.IsDebug()) {
      log_.Debugf("Fail to apply processor {}: {}", String(), r.error.message());
    }
    if (!r.event.has_value()) return RunResult{std::nullopt, std::move(r.error)};
    event = std::move(*r.event);
  }
  return RunResult{std::move(event), platform::Status::OK()};
}

std::string Group::String() const {
  std::string names;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) names += ", ";
    names += members_[i]->String();
  }
  if (title_.empty()) return names;
  return title_ + "{" + names + "}";
}

}  // namespace torva::processing
