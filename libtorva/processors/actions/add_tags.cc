// add_tags: appends fixed tags to a list field.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "libtorva/processors/actions/common.h"

namespace torva::processors::actions {
namespace {

// An omitted or empty target is acceptable here, because the AddTags constructor supplies the
// default.
struct AddTagsConfig {
  std::vector<std::string> tags;
  std::string target;
  static void Describe(cfg::Record<AddTagsConfig>& r) {
    r.Field("tags", &AddTagsConfig::tags, "required");
    r.Field("target", &AddTagsConfig::target);
  }
};

class AddTags final : public InPlaceAction {
 public:
  // An empty target becomes "tags", so Apply has a non-empty key to work with.
  AddTags(std::vector<std::string> tags, std::string target)
      : tags_(std::move(tags)), target_(target.empty() ? "tags" : std::move(target)) {}
  platform::Status Apply(torva::Event& event) override {
    // A target holding something other than a list leaves the event as it is.
    (void)common::AddTagsWithKey(&event.fields, target_, tags_);
    // OK is returned even when the tags could not be added, so a mismatched target does not
    // surface as an error to the caller.
    return platform::Status::OK();
  }
  // The target is left out of the text: tags a and b give "add_tags=a,b" for any target.
  std::string String() const override { return fmt::format("add_tags={}", fmt::join(tags_, ",")); }

 private:
  std::vector<std::string> tags_;
  std::string target_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> NewAddTags(const cfg::Config& settings) {
  AddTagsConfig c;
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "fail to unpack the add_tags configuration: "));
  return Make<AddTags>(std::move(c.tags), std::move(c.target));
}

}  // namespace torva::processors::actions
