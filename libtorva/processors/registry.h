// The processor registry: action names mapped to constructors.
//
// The registry is filled once at start-up (RegisterBuiltinProcessors in builtin.h) before any
// configuration is read, and only read afterwards, without locking. Every constructor is stored
// wrapped by NewConditional, so every action accepts a `when` key.
//
// Beside the actions it keeps the processors that scripts may build (the script processor's
// "processor" module), under capitalised names (AddFields, DNS, ...) and without the actions' key
// checks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/publisher/processor.h"
#include "platform/status.h"

namespace torva::processors {

using Processor = publisher::Processor;
using RunResult = publisher::RunResult;

// Builds one processor from the settings of its action (the value under the action name).
using Constructor =
    std::function<platform::Result<std::shared_ptr<Processor>>(const cfg::Config& settings)>;

class Registry {
 public:
  // Logs "Register plugin <name>" at debug level under "processors" and stores the constructor
  // wrapped by NewConditional. A name registered already fails with
  // "plugin <name> registration fail <name> exists already" and changes nothing.
  platform::Status Register(std::string name, Constructor constructor);
  // The stored (wrapped) constructor, or nullptr.
  const Constructor* Find(std::string_view name) const;
  // Registered names in ascending order.
  std::vector<std::string> Names() const;

  // Logs "Register script processor <name>" at debug level under "javascript" and stores the
  // constructor wrapped by NewConditional for scripts. A name registered already fails as
  // Register does.
  platform::Status RegisterForScripts(std::string script_name, Constructor constructor);
  const Constructor* FindForScripts(std::string_view script_name) const;
  std::vector<std::string> ScriptNames() const;

 private:
  std::map<std::string, Constructor, std::less<>> constructors_;
  std::map<std::string, Constructor, std::less<>> script_constructors_;
};

// The process-wide registry that `New` reads by default.
Registry& GlobalRegistry();

// Registers in the process-wide registry.
platform::Status RegisterPlugin(std::string name, Constructor constructor);

}  // namespace torva::processors
