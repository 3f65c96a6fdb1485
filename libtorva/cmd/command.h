// A tree of commands: each has a usage word, a short help text, local flags, persistent flags that
// its subcommands inherit, and an optional handler. Executing the root over an argument list finds
// the command named by the leading words, parses the flags found anywhere among the arguments and
// runs the handler with the remaining words. Every command has -h/--help, and a root with
// subcommands gets a `help` command.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "libtorva/cmd/flag.h"
#include "platform/status.h"

namespace torva::cmd {

// Where commands write: normal output and diagnostics.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// What running a command line came to. With `error` set the caller reports it and the process
// ends with status 1; otherwise it ends with `exit_code`.
struct Outcome {
  platform::Status error;
  int exit_code = 0;

  static Outcome Done() { return Outcome{}; }
  static Outcome Exit(int code) { return Outcome{platform::Status::OK(), code}; }
  static Outcome Fail(platform::Status error) { return Outcome{std::move(error), 1}; }
};

class Command {
 public:
  using Handler =
      std::function<Outcome(Command& cmd, const std::vector<std::string>& args, Streams& io)>;

  // `use` is the usage word(s), its first word the command's name ("completion SHELL").
  Command(std::string use, std::string short_help);

  const std::string& use() const { return use_; }
  const std::string& short_help() const { return short_; }
  // The text help shows in place of the short help, when set.
  void set_long_help(std::string text) { long_ = std::move(text); }
  std::string Name() const;
  // The names from the root down to this command, joined by blanks ("kestrup test config").
  std::string CommandPath() const;

  void set_handler(Handler h) { handler_ = std::move(h); }
  bool Runnable() const { return static_cast<bool>(handler_); }
  void set_hidden(bool hidden) { hidden_ = hidden; }
  bool hidden() const { return hidden_; }

  // Flags of this command alone.
  FlagSet& LocalFlags() { return local_; }
  // Flags of this command that every subcommand inherits.
  FlagSet& PersistentFlags() { return persistent_; }
  // The persistent flags of all ancestors, nearest first, that this command does not define.
  FlagSet InheritedFlags() const;
  // Own local and persistent flags.
  FlagSet OwnFlags() const;

  // Adds a subcommand and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  // The subcommand with this name, hidden or not, or null.
  Command* FindChild(std::string_view name) const;
  Command* Root();

  // Runs the command line `args` (without the program path) from this command. Parse errors are
  // written to io.err with "Error:" and returned in the outcome; help goes to io.out.
  Outcome Execute(const std::vector<std::string>& args, Streams& io);

  // The help screen: the short help, a blank line and the usage.
  std::string HelpText();
  // "Usage:", "Available Commands:", "Flags:", "Global Flags:" and the closing hint.
  std::string UsageText();

 private:
  Outcome ExecuteFound(const std::vector<std::string>& args, Streams& io);
  // Gives a root with subcommands its `help` command.
  void EnsureHelpCommand();
  std::string UseLine() const;
  std::vector<const Command*> SortedVisibleChildren() const;
  std::string Suggestions(std::string_view word) const;

  std::string use_;
  std::string short_;
  std::string long_;
  Handler handler_;
  bool hidden_ = false;
  FlagSet local_;
  FlagSet persistent_;
  std::shared_ptr<Flag> help_flag_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

}  // namespace torva::cmd
