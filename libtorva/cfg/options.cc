/*
 * Turns lists of option functions into the Options record that tree operations read. Each factory
 * returns a closure that sets one field or appends to a list, so the order of application decides
 * which setting wins. CurrentOptions applies the process-wide list first and the caller's extras
 * after it, while BuildOptions ignores the process-wide list. Access to that list is guarded by
 * OptsMutex.
 */
#include "libtorva/cfg/options.h"

#include <cstdlib>
#include <mutex>

#include "libtorva/cfg/config.h"

namespace torva::cfg {
namespace {

std::mutex& OptsMutex() {
  static std::mutex mu;
  return mu;
}

// Callers must hold OptsMutex while they use the returned reference.
std::vector<Option>& GlobalOpts() {
  static std::vector<Option> opts = {PathSep("."), ResolveEnv(), VarExp()};
  return opts;
}

}  // namespace

Option PathSep(std::string sep) {
  return [sep = std::move(sep)](Options& o) { o.path_sep = sep; };
}
Option VarExp() {
  return [](Options& o) { o.var_exp = true; };
}
Option NoVarExp() {
  return [](Options& o) { o.var_exp = false; };
}
Option Resolve(Resolver resolver) {
  // The resolver is copied, not moved, on each application, because one option may be applied to
  // many Options records.
  return [resolver = std::move(resolver)](Options& o) { o.resolvers.push_back(resolver); };
}
Option ResolveEnv() { return Resolve(EnvResolver()); }
Option ResolveNOOP() { return Resolve(NoopResolver()); }
Option MergeValues() {
  return [](Options& o) { o.array_merge = ArrayMerge::kMergeByIndex; };
}
Option ReplaceValues() {
  return [](Options& o) { o.array_merge = ArrayMerge::kReplace; };
}
Option AppendValues() {
  return [](Options& o) { o.array_merge = ArrayMerge::kAppend; };
}
Option PrependValues() {
  return [](Options& o) { o.array_merge = ArrayMerge::kPrepend; };
}
Option MetaData(std::string source) {
  return [source = std::move(source)](Options& o) { o.source = source; };
}
Option Env(const Config& tree) {
  // The tree is wrapped once, so repeated applications of this option share the same Config
  // object.
  auto shared = std::make_shared<const Config>(tree);
  return [shared](Options& o) { o.env.push_back(shared); };
}

Resolver EnvResolver() {
  return [](std::string_view name) -> platform::Result<std::optional<Resolved>> {
    // getenv is safe against concurrent getenv; the environment is not changed by worker threads.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::optional<Resolved>();
    return std::optional<Resolved>(Resolved{v, ParseMode::Env()});
  };
}

Resolver NoopResolver() {
  return [](std::string_view name) -> platform::Result<std::optional<Resolved>> {
    // The name HOME gives the text "${HOME}", and ParseMode::None() keeps its braces from being
    // read as an object.
    return std::optional<Resolved>(Resolved{"${" + std::string(name) + "}", ParseMode::None()});
  };
}

Options BuildOptions(const std::vector<Option>& opts) {
  Options o;
  for (const Option& opt : opts) {
    // An empty std::function throws when called, so empty options are skipped.
    if (opt) opt(o);
  }
  return o;
}

std::vector<Option> ConfigOpts() {
  std::lock_guard lock(OptsMutex());
  // Returns a copy, which the caller can use after the lock is released.
  return GlobalOpts();
}

void SetConfigOpts(std::vector<Option> opts) {
  std::lock_guard lock(OptsMutex());
  GlobalOpts() = std::move(opts);
}

Options CurrentOptions(const std::vector<Option>& extra) {
  Options o;
  {
    // The process-wide options run while the mutex is held, so they must not call ConfigOpts,
    // SetConfigOpts or CurrentOptions, which lock it again. The extras run after it is released.
    std::lock_guard lock(OptsMutex());
    for (const Option& opt : GlobalOpts()) {
      if (opt) opt(o);
    }
  }
  for (const Option& opt : extra) {
    if (opt) opt(o);
  }
  return o;
}

}  // namespace torva::cfg
