/*
 * Selects the single enabled child of a dictionary and stores its name and configuration; having
 * none enabled is accepted and leaves both empty, while more than one is an error.
 */
#include "libtorva/cfg/config.h"

namespace torva::cfg {

platform::Status ConfigNamespace::Unpack(const torva::cfg::Config& config) {
  // Clearing first keeps an earlier result from surviving a nil input or a failed dictionary
  // check.
  name_.clear();
  config_ = torva::cfg::Config();
  if (config.IsNil()) return platform::Status::OK();
  SKARVEL_RETURN_IF_ERROR(detail::RequireDict(config));
  bool found = false;
  for (const std::string& key : config.GetFields()) {
    platform::Result<torva::cfg::Config> sub = config.Child(key);
    if (!sub.ok() || !sub->Enabled()) continue;
    if (found) {
      name_.clear();
      config_ = torva::cfg::Config();
      return platform::Status::Invalid(
          RenderError("more than one namespace configured", config.Path(), config.Source()));
    }
    found = true;
    name_ = key;
    config_ = *sub;
  }
  return platform::Status::OK();
}

platform::Status ConfigNamespace::Unpack(const RawValue& raw, ConfigNamespace* out) {
  // A raw value that is not a dictionary returns here, before out is touched.
  if (!raw.IsDict()) return detail::ExpectObject(raw);
  return out->Unpack(raw.Config());
}

}  // namespace torva::cfg
