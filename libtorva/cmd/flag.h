// Command-line flags: values that parse their own text, named flags around them, and ordered flag
// sets that parse argument lists the way users of long/short options expect.
//
// Accepted forms: "--name=value", "--name value", "-n value", "-n=value", "-nvalue" (one-letter
// shorthands), "--switch" / "--switch=false" for switches, and "--" to end the flags.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace torva::cmd {

// The value behind a flag. Set is called once per occurrence on the command line.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes one occurrence's text; the error's text is shown to the user as the reason.
  virtual platform::Status Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // The type word shown in help after the flag's name; empty for switches.
  virtual std::string Type() const = 0;
  // A switch takes no separate value word: "--x" means true and "--x=false" false.
  virtual bool IsBoolFlag() const { return false; }
};

// A named flag. One-letter names are also their own shorthand (`-c x` == `--c x`).
struct Flag {
  std::string name;
  std::string shorthand;  // one letter, or empty
  std::string usage;
  std::string default_text;  // the default shown in help; a zero value is not shown
  std::shared_ptr<FlagValue> value;
  bool changed = false;  // set at least once from a command line
  // Non-empty: the flag is left out of help, and using it writes
  // "Flag --<name> has been deprecated, <deprecated>" as a notice.
  std::string deprecated;
};

// Makes a flag whose shown default is the value's current text.
std::shared_ptr<Flag> NewFlag(std::string name, std::string usage,
                              std::shared_ptr<FlagValue> value);

// What parsing an argument list left over: the words that are not flags, in order.
using Arguments = std::vector<std::string>;

// An ordered set of flags. Flags are shared: the same flag may sit in several sets (a process-wide
// registry and the commands it is attached to), and setting it through any of them sets it for all.
class FlagSet {
 public:
  explicit FlagSet(std::string name = "") : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Adds a flag; fails with kExists when its name is taken.
  platform::Status Add(std::shared_ptr<Flag> flag);
  // Adds every flag of `other` whose name is not yet present.
  void AddFlagSet(const FlagSet& other);

  std::shared_ptr<Flag> Lookup(std::string_view name) const;
  std::shared_ptr<Flag> LookupShorthand(char c) const;
  const std::vector<std::shared_ptr<Flag>>& flags() const { return flags_; }
  bool empty() const { return flags_.empty(); }

  // Parses `args` (without the program path). With `interspersed`, flags may stand anywhere and
  // every other word is returned; without it, parsing stops at the first word that is not a flag
  // and that word and everything after it are returned. Stops at the first error.
  platform::Result<Arguments> Parse(const std::vector<std::string>& args, bool interspersed);

  // True when `arg`, a flag word of this set, consumes the next word as its value ("--c x").
  bool TakesNextWord(std::string_view arg) const;

  // The help lines of the flags in the conventional two-column layout, one per flag, sorted by
  // name.
  std::string FlagUsages() const;

  // The deprecation notices of flags used since the last call, each with a line end.
  std::string TakeNotices() { return std::exchange(notices_, {}); }

 private:
  platform::Status ParseLong(std::string_view arg, const std::vector<std::string>& args, size_t* i);
  platform::Status ParseShort(std::string_view arg, const std::vector<std::string>& args,
                              size_t* i);
  std::shared_ptr<Flag> FlagForWord(std::string_view arg) const;
  platform::Status SetFlag(Flag& f, std::string_view text);

  std::string name_;
  std::vector<std::shared_ptr<Flag>> flags_;
  std::string notices_;
};

}  // namespace torva::cmd
