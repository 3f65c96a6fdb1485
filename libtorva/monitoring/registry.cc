/*
 * Implements the metrics tree: dotted names are resolved one part at a time, each registry
 * guarding its own entries with its own lock. Add and Remove find the registry holding the last
 * part through Parent, then lock that registry for the change. Get and Visit recurse while holding
 * read locks on the registries above.
 */
#include "libtorva/monitoring/registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace torva::monitoring {
namespace {

std::string Join(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return fmt::format("{}.{}", parent, name);
}

// "a.b.c" gives "a" and "b.c". Callers take an empty rest to mean the last part, so "a." reads
// like "a".
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::string ModeText(Mode mode) {
  switch (mode) {
    case Mode::kReported:
      return "Reported";
    case Mode::kFull:
      return "Full";
  }
  return fmt::format("Mode({})", static_cast<int>(mode));
}

Registry::Registry(std::string name, VarOpts opts) : name_(std::move(name)), opts_(opts) {}

// Recurses with the rest of the name until one part is left; `full` is carried along only for
// error messages.
platform::Result<std::shared_ptr<Registry>> Registry::Parent(std::string_view name, bool create,
                                                             std::string_view full) {
  auto [head, rest] = SplitFirst(name);
  // `this` is kept alive by the caller; the aliasing pointer owns nothing.
  if (rest.empty()) return std::shared_ptr<Registry>(std::shared_ptr<Registry>(), this);
  std::shared_ptr<Registry> child;
  {
    // Exclusive even for a plain lookup, since a missing part may be inserted. The scope ends
    // before the recursion, so Parent never holds two registries' locks at once.
    std::unique_lock lock(mu_);
    auto it = entries_.find(head);
    if (it == entries_.end()) {
      if (!create) return platform::Status::NotFound(std::string(full));
      child = std::make_shared<Registry>(Join(name_, head), opts_);
      entries_.emplace(std::string(head), Entry{child, opts_.mode, true});
    } else if (!it->second.is_registry) {
      return platform::Status::Exists(fmt::format("name {} already used", full));
    } else {
      child = std::static_pointer_cast<Registry>(it->second.var);
    }
  }
  return child->Parent(rest, create, full);
}

platform::Status Registry::Add(std::string_view name, std::shared_ptr<Var> var, Mode mode) {
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<Registry> parent, Parent(name, true, name));
  std::string_view leaf =
      name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  // Recorded from the object's real type, which lets later lookups downcast without checking
  // again.
  bool is_registry = dynamic_cast<Registry*>(var.get()) != nullptr;
  std::unique_lock lock(parent->mu_);
  // Checked under the same lock as the insertion, because another thread may have added the name
  // after Parent returned.
  if (parent->entries_.contains(leaf)) {
    return platform::Status::Exists(fmt::format("name {} already used", name));
  }
  parent->entries_.emplace(std::string(leaf), Entry{std::move(var), mode, is_registry});
  return platform::Status::OK();
}

void MustAdd(Registry* registry, std::string_view name, std::shared_ptr<Var> var, Mode mode) {
  platform::Status st = registry->Add(name, std::move(var), mode);
  if (!st.ok()) {
    std::fprintf(stderr, "panic: %s\n", st.message().c_str());
    std::abort();
  }
}

std::shared_ptr<Registry> Registry::NewRegistry(std::string_view name, VarOpts opts) {
  size_t dot = name.rfind('.');
  std::string parent_name = name_;
  if (dot != std::string_view::npos) parent_name = Join(name_, name.substr(0, dot));
  // Without a dot, npos + 1 wraps to 0 and the whole name is used. For "files.7" on a registry
  // named "h", the parent is "h.files" and the child "h.files.7".
  auto child = std::make_shared<Registry>(Join(parent_name, name.substr(dot + 1)), opts);
  MustAdd(this, name, child, opts.mode);
  return child;
}

std::shared_ptr<Var> Registry::Get(std::string_view name) const {
  auto [head, rest] = SplitFirst(name);
  std::shared_lock lock(mu_);
  auto it = entries_.find(head);
  if (it == entries_.end()) return nullptr;
  // The caller shares ownership, so the variable outlives a later Remove.
  if (rest.empty()) return it->second.var;
  if (!it->second.is_registry) return nullptr;
  return static_cast<const Registry&>(*it->second.var).Get(rest);
}

std::shared_ptr<Registry> Registry::GetRegistry(std::string_view name) const {
  return std::dynamic_pointer_cast<Registry>(Get(name));
}

// An unknown name is ignored, and no intermediates are created for it. Parents left empty stay in
// the tree.
void Registry::Remove(std::string_view name) {
  auto parent = Parent(name, false, name);
  if (!parent.ok()) return;
  std::string_view leaf =
      name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  std::unique_lock lock((*parent)->mu_);
  auto it = (*parent)->entries_.find(leaf);
  if (it != (*parent)->entries_.end()) (*parent)->entries_.erase(it);
}

void Registry::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

void Registry::Visit(Mode mode, Visitor& visitor) const {
  visitor.OnRegistryStart();
  {
    // Held while the entries report, so a visitor must not add to or remove from this registry
    // during the traversal.
    std::shared_lock lock(mu_);
    for (const auto& [name, entry] : entries_) {
      // A kReported read (0) skips variables marked kFull (1); a kFull read skips none. Registries
      // are exempt, since one marked kFull may hold reported variables.
      if (!entry.is_registry && static_cast<int>(entry.mode) > static_cast<int>(mode)) continue;
      visitor.OnKey(name);
      entry.var->Visit(mode, visitor);
    }
  }
  visitor.OnRegistryFinished();
}

}  // namespace torva::monitoring
