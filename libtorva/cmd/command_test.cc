/*
 * Checks how a command tree handles whole argument lists, from dispatch and flag parsing to error
 * text and help screens, and then the RunWith wrapper and the generated completion scripts. Most
 * tests build a Tree, whose handlers record the command and arguments they were called with. They
 * run an argument list through the root and compare that record, the flag values and the two
 * captured streams with the expected ones. Many of the expected texts are exact, so a change in
 * wording or column spacing fails here. The completion tests also hand a generated script to bash
 * or zsh where the machine has that shell.
 */
#include "libtorva/cmd/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "libtorva/cmd/completion_script.h"
#include "libtorva/cmd/flag_kinds.h"
#include "libtorva/cmd/run_with.h"
#include "platform/testing/temp_dir.h"

namespace torva::cmd {
namespace {

using Args = std::vector<std::string>;

// app [--global/-g] [--verbose]
//   serve [--port P]       runnable, records its arguments
//   tools                  not runnable
//     lint [--fix]         runnable
//   secret                 hidden
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "");
  // The tree keeps its own pointers to the flag values, shared with the flags, so a test can read
  // what parsing stored.
  std::shared_ptr<StringValue> global = std::make_shared<StringValue>();
  std::shared_ptr<StringValue> port = std::make_shared<StringValue>("80");
  std::shared_ptr<BoolValue> fix = std::make_shared<BoolValue>();
  std::string ran;
  Args ran_args;
  std::ostringstream out, err;
  // Refers to the two streams above, and the handlers capture `this`, so a Tree has to stay where
  // it was built; a moved one would still write into the old object.
  Streams io{out, err};

  // `ran` stays empty until one of these handlers is called, which is how the error and help tests
  // show that no command ran.
  Command::Handler Record(std::string name) {
    return [this, name](Command&, const Args& args, Streams&) {
      ran = name;
      ran_args = args;
      return Outcome::Done();
    };
  }

  Tree() {
    // With a handler on the root, an empty argument list runs "app" instead of showing help, and
    // its usage gets the "app [flags]" line.
    root->set_handler(Record("app"));
    (void)root->PersistentFlags().Add(NewFlag("global", "Global value", global));
    (void)root->PersistentFlags().Add(NewFlag("g", "Short global", std::make_shared<BoolValue>()));
    auto serve = std::make_unique<Command>("serve", "Serve things");
    serve->set_handler(Record("serve"));
    (void)serve->LocalFlags().Add(NewFlag("port", "Port", port));
    root->AddCommand(std::move(serve));
    auto tools = std::make_unique<Command>("tools", "Tool box");
    auto lint = std::make_unique<Command>("lint FILE...", "Lint files");
    lint->set_handler(Record("lint"));
    (void)lint->LocalFlags().Add(NewFlag("fix", "Fix them", fix));
    tools->AddCommand(std::move(lint));
    root->AddCommand(std::move(tools));
    auto secret = std::make_unique<Command>("secret", "Hidden one");
    // Hiding affects only listings: the dispatch test still runs "secret" by name, while the help
    // and completion tests expect it to be absent.
    secret->set_hidden(true);
    secret->set_handler(Record("secret"));
    root->AddCommand(std::move(secret));
  }

  Outcome Run(const Args& args) { return root->Execute(args, io); }
};

TEST(CommandTest, DispatchFindsTheCommandAndParsesFlagsAnywhere) {
  struct Case {
    Args args;
    std::string ran;
    Args rest;
    std::string global;
    std::string port;
  };
  // In the fourth case the first "serve" is the value of --global and only the second names the
  // command. In the "-g" case the flag is a switch, so "tools" after it is not swallowed and
  // dispatch goes on to "lint"; --fix between two file names leaves both as arguments.
  const Case cases[] = {
      {{}, "app", {}, "", "80"},
      {{"--global", "x"}, "app", {}, "x", "80"},
      {{"serve"}, "serve", {}, "", "80"},
      {{"--global", "serve", "serve"}, "serve", {}, "serve", "80"},
      {{"--global=a", "serve", "--port", "81", "extra"}, "serve", {"extra"}, "a", "81"},
      {{"serve", "--global", "b"}, "serve", {}, "b", "80"},
      {{"-g", "tools", "lint", "a.c", "--fix", "b.c"}, "lint", {"a.c", "b.c"}, "", "80"},
      {{"secret"}, "secret", {}, "", "80"},
      {{"serve", "--", "--port"}, "serve", {"--port"}, "", "80"},
  };
  for (const auto& tc : cases) {
    // A new tree for each case, because flag values, the record and the stream contents would
    // carry over from the previous run.
    Tree t;
    Outcome o = t.Run(tc.args);
    ASSERT_TRUE(o.error.ok()) << o.error.message();
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(t.ran, tc.ran);
    EXPECT_EQ(t.ran_args, tc.rest);
    EXPECT_EQ(t.global->value(), tc.global);
    EXPECT_EQ(t.port->value(), tc.port);
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(CommandTest, UnknownCommandOfTheRoot) {
  struct Case {
    Args args;
    std::string message;
  };
  // The second case also has an undefined flag, yet the unknown command is what gets reported.
  // "serv" and "t" are prefixes of a visible command and bring a suggestion; "foo" resembles none
  // and brings only the plain message.
  const Case cases[] = {
      {{"foo"}, "unknown command \"foo\" for \"app\""},
      {{"--global", "x", "foo", "--bogus"}, "unknown command \"foo\" for \"app\""},
      {{"serv"}, "unknown command \"serv\" for \"app\"\n\nDid you mean this?\n\tserve\n"},
      {{"t"}, "unknown command \"t\" for \"app\"\n\nDid you mean this?\n\ttools\n"},
  };
  for (const auto& tc : cases) {
    Tree t;
    Outcome o = t.Run(tc.args);
    EXPECT_EQ(o.error.message(), tc.message);
    // A message with suggestions already ends in a line end, so there a blank line stands before
    // the "Run" hint.
    EXPECT_EQ(t.err.str(), "Error: " + tc.message + "\nRun 'app --help' for usage.\n");
    EXPECT_EQ(t.ran, "");
  }
}

TEST(CommandTest, FlagErrorsPrintErrorAndUsage) {
  struct Case {
    Args args;
    std::string message;
    std::string usage_of;
  };
  // Each flag is looked up for the command that was found: --fix exists on lint, so under serve it
  // is unknown.
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus", "app"},
      {{"serve", "--port"}, "flag needs an argument: --port", "serve"},
      {{"tools", "lint", "--fix=2"},
       "invalid argument \"2\" for \"--fix\" flag: parsing \"2\": invalid syntax",
       "lint"},
      {{"serve", "--fix"}, "unknown flag: --fix", "serve"},
  };
  for (const auto& tc : cases) {
    Tree t;
    Outcome o = t.Run(tc.args);
    EXPECT_EQ(o.error.message(), tc.message);
    EXPECT_EQ(t.ran, "");
    std::string err = t.err.str();
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the usage text is left open.
    EXPECT_EQ(err.rfind("Error: " + tc.message + "\nUsage:\n", 0), 0u) << err;
    // The help flag's own description ends with the command's name, so it tells whose usage was
    // printed: "help for lint" for the case under tools.
    EXPECT_NE(err.find("help for " + tc.usage_of), std::string::npos) << err;
  }
}

TEST(CommandTest, HelpScreens) {
  Tree t;
  ASSERT_TRUE(t.Run({"-h"}).error.ok());
  EXPECT_EQ(t.out.str(),
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  help        Help about any command\n"
            "  serve       Serve things\n"
            "  tools       Tool box\n"
            "\n"
            "Flags:\n"
            "  -g, --g               Short global\n"
            "      --global string   Global value\n"
            "  -h, --help            help for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_EQ(t.ran, "");

  // A second tree, since `out` of the first already holds the root's screen and the comparison
  // below covers the whole stream.
  Tree s;
  // The port is still listed with default "80" although the line passes 1, because NewFlag stores
  // the default text when the flag is made. The local and global sections are aligned separately,
  // so their description columns differ.
  ASSERT_TRUE(s.Run({"serve", "--help", "--port", "1"}).error.ok());
  EXPECT_EQ(s.out.str(),
            "Serve things\n"
            "\n"
            "Usage:\n"
            "  app serve [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for serve\n"
            "      --port string   Port (default \"80\")\n"
            "\n"
            "Global Flags:\n"
            "  -g, --g               Short global\n"
            "      --global string   Global value\n");
  EXPECT_EQ(s.ran, "");
}

TEST(CommandTest, HelpCommandAndNonRunnableCommandsShowHelp) {
  struct Case {
    Args args;
    std::string first_line;
  };
  // A bare "help" starts with "Usage:" because the root's short help is empty. An unknown topic is
  // answered on the normal output and still counts as success, unlike an unknown command.
  const Case cases[] = {
      {{"help", "tools", "lint"}, "Lint files"},
      {{"help", "serve"}, "Serve things"},
      {{"help"}, "Usage:"},
      {{"tools"}, "Tool box"},
      {{"help", "nope"}, "Unknown help topic \"nope\""},
  };
  for (const auto& tc : cases) {
    Tree t;
    Outcome o = t.Run(tc.args);
    EXPECT_TRUE(o.error.ok());
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(t.ran, "");
    std::string out = t.out.str();
    EXPECT_EQ(out.substr(0, out.find('\n')), tc.first_line);
  }
  Tree t;
  ASSERT_TRUE(t.Run({"tools"}).error.ok());
  EXPECT_NE(t.out.str().find("  app tools [command]\n"), std::string::npos);
  EXPECT_NE(t.out.str().find("  lint        Lint files\n"), std::string::npos);
  // Having no handler, tools is offered only in its "[command]" form.
  EXPECT_EQ(t.out.str().find("  app tools [flags]"), std::string::npos);
}

TEST(RunWithTest, ErrorAndPanicEndWithStatusOne) {
  struct Case {
    Action action;
    int exit_code;
    std::string err_prefix;
  };
  const Case cases[] = {
      {[](Command&, const Args&, Streams&) { return platform::Status::OK(); }, 0, ""},
      {[](Command&, const Args&, Streams&) { return platform::Status::Error("bad thing"); }, 1,
       "bad thing\n"},
      {[](Command&, const Args&, Streams&) -> platform::Status {
         // The explicit return type is needed because a body that only throws would deduce void.
         throw std::runtime_error("boom");
       },
       1, "panic: boom\n"},
      {[](Command&, const Args&, Streams&) -> platform::Status { throw 42; }, 1,
       "panic: unknown exception\n"},
  };
  for (const auto& tc : cases) {
    Command c("x", "");
    c.set_handler(RunWith(tc.action));
    std::ostringstream out, err;
    Streams io{out, err};
    Outcome o = c.Execute({}, io);
    // The action's failure shows up as exit code 1 and text on `err`, not in `error`; a caller
    // that reports `error` would otherwise print the message twice.
    EXPECT_TRUE(o.error.ok());
    EXPECT_EQ(o.exit_code, tc.exit_code);
    EXPECT_EQ(err.str().substr(0, tc.err_prefix.size()), tc.err_prefix);
    // After a panic the text that follows the message varies, so only its presence is checked; a
    // plain error must match in full.
    if (tc.err_prefix.starts_with("panic")) {
      EXPECT_GT(err.str().size(), tc.err_prefix.size()) << "no call stack";
    } else {
      EXPECT_EQ(err.str(), tc.err_prefix);
    }
  }
}

// Runs the bash script and asks it to complete `line` (the cursor at its end).
std::string BashComplete(const std::string& script, const std::string& line) {
  platform::testing::TempDir dir("compl");
  const std::string path = dir / "s.bash";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // bash reads it. `read` drops a trailing blank, hence the extra empty word: "app tools " becomes
  // app, tools and "", with the cursor at index 2. `line` must not contain a single quote.
  std::ofstream(path) << script << "\n"
                      << "COMP_LINE='" << line << "'\n"
                      << "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                      << "[[ \"$COMP_LINE\" == *' ' ]] && COMP_WORDS+=('')\n"
                      << "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                      << "__app_complete\n"
                      << "echo \"${COMPREPLY[*]}\"\n";
  // Shell errors are merged into the output, so a broken script shows up in the comparison.
  std::string cmd = "bash " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CompletionScriptTest, BashScriptCompletesCommandsAndFlagsOfTheTree) {
  if (std::system("bash -c true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  Tree t;
  ASSERT_TRUE(t.Run({"help"}).error.ok());  // gives the root its help command
  std::string script = GenBashCompletion(*t.root);
  EXPECT_NE(script.find("complete -o default -F __app_complete app"), std::string::npos);
  struct Case {
    std::string line;
    std::string want;
  };
  // Commands come in the order they were added, not sorted, with help last because the run above
  // added it. For "app tools lint --f" the script walks from "app" to "app tools" to "app tools
  // lint", then matches "--f" against that command's flags.
  const Case cases[] = {
      {"app ", "serve tools help"},
      {"app se", "serve"},
      {"app tools ", "lint"},
      {"app tools lint --f", "--fix"},
      {"app --global tools ", "serve tools help"},  // "tools" is the flag's value
      {"app serve --p", "--port"},
      {"app serve --gl", "--global"},
      {"app sec", ""},  // hidden
  };
  for (const auto& tc : cases) EXPECT_EQ(BashComplete(script, tc.line), tc.want) << tc.line;
}

TEST(CompletionScriptTest, ZshScriptNamesEveryVisibleCommand) {
  Tree t;
  std::string script = GenZshCompletion(*t.root);
  // zsh's completion system looks for the #compdef tag on the first line of an autoloaded file, so
  // nothing may come before it.
  EXPECT_EQ(script.rfind("#compdef app\n", 0), 0u);
  EXPECT_NE(script.find("compdef _app app"), std::string::npos);
  // lint has no subcommands, so its list is empty; its own flags come before the inherited ones,
  // and the text after --fix is left open.
  EXPECT_NE(script.find("\"app tools lint\") commands=\"\"; flags=\"--help -h --fix"),
            std::string::npos);
  EXPECT_EQ(script.find("secret"), std::string::npos);
  if (std::system("zsh -c true >/dev/null 2>&1") == 0) {
    platform::testing::TempDir dir("zcompl");
    const std::string path = dir / "app.zsh";
    std::ofstream(path) << script;
    // With -n zsh parses the script without running it, so this checks syntax only.
    EXPECT_EQ(std::system(("zsh -n " + path).c_str()), 0);
  }
}

}  // namespace
}  // namespace torva::cmd
