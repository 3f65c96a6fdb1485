/*
 * Runs a list of processors over one event in order and joins their texts into the group's own.
 * The constructor looks up each member's in-place form once; RunInPlace then chooses, member by
 * member, between that form and handing the event over and back.
 */
#include "libtorva/publisher/processing/group.h"

namespace torva::publisher::processing {

Group::Group(logp::Logger log, std::string title, std::vector<std::shared_ptr<Processor>> members)
    : log_(std::move(log)), title_(std::move(title)) {
  members_.reserve(members.size());
  for (auto& m : members) {
    if (m != nullptr) members_.push_back(std::move(m));
  }
  in_place_.reserve(members_.size());
  // Built from the filtered list, so index i means the same member in both vectors.
  for (const auto& m : members_) in_place_.push_back(processors::InPlaceOf(m.get()));
}

bool Group::RunInPlace(torva::Event& event, platform::Status* error) {
  for (size_t i = 0; i < members_.size(); ++i) {
    platform::Status st;
    bool kept;
    if (processors::InPlace* p = in_place_[i]) {
      kept = p->RunInPlace(event, &st);
    } else {
      // Run consumes the event. If the member drops it, `event` stays moved-from and the caller
      // must not use its content.
      RunResult r = members_[i]->Run(std::move(event));
      st = std::move(r.error);
      kept = r.event.has_value();
      if (kept) event = std::move(*r.event);
    }
    if (!st.ok() && log_.IsDebug()) {
      log_.Debugf("Fail to apply processor {}: {}", String(), st.message());
    }
    if (!kept) {
      *error = std::move(st);
      return false;
    }
  }
  *error = platform::Status::OK();
  return true;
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

}  // namespace torva::publisher::processing
