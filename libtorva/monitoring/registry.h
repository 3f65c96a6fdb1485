// The metrics tree: registries of named variables, read by visitors in a reporting mode.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace torva::monitoring {

// Which variables a read sees: a kFull read sees every variable, a kReported read only those
// added with kReport. Nested registries are always visited.
enum class Mode : int { kReported = 0, kFull = 1 };
std::string ModeText(Mode mode);  // "Reported", "Full", else "Mode(%d)"

// Receives a traversal. Every value is preceded by OnKey with its simple name; groups (nested
// registries, UniqueList, groups reported by a Func) are bracketed by OnRegistryStart and
// OnRegistryFinished, and so is the traversal's own root.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void OnRegistryStart() = 0;
  virtual void OnRegistryFinished() = 0;
  virtual void OnKey(std::string_view name) = 0;
  virtual void OnString(std::string_view value) = 0;
  virtual void OnBool(bool value) = 0;
  virtual void OnInt(int64_t value) = 0;
  virtual void OnFloat(double value) = 0;
  virtual void OnStringSlice(const std::vector<std::string>& value) = 0;
  virtual void OnNil() = 0;
};

// A metric variable. Implementations are safe for concurrent use.
class Var {
 public:
  virtual ~Var() = default;
  // Reports the variable's value (or group) to the visitor; the key was reported already.
  virtual void Visit(Mode mode, Visitor& visitor) const = 0;
};

struct VarOpts {
  Mode mode = Mode::kFull;
};
// Marks a variable for reduced (reported) reads.
inline constexpr VarOpts kReport{Mode::kReported};
inline constexpr VarOpts kDoNotReport{Mode::kFull};

// A named node of the tree. Thread-safe: lookups and traversals take the read lock, adding and
// removing the write lock. Variables are never replaced in place.
class Registry : public Var {
 public:
  explicit Registry(std::string name = "", VarOpts opts = {});

  // The full dotted name from the namespace root; empty for a root.
  const std::string& name() const { return name_; }
  VarOpts opts() const { return opts_; }

  // Adds `var` under the dotted `name`, creating intermediate registries (with this registry's
  // options). Fails with "name <name> already used" when the last part exists or an intermediate
  // part names a variable.
  platform::Status Add(std::string_view name, std::shared_ptr<Var> var, Mode mode);
  // A new child registry; a duplicate name stops the process (a programming error).
  std::shared_ptr<Registry> NewRegistry(std::string_view name, VarOpts opts = {});

  // Lookups by dotted name; null when absent (or, for GetRegistry, not a registry).
  std::shared_ptr<Var> Get(std::string_view name) const;
  std::shared_ptr<Registry> GetRegistry(std::string_view name) const;
  void Remove(std::string_view name);
  void Clear();

  // Brackets this registry's entries with OnRegistryStart/OnRegistryFinished.
  void Visit(Mode mode, Visitor& visitor) const override;

 private:
  struct Entry {
    std::shared_ptr<Var> var;
    Mode mode;
    bool is_registry;
  };
  // The registry that holds the last part of `name`, creating intermediates when `create`.
  platform::Result<std::shared_ptr<Registry>> Parent(std::string_view name, bool create,
                                                     std::string_view full);

  const std::string name_;
  const VarOpts opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Adds or stops the process with "name <name> already used" (duplicates are programming errors).
void MustAdd(Registry* registry, std::string_view name, std::shared_ptr<Var> var, Mode mode);

}  // namespace torva::monitoring
