/*
 * Builds the composite errors: one from an errno value and its context, one from a list of
 * statuses.
 */
#include "platform/status.h"

#include <cstring>

namespace platform {

Status Status::FromErrno(std::string_view context, int err) {
  std::string m(context);
  if (!m.empty()) m += ": ";
  m += std::strerror(err);
  Code code = Code::kError;
  if (err == ENOENT) code = Code::kNotFound;
  if (err == EEXIST) code = Code::kExists;
  return Status(code, std::move(m));
}

Status Status::Join(const std::vector<Status>& errors) {
  std::vector<const Status*> failed;
  for (const auto& e : errors) {
    if (!e.ok()) failed.push_back(&e);
  }
  if (failed.empty()) return Status();
  if (failed.size() == 1) return *failed[0];
  std::string m = std::to_string(failed.size()) + " errors: ";
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i) m += "; ";
    m += failed[i]->message();
  }
  // The joined error takes the code of the first failure, so kNotFound followed by kError reports
  // kNotFound.
  return Status(failed[0]->code(), std::move(m));
}

}  // namespace platform
