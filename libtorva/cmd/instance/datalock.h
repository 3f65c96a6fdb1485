// Exclusive ownership of the data directory for the whole run.
#pragma once

#include <memory>
#include <string>

#include "platform/filelock.h"
#include "platform/status.h"

namespace torva::cmd::instance {

// Locks "<agent name>.lock" in `data_dir` without waiting. Errors: "data path already locked by
// another torva" when another holder has it, "unable to lock data path: <err>" otherwise.
platform::Result<std::unique_ptr<platform::FileLock>> LockDataPath(const std::string& data_dir,
                                                                   const std::string& agent_name);

}  // namespace torva::cmd::instance
