/*
 * Implements a tree of commands with help, flag inheritance and suggestions for mistyped names.
 * Execute walks from the command it is called on to the one the words name, then ExecuteFound
 * parses what is left and either prints help or calls the handler. Flag sets are put together
 * afresh for each use from the command and its ancestors, but the flags inside them are shared, so
 * parsed values outlive a call. A parent owns its children, which point back to it through a raw
 * pointer, so a parent must stay at its address once it has children.
 */
#include "libtorva/cmd/command.h"

#include <algorithm>
#include <cctype>

#include "fmt/format.h"
#include "libtorva/cmd/flag_kinds.h"

namespace torva::cmd {
namespace {

using platform::Status;

// UsageText pads names to this width or to the longest visible name, whichever is greater; "help"
// gets seven blanks before the separator.
constexpr size_t kMinNamePadding = 11;

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance with two rows: prev covers the first i - 1 characters of a, cur the first
// i. Swapped letters cost two edits, so "rnu" and "run" are 2 apart.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into prev. For an empty a this is the initial row, giving
  // the length of b.
  return prev[b.size()];
}

// Drops trailing blanks of every line: flag lines of switches end in padding otherwise.
std::string TrimLines(std::string s) {
  std::string out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view line(s.data() + start, end - start);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    out.append(line);
    // A last line without a break gains none. Breaks at the very end are removed below, because
    // UsageText adds its own between sections.
    if (end < s.size()) out.push_back('\n');
    start = end + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

Command::Command(std::string use, std::string short_help)
    : use_(std::move(use)), short_(std::move(short_help)) {
  // Kept apart from local_ and added when parsing or printing, so that a command can define its
  // own "help" flag instead.
  help_flag_ = NewFlag("help", "", std::make_shared<BoolValue>());
  help_flag_->shorthand = "h";
}

// The first word of use_: "help [command]" gives "help". Without a blank, find returns npos and
// substr takes the whole string.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command* Command::Root() { return parent_ == nullptr ? this : parent_->Root(); }

// Takes persistent flags from ancestors, nearest first, and leaves out names the command defines
// itself. An ancestor's local flags are not passed down.
FlagSet Command::InheritedFlags() const {
  FlagSet own = OwnFlags();
  FlagSet out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistent_.flags()) {
      if (!own.Lookup(f->name)) (void)out.Add(f);
    }
  }
  return out;
}

FlagSet Command::OwnFlags() const {
  FlagSet out;
  out.AddFlagSet(persistent_);
  out.AddFlagSet(local_);
  return out;
}

// The returned pointer stays valid as children_ grows, since the command itself lives on the heap
// and just its owner moves.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Acts on a root that has children and no "help" child yet, so Execute and UsageText can both call
// it repeatedly, and a help command supplied by the program is kept.
void Command::EnsureHelpCommand() {
  if (parent_ != nullptr || children_.empty() || FindChild("help")) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->set_handler([](Command& self, const std::vector<std::string>& args, Streams& io) {
    // self is the help command, so its parent is the root, and the topic words are followed down
    // from there.
    Command* target = self.parent();
    for (const auto& word : args) {
      Command* next = target->FindChild(word);
      if (next == nullptr) {
        io.out << fmt::format("Unknown help topic \"{}\"\n", word) << target->UsageText();
        return Outcome::Done();
      }
      target = next;
    }
    io.out << target->HelpText();
    return Outcome::Done();
  });
  AddCommand(std::move(help));
}

Outcome Command::Execute(const std::vector<std::string>& args, Streams& io) {
  EnsureHelpCommand();
  // Walk down the tree along the leading non-flag words, skipping flags and their values.
  Command* cmd = this;
  std::vector<std::string> rest = args;
  for (;;) {
    // Rebuilt at each level, because whether a flag takes the next word depends on the flags known
    // to the command reached so far.
    FlagSet known = cmd->OwnFlags();
    known.AddFlagSet(cmd->InheritedFlags());
    size_t i = 0;
    for (; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      if (a == "--") {
        // Words after "--" are plain arguments and must not select a subcommand, so the walk ends.
        i = rest.size();
        break;
      }
      // An empty word or a lone "-" is treated as a word, not a flag.
      if (a.size() < 2 || a[0] != '-') break;
      if (known.TakesNextWord(a)) ++i;
    }
    // i can exceed the size by one: a flag at the end that expects a value advances it twice.
    if (i >= rest.size()) break;
    Command* next = cmd->FindChild(rest[i]);
    if (next == nullptr) {
      if (cmd->parent_ == nullptr && !cmd->children_.empty()) {
        // The root takes no free arguments: a word here names a command that does not exist.
        std::string msg = fmt::format("unknown command \"{}\" for \"{}\"{}", rest[i],
                                      cmd->CommandPath(), cmd->Suggestions(rest[i]));
        io.err << "Error: " << msg << "\n"
               << "Run '" << cmd->CommandPath() << " --help' for usage.\n";
        // The message has already gone to io.err, as with the parse error in ExecuteFound;
        // printing the returned status would repeat it.
        return Outcome::Fail(Status::Invalid(msg));
      }
      break;
    }
    // Removes the command word alone. If -c takes a value, "-c x.yml run -N" becomes "-c x.yml
    // -N", and run parses the earlier flag as an inherited one.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    cmd = next;
  }
  return cmd->ExecuteFound(rest, io);
}

Outcome Command::ExecuteFound(const std::vector<std::string>& args, Streams& io) {
  FlagSet all = OwnFlags();
  all.AddFlagSet(InheritedFlags());
  // The help flag outlives a call, so it is also set back to false here; otherwise one --help
  // would affect later runs of the same command.
  help_flag_->usage = "help for " + Name();
  (void)help_flag_->value->Set("false");
  if (!all.Lookup("help")) (void)all.Add(help_flag_);
  auto parsed = all.Parse(args, /*interspersed=*/true);
  // Notices are written before the error check, so they appear whether or not parsing succeeded.
  io.err << all.TakeNotices();
  if (!parsed.ok()) {
    io.err << "Error: " << parsed.status().message() << "\n" << UsageText() << "\n";
    return Outcome::Fail(parsed.status());
  }
  // The lookup finds a flag because one was added above if absent. A "help" defined by a command
  // may have another value type; the cast then gives null and the handler runs as usual.
  auto* help = dynamic_cast<BoolValue*>(all.Lookup("help")->value.get());
  if ((help != nullptr && help->value()) || !Runnable()) {
    io.out << HelpText();
    return Outcome::Done();
  }
  return handler_(*this, *parsed, io);
}

// Ancestors contribute their names and the command its full use_: "help [command]" under "app"
// gives "app help [command] [flags]".
std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::vector<const Command*> Command::SortedVisibleChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) {
    if (!c->hidden_) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string Command::Suggestions(std::string_view word) const {
  std::string lower = ToLower(word);
  std::string found;
  for (const Command* c : SortedVisibleChildren()) {
    std::string name = ToLower(c->Name());
    // The prefix test finds short forms that are many edits away, such as "conf" for "configure"
    // at distance 5. An empty word is excluded because it is a prefix of every name.
    if (Distance(lower, name) <= 2 || (!lower.empty() && name.starts_with(lower))) {
      found += "\t" + c->Name() + "\n";
    }
  }
  return found.empty() ? "" : "\n\nDid you mean this?\n" + found;
}

std::string Command::UsageText() {
  EnsureHelpCommand();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  // Collected after EnsureHelpCommand so that a newly added help command is listed.
  std::vector<const Command*> visible = SortedVisibleChildren();
  if (!visible.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!visible.empty()) {
    size_t pad = kMinNamePadding;
    for (const Command* c : visible) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : visible) {
      std::string name = c->Name();
      // pad is at least as long as any visible name, so resize adds blanks and never cuts.
      name.resize(pad, ' ');
      out += "\n  " + name + " " + c->short_;
    }
  }
  FlagSet local = OwnFlags();
  if (!local.Lookup("help")) {
    help_flag_->usage = "help for " + Name();
    (void)local.Add(help_flag_);
  }
  out += "\n\nFlags:\n" + TrimLines(local.FlagUsages());
  FlagSet inherited = InheritedFlags();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimLines(inherited.FlagUsages());
  if (!visible.empty()) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a " +
           "command.";
  }
  return out + "\n";
}

std::string Command::HelpText() {
  std::string out;
  // Falls back to the short text; if both are empty, the output starts directly with the usage.
  const std::string& text = long_.empty() ? short_ : long_;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageText();
}

}  // namespace torva::cmd
