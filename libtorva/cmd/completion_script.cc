#include "libtorva/cmd/completion_script.h"

#include <cctype>
#include <set>

#include "fmt/format.h"

namespace torva::cmd {
namespace {

// What a script needs to know about one command.
struct Entry {
  std::string path;      // "kestrup test"
  std::string commands;  // visible subcommand names, blank-separated
  std::string flags;     // "--name" and "-x" forms, blank-separated
};

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += " ";
    out += w;
  }
  return out;
}

void Collect(Command& cmd, std::vector<Entry>* entries, std::set<std::string>* value_flags) {
  Entry e;
  e.path = cmd.CommandPath();
  std::vector<std::string> names;
  for (const auto& c : cmd.commands()) {
    if (!c->hidden()) names.push_back(c->Name());
  }
  e.commands = Join(names);
  FlagSet all = cmd.OwnFlags();
  all.AddFlagSet(cmd.InheritedFlags());
  std::vector<std::string> flags{"--help", "-h"};
  for (const auto& f : all.flags()) {
    flags.push_back("--" + f->name);
    if (!f->shorthand.empty()) flags.push_back("-" + f->shorthand);
    if (!f->value->IsBoolFlag()) {
      value_flags->insert("--" + f->name);
      if (!f->shorthand.empty()) value_flags->insert("-" + f->shorthand);
    }
  }
  e.flags = Join(flags);
  entries->push_back(std::move(e));
  for (const auto& c : cmd.commands()) {
    if (!c->hidden()) Collect(*c, entries, value_flags);
  }
}

// A shell function name from the root's name: letters, digits and "_" only.
std::string FunctionName(const std::string& name) {
  std::string out = "__";
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out + "_complete";
}

// The shared body: find the command path from the words before the cursor, then offer its
// subcommands or, for a word starting with "-", its flags. `first` is the index of the first word
// after the program name; `words`/`cword` name the shell's word array and cursor index.
std::string Body(Command& root, int first, const std::string& words, const std::string& cword) {
  std::vector<Entry> entries;
  std::set<std::string> value_flags;
  Collect(root, &entries, &value_flags);
  std::string out;
  out += fmt::format("    local cur=\"${{{}[{}]}}\" cmdpath=\"{}\" skip=0 i w\n", words, cword,
                     root.Name());
  out += fmt::format("    for ((i = {}; i < {}; i++)); do\n", first, cword);
  out += fmt::format("        w=\"${{{}[i]}}\"\n", words);
  out += "        if [[ $skip == 1 ]]; then skip=0; continue; fi\n";
  out += "        case \"$w\" in\n";
  std::vector<std::string> vf(value_flags.begin(), value_flags.end());
  if (!vf.empty()) {
    std::string alts;
    for (const auto& f : vf) alts += (alts.empty() ? "" : "|") + f;
    out += "            " + alts + ") skip=1; continue ;;\n";
  }
  out += "            -*) continue ;;\n";
  out += "        esac\n";
  out += "        case \"$cmdpath $w\" in\n";
  for (const auto& e : entries) {
    if (e.path != root.Name())
      out += fmt::format("            \"{}\") cmdpath=\"{}\" ;;\n", e.path, e.path);
  }
  out += "        esac\n";
  out += "    done\n";
  out += "    local commands=\"\" flags=\"\"\n";
  out += "    case \"$cmdpath\" in\n";
  for (const auto& e : entries) {
    out += fmt::format("        \"{}\") commands=\"{}\"; flags=\"{}\" ;;\n", e.path, e.commands,
                       e.flags);
  }
  out += "    esac\n";
  return out;
}

}  // namespace

std::string GenBashCompletion(Command& root) {
  std::string fn = FunctionName(root.Name());
  std::string out = fmt::format("# bash completion for {}\n\n{}()\n{{\n", root.Name(), fn);
  out += Body(root, 1, "COMP_WORDS", "COMP_CWORD");
  out += "    if [[ \"$cur\" == -* ]]; then\n";
  out += "        COMPREPLY=( $(compgen -W \"$flags\" -- \"$cur\") )\n";
  out += "    else\n";
  out += "        COMPREPLY=( $(compgen -W \"$commands\" -- \"$cur\") )\n";
  out += "    fi\n";
  out += "}\n\n";
  out += fmt::format("complete -o default -F {} {}\n", fn, root.Name());
  return out;
}

std::string GenZshCompletion(Command& root) {
  std::string fn = "_" + FunctionName(root.Name()).substr(2);
  fn = fn.substr(0, fn.size() - std::string("_complete").size());
  std::string out = fmt::format("#compdef {}\n\n{}() {{\n", root.Name(), fn);
  // zsh arrays start at 1: words[1] is the program name, CURRENT the cursor's index.
  out += Body(root, 2, "words", "CURRENT");
  out += "    if [[ \"$cur\" == -* ]]; then\n";
  out += "        compadd -- ${=flags}\n";
  out += "    else\n";
  out += "        compadd -- ${=commands}\n";
  out += "    fi\n";
  out += "}\n\n";
  out += fmt::format(
      "if [[ \"${{funcstack[1]}}\" == \"{0}\" ]]; then\n    {0} \"$@\"\nelse\n"
      "    compdef {0} {1}\nfi\n",
      fn, root.Name());
  return out;
}

}  // namespace torva::cmd
