// Options shared by every operation on a configuration tree: path separator, reference resolvers,
// variable expansion, array handling for merges, source metadata and the environment stack.
//
// An option is a small function that adjusts an Options record; a list of them is applied in
// order, so later options override earlier scalar settings and add to the lists. The process keeps
// one list, ConfigOpts(), which every tree operation starts from.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace torva::cfg {

class Config;

// How text returned by a resolver is interpreted (with the command-line value grammar).
struct ParseMode {
  bool parse = true;     // false: the text is taken as it is
  bool arrays = true;    // "a,b" and "[...]" make arrays
  bool objects = false;  // "{...}" makes a dictionary
  bool quotes = true;    // quoted strings are unquoted

  static ParseMode None() { return {false, false, false, false}; }
  static ParseMode Env() { return {true, true, false, true}; }
  static ParseMode All() { return {true, true, true, true}; }
};

struct Resolved {
  std::string text;
  ParseMode mode;
};

// Looks up a reference name. nullopt means "missing" (the next resolver is asked); an error ends
// the resolution with that error. Resolvers may be called concurrently from reading threads.
using Resolver = std::function<platform::Result<std::optional<Resolved>>(std::string_view name)>;

enum class ArrayMerge { kMergeByIndex, kReplace, kAppend, kPrepend };

struct Options {
  std::string path_sep;             // empty: keys are not split
  std::vector<Resolver> resolvers;  // tried from the last to the first
  bool var_exp = false;             // "${...}" references are expanded when read
  ArrayMerge array_merge = ArrayMerge::kMergeByIndex;
  std::string source;  // attached to values created by the operation; empty: none
  std::vector<std::shared_ptr<const Config>> env;  // searched from the last to the first
};

using Option = std::function<void(Options&)>;

Option PathSep(std::string sep);
Option VarExp();
Option NoVarExp();
Option Resolve(Resolver resolver);
Option ResolveEnv();   // the process environment; unset and empty variables are missing
Option ResolveNOOP();  // never misses: gives back "${name}" unparsed
Option MergeValues();
Option ReplaceValues();
Option AppendValues();
Option PrependValues();
Option MetaData(std::string source);
Option Env(const Config& tree);

// The resolvers behind ResolveEnv and ResolveNOOP, for callers composing their own lists.
Resolver EnvResolver();
Resolver NoopResolver();

Options BuildOptions(const std::vector<Option>& opts);

// The process-wide option list. At start: PathSep("."), ResolveEnv(), VarExp(). Set once during
// initialisation, before worker threads read trees; reading it is thread-safe.
std::vector<Option> ConfigOpts();
void SetConfigOpts(std::vector<Option> opts);

// ConfigOpts() with `extra` applied after it.
Options CurrentOptions(const std::vector<Option>& extra = {});

}  // namespace torva::cfg
