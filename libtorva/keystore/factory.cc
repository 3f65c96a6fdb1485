/*
 * Finds and opens the keystore, and offers its secrets to configuration lookups. Factory turns
 * settings into an open FileKeystore; ResolverWrap puts such a keystore behind a callback that
 * calls Retrieve at each lookup, so it sees later changes too.
 */
#include "libtorva/keystore/factory.h"

#include <filesystem>

namespace torva::keystore {

std::string DefaultKeystorePath(std::string_view data_dir, std::string_view agent_name) {
  return (std::filesystem::path(data_dir) / (std::string(agent_name) + ".keystore")).string();
}

platform::Result<std::shared_ptr<FileKeystore>> Factory(const KeystoreSettings& settings,
                                                        std::string_view default_path,
                                                        const SecureString& password) {
  std::string path = settings.path.empty() ? std::string(default_path) : settings.path;
  return FileKeystore::Open(std::move(path), password);
}

// Keeps the original code, so callers can still branch on it.
platform::Status KeystoreSettingsError(const platform::Status& unpack_error) {
  return platform::Status(unpack_error.code(),
                          "could not read keystore configuration, err: " + unpack_error.message());
}

torva::cfg::Resolver ResolverWrap(std::shared_ptr<const FileKeystore> keystore) {
  // The callback shares ownership, which keeps the keystore alive as long as the resolver.
  return [keystore = std::move(keystore)](
             std::string_view name) -> platform::Result<std::optional<torva::cfg::Resolved>> {
    platform::Result<SecureString> secret = keystore->Retrieve(name);
    if (!secret.ok()) {
      // Not-found becomes an empty optional inside a successful result; other errors are passed
      // on.
      if (secret.status().code() == platform::Code::kNotFound) {
        return std::optional<torva::cfg::Resolved>();
      }
      return secret.status();
    }
    return std::optional<torva::cfg::Resolved>(
        torva::cfg::Resolved{std::string(secret->Reveal()), torva::cfg::ParseMode::None()});
  };
}

}  // namespace torva::keystore
