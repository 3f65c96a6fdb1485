// The real program's commands that do not ship (keystore, export config, test config), meta.json,
// and the failures that end the agent before it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/support/agent_test.h"

namespace {

// The log input and the output to the local collector, with the output's token from the keystore.
class CommandsTest : public e2e::AgentTest {
 protected:
  // Gives each test a configuration whose token is only a reference, `${tok}`. Tests that need
  // other settings write their own over it.
  void SetUp() override {
    WriteConfig(LogInput("*.log"), "", {.batch_size = 10, .http_extra = "  token: ${tok}\n"});
  }

  // path.data and path.logs in the test's directory, for the configurations a test writes whole.
  std::string Paths() const {
    // `/` binds tighter than `+`, so the log directory is joined first and then placed into the
    // text. The final newline lets this follow or precede other top-level keys.
    return "path.data: " + data() + "\npath.logs: " + dir_ / "agentlogs" + "\n";
  }

  // The status starts at -1, which matches neither the 0 nor the 1 that the tests expect.
  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  // Runs a command with the agent's log on standard error (-e), `input` on standard input.
  Outcome RunLogged(std::vector<std::string> args, const std::string& input = "") {
    Outcome o;
    // The flag goes in front of the subcommand. `args` is a copy, so the caller's list, such as a
    // table entry, stays as it was.
    args.insert(args.begin(), "-e");
    o.status = Skarvel(std::move(args), &o.out, &o.err, input);
    return o;
  }
};

TEST_F(CommandsTest, KeystoreSecretRoundTripsAndStaysUnresolvedInExport) {
  std::string out, err;
  // The order matters: the keystore must exist before the key is added, and the key before the
  // configuration is checked, since the output's token refers to it.
  ASSERT_EQ(Skarvel({"keystore", "create"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Created kestrup keystore"), std::string::npos) << out;
  ASSERT_EQ(Skarvel({"keystore", "add", "tok", "--stdin"}, &out, &err, "s3cr3t-value"), 0) << err;
  ASSERT_EQ(Skarvel({"keystore", "list"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "tok\n");

  ASSERT_EQ(Skarvel({"export", "config"}, &out, &err), 0) << err;
  // The two checks belong together: the reference must be printed, and the value behind it must
  // not.
  EXPECT_NE(out.find("${tok}"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t-value"), std::string::npos) << "secret leaked into export";

  // The secret resolves where it is used: the configuration checks out.
  ASSERT_EQ(Skarvel({"test", "config"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Config OK"), std::string::npos);

  // Nothing the program wrote holds the secret in the clear.
  for (const std::string& text : {e2e::ReadFile(dir_ / "data/kestrup.keystore"), err}) {
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos);
  }
}

TEST_F(CommandsTest, WrongPasswordAndDamagedKeystoreFailClearly) {
  std::string out, err;
  ASSERT_EQ(Skarvel({"keystore", "create"}, &out, &err), 0) << err;
  ASSERT_EQ(Skarvel({"keystore", "add", "tok", "--stdin"}, &out, &err, "v"), 0) << err;

  // The keystore was created without this setting, so opening it under the password "x" has to
  // fail. The file is still intact here; the damage comes afterwards, which keeps the two causes
  // apart.
  EXPECT_EQ(Skarvel({"keystore", "list"}, &out, &err, "", {{"TORVA_KEYSTORE_PASSWORD", "x"}}), 1);
  EXPECT_NE(err.find("wrong password or damaged file"), std::string::npos) << err;

  std::string ks = e2e::ReadFile(dir_ / "data/kestrup.keystore");
  // Changes one byte in the middle and keeps the length. XOR with a non-zero value cannot leave
  // the byte as it was, so the file is sure to differ.
  ks[ks.size() / 2] ^= 0x5a;
  e2e::WriteFile(dir_ / "data/kestrup.keystore", ks);
  EXPECT_EQ(Skarvel({"keystore", "list"}, &out, &err), 1) << err;
  EXPECT_NE(err.find("keystore"), std::string::npos) << err;
}

TEST_F(CommandsTest, ConfigurationFailuresExitWithStatusOne) {
  std::string out, err;
  // The output needs a batch size: the pipeline is refused and the agent does not start.
  e2e::WriteFile(dir_ / "kestrup.yml",
                 "kestrup.inputs:\n  - paths: [/nonexistent/*.log]\n"
                 "output.http: {url: 'http://127.0.0.1:9/', app_id: a}\n" +
                     Paths());
  // Status 1 is shared by the failures in this test, so the message is what shows that the
  // intended check refused the configuration.
  EXPECT_EQ(Skarvel({"test", "config"}, &out, &err), 1);
  EXPECT_NE(err.find("Exiting: error initializing publisher"), std::string::npos) << err;

  // The same input, now without an output section, so that the missing output is what stops the
  // agent.
  e2e::WriteFile(dir_ / "kestrup.yml",
                 "kestrup.inputs:\n  - paths: [/nonexistent/*.log]\n" + Paths());
  EXPECT_EQ(Skarvel({"run"}, &out, &err), 1);
  EXPECT_NE(
      err.find("Exiting: No outputs are defined. Please define one under the output section."),
      std::string::npos)
      << err;

  // Without kestrup.yml in the working directory no invocation gets past the sweeper.
  ::unlink((dir_ / "kestrup.yml").c_str());
  EXPECT_EQ(Skarvel({"version"}, &out, &err), 1);
  // rfind with position 0 matches only at the very start, so this is a prefix test. Unlike the
  // errors above, this one is expected on standard output.
  EXPECT_EQ(out.rfind("Error reading config file: ", 0), 0u) << out;
}

TEST_F(CommandsTest, KeystoreAddWithForceReplaceAndRemove) {
  // Puts a reference to db_password into the configuration, so that the export further down has
  // something to leave unresolved.
  WriteConfig(LogInput("*.log"), "secret_ref: ${db_password}\n");
  // Without a keystore, --force creates one without asking.
  Outcome add = RunLogged({"keystore", "add", "db_password", "--stdin", "--force"}, "hunter2\n");
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("Successfully updated the keystore"), std::string::npos) << add.out;

  Outcome list = RunLogged({"keystore", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "db_password\n");

  Outcome exp = RunLogged({"export", "config"});
  ASSERT_EQ(exp.status, 0) << exp.err;
  EXPECT_NE(exp.out.find("${db_password}"), std::string::npos) << exp.out;
  // Looks through both streams of the three commands, the log on standard error included, since a
  // value could surface in either.
  for (const Outcome* o : {&add, &list, &exp}) {
    EXPECT_EQ(o->out.find("hunter2"), std::string::npos) << "secret leaked: " << o->out;
    EXPECT_EQ(o->err.find("hunter2"), std::string::npos) << "secret leaked: " << o->err;
  }

  // The same key again without --force must be refused, and the message has to name the way out.
  Outcome again = RunLogged({"keystore", "add", "db_password", "--stdin"}, "x");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("the settings db_password already exist in the keystore use "
                           "`--force` to replace it"),
            std::string::npos)
      << again.err;

  // One known and one unknown key in a single call: the known one is removed although the call as
  // a whole fails with 1. The empty list afterwards confirms that the removal was kept.
  Outcome rm = RunLogged({"keystore", "remove", "db_password", "missing"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_NE(rm.out.find("successfully removed key: db_password"), std::string::npos) << rm.out;
  EXPECT_NE(rm.err.find("could not find key 'missing' in the keystore"), std::string::npos);
  EXPECT_EQ(RunLogged({"keystore", "list"}).out, "");
}

TEST_F(CommandsTest, KeystoreCommandErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // The cases share one directory and run in order. The last one needs a directory without a
  // keystore, so the declined "add" before it must really leave none behind. Its "n" is the answer
  // to the question whether to create one.
  const std::vector<Case> cases = {
      {"add without key", {"keystore", "add"}, "", "failed to create the secret: no key provided"},
      {"add two keys",
       {"keystore", "add", "a", "b"},
       "",
       "could not create secret for: [a b], you can only provide one key per invocation"},
      {"add declined",
       {"keystore", "add", "a", "--stdin"},
       "n\n",
       "exiting without creating keystore"},
      {"remove nothing", {"keystore", "remove"}, "", "you must supply at least one key to remove"},
      {"remove without keystore",
       {"keystore", "remove", "a"},
       "",
       "the keystore doesn't exist. Use the 'create' command to create one"},
  };
  for (const Case& c : cases) {
    Outcome o = RunLogged(c.args, c.input);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << ": " << o.err;
  }
}

TEST_F(CommandsTest, BrokenKeystoreGivesAClearErrorNotACrash) {
  struct Case {
    const char* content;
    const char* err;
  };
  // The first content differs from the others in its leading "v2" and must fail on the version.
  // The two that start with "v1" get past that check and fail on what follows, each with its own
  // message.
  const Case cases[] = {
      {"v2abcdef", "keystore format doesn't match expected version"},
      {"v1", "corrupt or empty keystore"},
      {"v1AAAA", "missing information in the file for decrypting the keystore"},
  };
  // mkdir fails on an existing directory, so this must come before the first run of the program in
  // this test.
  ASSERT_EQ(::mkdir(data().c_str(), 0750), 0);
  for (const Case& c : cases) {
    e2e::WriteFile(data() + "/kestrup.keystore", c.content);
    // Both a keystore command and a normal start have to stop on the damaged file, with the
    // general message and the particular cause in the log.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"keystore", "list"}, std::vector<std::string>{"run"}}) {
      Outcome o = RunLogged(args);
      EXPECT_EQ(o.status, 1) << args[0] << " " << c.content;
      EXPECT_NE(o.err.find("could not initialize the keystore: "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }
}

TEST_F(CommandsTest, MetaJsonIsCreatedThenReused) {
  WriteConfig(LogInput("*.log"));
  const std::string meta = data() + "/meta.json";
  // The first run creates the file. The second must leave it byte for byte the same, and once it
  // is deleted a third run must write a different one, so the content cannot be a fixed value.
  ASSERT_EQ(RunLogged({"test", "config"}).status, 0);
  std::string first = e2e::ReadFile(meta);
  ASSERT_EQ(first.rfind("{\"uuid\":\"", 0), 0u) << first;
  Outcome second = RunLogged({"test", "config"});
  ASSERT_EQ(second.status, 0) << second.err;
  // An exact comparison works because -e keeps the log on standard error, away from this output.
  EXPECT_EQ(second.out, "Config OK\n");
  EXPECT_EQ(e2e::ReadFile(meta), first);
  ASSERT_EQ(::unlink(meta.c_str()), 0);
  ASSERT_EQ(RunLogged({"test", "config"}).status, 0);
  EXPECT_NE(e2e::ReadFile(meta), first);
}

TEST_F(CommandsTest, StartFailuresExitWithStatusOne) {
  // Each configuration names an input (the sweeper reads it before anything else) and the data
  // and log paths; "bad.yml" is loaded by the agent alone, through -c.
  const std::string input = "kestrup.inputs:\n  - paths: [" + dir_.path() + "/logs/*.log]\n";
  const std::string output =
      "output.http: {url: '" + collector_.url() + "', app_id: a, batch_size: 5}\n";
  // The opening bracket is never closed, so this is not valid YAML.
  e2e::WriteFile(dir_ / "bad.yml", "output: [\n");
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> args;
    std::string err;
  };
  // Apart from the two cases about a missing output, each case includes a working output section,
  // so the error can only come from the fault named in the case. For "bad yaml" kestrup.yml itself
  // is valid and the fault is in the file given with -c.
  const std::vector<Case> cases = {
      {"no output",
       "name: x\n",
       {"run"},
       "Exiting: No outputs are defined. Please define one under the output section."},
      {"no output, test config",
       "name: x\n",
       {"test", "config"},
       "Exiting: No outputs are defined. Please define one under the output section."},
      {"bad yaml", output, {"-c", "bad.yml", "run"}, "Exiting: error loading config file: "},
      {"bad logging",
       output + "logging.level: loud\n",
       {"run"},
       "Exiting: error initializing logging: "},
  };
  for (const Case& c : cases) {
    // Written anew for each case. Each piece ends in a newline, so the joined text stays one valid
    // YAML document.
    e2e::WriteFile(dir_ / "kestrup.yml", input + c.yaml + Paths());
    Outcome o = RunLogged(c.args);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << ": " << o.err;
  }
}

}  // namespace
