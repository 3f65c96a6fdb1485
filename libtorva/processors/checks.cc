/*
 * Builds small closures that inspect the keys of an action's settings, and wraps a constructor so
 * that they run before it. Each factory moves its key list into the closure it returns, so a check
 * owns its data and can outlive the call that made it.
 */
#include "libtorva/processors/checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace torva::processors {

ConfigCheck RequireFields(std::vector<std::string> fields) {
  return [fields = std::move(fields)](const cfg::Config& settings) {
    for (const std::string& f : fields) {
      if (!settings.HasField(f)) {
        return platform::Status::Invalid(fmt::format("missing {} option", f));
      }
    }
    return platform::Status::OK();
  };
}

ConfigCheck AllowedFields(std::vector<std::string> fields) {
  return [fields = std::move(fields)](const cfg::Config& settings) {
    // Goes over the keys that are present, not the list, so a listed key that is absent is no
    // error here.
    for (const std::string& key : settings.GetFields()) {
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
        return platform::Status::Invalid(fmt::format("unexpected {} option", key));
      }
    }
    return platform::Status::OK();
  };
}

ConfigCheck MutuallyExclusiveRequiredFields(std::vector<std::string> fields) {
  return [fields = std::move(fields)](const cfg::Config& settings) {
    // Points into the captured list, which does not change during the call. A key listed twice
    // would clash with itself.
    const std::string* found = nullptr;
    for (const std::string& f : fields) {
      if (!settings.HasField(f)) continue;
      if (found != nullptr) {
        return platform::Status::Invalid(
            fmt::format("field {} and {} are mutually exclusive", *found, f));
      }
      found = &f;
    }
    if (found == nullptr) {
      return platform::Status::Invalid(
          fmt::format("missing option, select one from [{}]", fmt::join(fields, " ")));
    }
    return platform::Status::OK();
  };
}

Constructor ConfigChecked(Constructor constructor, std::vector<ConfigCheck> checks) {
  // The return type is spelled out because the body returns both a Status and a constructor's
  // Result.
  return [constructor = std::move(constructor), checks = std::move(checks)](
             const cfg::Config& settings) -> platform::Result<std::shared_ptr<Processor>> {
    for (const ConfigCheck& check : checks) {
      platform::Status st = check(settings);
      if (!st.ok()) {
        // Keeps the check's status code and only extends its message.
        return platform::Status(st.code(), fmt::format("{} in {}", st.message(), settings.Path()));
      }
    }
    return constructor(settings);
  };
}

}  // namespace torva::processors
