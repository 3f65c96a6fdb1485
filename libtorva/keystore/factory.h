// Opening the agent's keystore from its settings, and the resolver that lets configuration values
// refer to its secrets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libtorva/cfg/options.h"
#include "libtorva/keystore/file_keystore.h"

namespace torva::keystore {

// The `keystore` section of the configuration.
struct KeystoreSettings {
  std::string path;  // empty: the default path
};

// The default keystore file: "<agent name>.keystore" in the data directory.
std::string DefaultKeystorePath(std::string_view data_dir, std::string_view agent_name);

// Opens the keystore named by `settings`, or at `default_path` when it names none. The password
// unlocks the file; keystores written with the empty password stay readable with it.
platform::Result<std::shared_ptr<FileKeystore>> Factory(const KeystoreSettings& settings,
                                                        std::string_view default_path,
                                                        const SecureString& password = {});

// The text that wraps a failure to read the `keystore` section.
platform::Status KeystoreSettingsError(const platform::Status& unpack_error);

// A configuration resolver over the keystore: a stored name gives its secret, taken verbatim (no
// list or quote parsing); an absent name is missing, so the next resolver is asked.
torva::cfg::Resolver ResolverWrap(std::shared_ptr<const FileKeystore> keystore);

}  // namespace torva::keystore
