/*
 * Turns argument words into flag values and produces the matching help lines and error texts.
 * Parse walks the words and hands each flag word to ParseLong or ParseShort, which find the flag
 * and pass its text to SetFlag, the one place where a value is set, `changed` is marked and a
 * deprecation notice is stored. Both helpers share Parse's index and move it on when they use up
 * the next word as a value. Lookups go through the flags in insertion order and return the first
 * match.
 */
#include "libtorva/cmd/flag.h"

#include <algorithm>

#include "fmt/format.h"

namespace torva::cmd {
namespace {

using platform::Status;

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; other characters pass unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The flag's name as an error message shows it: "--name", or "-n, --name" with a shorthand.
std::string Display(const Flag& f) {
  if (f.shorthand.empty()) return "--" + f.name;
  return "-" + f.shorthand + ", --" + f.name;
}

}  // namespace

// The deprecation notice is stored before the value is tried, so it is there even when the text is
// rejected. `changed` is set only after a successful Set.
Status FlagSet::SetFlag(Flag& f, std::string_view text) {
  if (!f.deprecated.empty()) {
    notices_ += fmt::format("Flag --{} has been deprecated, {}\n", f.name, f.deprecated);
  }
  Status st = f.value->Set(text);
  if (!st.ok()) {
    return Status::Invalid(fmt::format("invalid argument {} for {} flag: {}", Quote(text),
                                       Quote(Display(f)), st.message()));
  }
  f.changed = true;
  return Status::OK();
}

namespace {

// Decides which defaults help leaves out. A "0" is dropped for a number but kept for a string
// flag, where it is real text.
bool IsZeroDefault(const Flag& f) {
  const std::string& d = f.default_text;
  if (d.empty() || d == "[]") return true;
  if (f.value->IsBoolFlag()) return d == "false";
  return d == "0" && f.value->Type() != "string";
}

}  // namespace

std::shared_ptr<Flag> NewFlag(std::string name, std::string usage,
                              std::shared_ptr<FlagValue> value) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name);
  if (f->name.size() == 1) f->shorthand = f->name;
  f->usage = std::move(usage);
  // Must come before the move below, which leaves `value` null. The text is a snapshot, so later
  // Set calls do not alter the default shown in help.
  f->default_text = value->String();
  f->value = std::move(value);
  return f;
}

Status FlagSet::Add(std::shared_ptr<Flag> flag) {
  if (Lookup(flag->name)) {
    return Status::Exists(fmt::format("{} flag redefined: {}", name_, flag->name));
  }
  flags_.push_back(std::move(flag));
  return Status::OK();
}

// Flags already present win over those of `other`, so the order of calls decides which of two
// equal names is kept. The pointers are shared, not the flags copied.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& f : other.flags_) {
    if (!Lookup(f->name)) flags_.push_back(f);
  }
}

std::shared_ptr<Flag> FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f;
  }
  return nullptr;
}

std::shared_ptr<Flag> FlagSet::LookupShorthand(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f;
  }
  return nullptr;
}

// Cuts off any "=value" of a long flag: "--port=81" looks up "port". A short word is resolved only
// when it is a single letter like "-p"; longer ones give null.
std::shared_ptr<Flag> FlagSet::FlagForWord(std::string_view arg) const {
  if (arg.size() < 2 || arg[0] != '-') return nullptr;
  if (arg.starts_with("--")) {
    std::string_view name = arg.substr(2);
    name = name.substr(0, name.find('='));
    return Lookup(name);
  }
  if (arg.size() == 2) return LookupShorthand(arg[1]);
  return nullptr;
}

bool FlagSet::TakesNextWord(std::string_view arg) const {
  if (arg.find('=') != std::string_view::npos) return false;
  auto f = FlagForWord(arg);
  return f != nullptr && !f->value->IsBoolFlag();
}

// On entry `*i` is the index of `arg`; it moves only when the next word is taken as the value, so
// that Parse skips that word.
Status FlagSet::ParseLong(std::string_view arg, const std::vector<std::string>& args, size_t* i) {
  std::string_view body = arg.substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return Status::Invalid(fmt::format("bad flag syntax: {}", arg));
  }
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  auto f = Lookup(name);
  if (!f) return Status::Invalid(fmt::format("unknown flag: --{}", name));
  if (eq != std::string_view::npos) return SetFlag(*f, body.substr(eq + 1));
  // A switch never takes the next word: in "--fix b.c" the file name remains an argument.
  if (f->value->IsBoolFlag()) return SetFlag(*f, "true");
  if (*i + 1 >= args.size()) {
    return Status::Invalid(fmt::format("flag needs an argument: {}", arg));
  }
  // The next word is taken as it is, even if it starts with "-".
  ++*i;
  return SetFlag(*f, args[*i]);
}

Status FlagSet::ParseShort(std::string_view arg, const std::vector<std::string>& args, size_t* i) {
  // Each letter is a switch until one takes a value: the rest of the word, or the next word.
  std::string_view letters = arg.substr(1);
  // With v a switch and n taking a value, "-vn5" sets v to true and then n to "5". Letters handled
  // before an error keep their new values.
  while (!letters.empty()) {
    char c = letters[0];
    auto f = LookupShorthand(c);
    if (!f) {
      return Status::Invalid(fmt::format("unknown shorthand flag: '{}' in {}", c, arg));
    }
    std::string_view rest = letters.substr(1);
    // Tested before the switch case so that "-v=false" can turn a switch off.
    if (!rest.empty() && rest[0] == '=') return SetFlag(*f, rest.substr(1));
    if (f->value->IsBoolFlag()) {
      SKARVEL_RETURN_IF_ERROR(SetFlag(*f, "true"));
      letters = rest;
      continue;
    }
    if (!rest.empty()) return SetFlag(*f, rest);
    if (*i + 1 >= args.size()) {
      return Status::Invalid(fmt::format("flag needs an argument: '{}' in {}", c, arg));
    }
    ++*i;
    return SetFlag(*f, args[*i]);
  }
  return Status::OK();
}

platform::Result<Arguments> FlagSet::Parse(const std::vector<std::string>& args,
                                           bool interspersed) {
  Arguments rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The "--" itself is dropped, and the words after it are returned unparsed even if they look
    // like flags.
    if (a == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // An empty word and a lone "-" count as plain arguments.
    if (a.size() < 2 || a[0] != '-') {
      if (!interspersed) {
        rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      rest.push_back(a);
      continue;
    }
    Status st = a.starts_with("--") ? ParseLong(a, args, &i) : ParseShort(a, args, &i);
    // The words collected so far are dropped on an error, but flags already set stay set.
    if (!st.ok()) return st;
  }
  return rest;
}

// Works in two passes, since the widest left column must be known before any line can be padded.
// `left` and `shown` run in parallel by index.
std::string FlagSet::FlagUsages() const {
  std::vector<std::string> left;
  size_t width = 0;
  std::vector<const Flag*> shown;
  for (const auto& f : flags_) {
    if (f->deprecated.empty()) shown.push_back(f.get());
  }
  std::sort(shown.begin(), shown.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : shown) {
    std::string l =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    std::string type = f->value->Type();
    if (!type.empty()) l += " " + type;
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t k = 0; k < shown.size(); ++k) {
    const Flag& f = *shown[k];
    std::string line = left[k];
    // With "      --global string" as the widest entry at 21 characters, the 9 of "  -g, --g" get
    // 15 blanks, so both descriptions start after 24.
    line.append(width - line.size() + 3, ' ');
    line += f.usage;
    if (!IsZeroDefault(f)) {
      line += f.value->Type() == "string" ? " (default " + Quote(f.default_text) + ")"
                                          : " (default " + f.default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace torva::cmd
