// The input framework: the registry of input types, and what each input type receives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrup/channel/outleter.h"
#include "kestrup/input/file/state.h"
#include "libtorva/cfg/config.h"
#include "libtorva/publisher/client.h"
#include "platform/status.h"

namespace kestrup::input {

// What an input type's factory is given besides its settings.
struct Context {
  std::vector<input::file::State> states;  // the registrar's states when the input was created
  std::stop_token done;                    // stopped when the runner stops the input
  std::stop_token torva_done;              // stopped when the collector stops
  std::shared_ptr<torva::publisher::DynamicFields> dynamic_fields;  // may be null
  input::file::MetaMap
      meta;  // part of every state identity of the input; empty for configured inputs
};

// A running input. Run is never called twice at once.
class Input {
 public:
  virtual ~Input() = default;
  // One scan or one start.
  virtual void Run() = 0;
  // Stops everything at once.
  virtual void Stop() = 0;
  // Stops after the current work is done (run-once mode).
  virtual void Wait() = 0;
};

using Factory = std::function<platform::Result<std::unique_ptr<Input>>(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context)>;

// Input types by name. Filled by explicit registration calls made from one place at start-up.
class TypeRegistry {
 public:
  // Errors: "Error registering input: name cannot be empty", "Error registering input '<name>':
  // factory cannot be empty", "Error registering input '<name>': already registered".
  platform::Status Register(const std::string& name, Factory factory);
  // Null when the type is unknown.
  const Factory* Find(const std::string& name) const;

  // The process's registry.
  static TypeRegistry& Global();

 private:
  mutable std::mutex mu_;
  std::map<std::string, Factory> factories_;
};

}  // namespace kestrup::input
