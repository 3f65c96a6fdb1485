// End-to-end tests of the agent's commands and lifecycle: the test agent program runs in the child
// role in a temporary working directory that is also its home path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/cmd/instance/test_dir.h"
#include "skarvel_test_paths.h"

namespace torva::cmd::instance {
namespace {

// An absolute path into the build tree, so execv, which does no PATH search, starts the agent
// built alongside these tests.
const std::string kAgent =
    std::string(SKARVEL_BINARY_DIR) + "/libtorva/cmd/instance/instance_e2e_agent";

// A file that cannot be opened reads as an empty string, just like an empty one. AwaitErr depends
// on this, since it may look before the child has created its stderr file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The status stays -1 until Wait fills it in; afterwards it is the exit code, or 128 plus the
// signal number.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class AgentTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing agent is reported with its
  // path rather than as a string of puzzling 127 exits.
  void SetUp() override {
    ASSERT_EQ(access(kAgent.c_str(), X_OK), 0) << kAgent;
    WriteConfig("output.test: {}\n");
  }

  void WriteConfig(const std::string& yaml) {
    std::string path = dir_.Join("kestrup.yml");
    // The temporary stream is closed at the end of the statement, so the text is on disk before an
    // agent can start. Each call replaces the whole previous configuration.
    std::ofstream(path) << yaml;
    chmod(path.c_str(), 0600);
  }

  // Starts the agent with `args` after the home path flag; stdin from `input`.
  pid_t Start(const std::vector<std::string>& args, const std::string& input = "") {
    // Written and closed before the fork, so the child finds its complete input when it opens the
    // file.
    std::ofstream(dir_.Join("stdin")) << input;
    pid_t pid = fork();
    if (pid == 0) {
      // Comes first because the three relative names opened below must resolve inside the test
      // directory. Failures in the child leave through _exit, which skips the exit handlers and
      // buffered output inherited from the test process.
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      int in = open("stdin", O_RDONLY);
      // Truncation gives each run its own output, so text from an earlier command in the same test
      // cannot satisfy a later check.
      int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // Set after the fork, so only the child's environment changes; execv passes the current
      // environment on to the agent.
      setenv("SKARVEL_DAEMON", "SKARVEL_SUB_PROC", 1);
      std::vector<std::string> all = {kAgent, "--path.home", dir_.path(), "-e"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // The pointers refer to the strings in `all`, which must not grow or change from here until
      // execv. The array has to end with a null pointer.
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kAgent.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }

  // Reaps the child, so it may be called once per pid. The output is read only after the exit and
  // is therefore complete. An exit code of 1 gives 1, while death by SIGTERM, signal 15, gives
  // 143.
  Outcome Wait(pid_t pid) {
    Outcome o;
    int ws = 0;
    waitpid(pid, &ws, 0);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    o.out = ReadFile(dir_.Join("stdout"));
    o.err = ReadFile(dir_.Join("stderr"));
    return o;
  }

  // Blocks with no time limit, so it suits commands that end by themselves. A test that needs a
  // live agent combines Start, AwaitErr and Wait.
  Outcome RunAgent(const std::vector<std::string>& args, const std::string& input = "") {
    return Wait(Start(args, input));
  }

  // Waits (bounded) until the agent's standard error holds `text`.
  bool AwaitErr(const std::string& text) {
    // The steady clock keeps the 20 second limit unaffected by changes to the system time. The
    // file is read again in full about every 20 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(dir_.Join("stderr")).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The fixture is built anew for each test, while all runs within one test share this directory.
  // That is how a keystore or meta.json written by one command reaches the next.
  TestDir dir_;
};

TEST_F(AgentTest, KeystoreSecretRoundTripsAndStaysUnresolvedInExport) {
  WriteConfig("output.test: {}\nsecret_ref: ${db_password}\n");
  // No keystore exists yet. Without --force the command would first want its creation confirmed on
  // stdin, as the "add declined" case shows, and here stdin carries the secret.
  Outcome add = RunAgent({"keystore", "add", "db_password", "--stdin", "--force"}, "hunter2\n");
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("Successfully updated the keystore"), std::string::npos) << add.out;

  Outcome list = RunAgent({"keystore", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // An exact match, so the listing may print key names only, one to a line.
  EXPECT_EQ(list.out, "db_password\n");

  Outcome exp = RunAgent({"export", "config"});
  ASSERT_EQ(exp.status, 0) << exp.err;
  // The export must show the reference as it was written, even though the keystore could resolve
  // it.
  EXPECT_NE(exp.out.find("${db_password}"), std::string::npos) << exp.out;
  // Both streams are searched for each command, because a log line can reveal the secret as easily
  // as regular output.
  for (const Outcome* o : {&add, &list, &exp}) {
    EXPECT_EQ(o->out.find("hunter2"), std::string::npos) << "secret leaked: " << o->out;
    EXPECT_EQ(o->err.find("hunter2"), std::string::npos) << "secret leaked: " << o->err;
  }

  // The key exists by now, so leaving out --force must be refused.
  Outcome again = RunAgent({"keystore", "add", "db_password", "--stdin"}, "x");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("the settings db_password already exist in the keystore use "
                           "`--force` to replace it"),
            std::string::npos)
      << again.err;

  // One key exists and one does not: the first is still removed, the second makes the exit status
  // 1. The empty listing at the end proves that the removal was saved despite the failure.
  Outcome rm = RunAgent({"keystore", "remove", "db_password", "missing"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_NE(rm.out.find("successfully removed key: db_password"), std::string::npos) << rm.out;
  EXPECT_NE(rm.err.find("could not find key 'missing' in the keystore"), std::string::npos);
  EXPECT_EQ(RunAgent({"keystore", "list"}).out, "");
}

TEST_F(AgentTest, KeystoreCommandErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // All cases share one directory and none may create a keystore, because the last one needs it to
  // be absent.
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
    Outcome o = RunAgent(c.args, c.input);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << ": " << o.err;
  }
}

TEST_F(AgentTest, BrokenKeystoreGivesAClearErrorNotACrash) {
  struct Case {
    const char* content;
    const char* err;
  };
  // Each content gets one step further: a wrong version prefix, the right prefix with nothing
  // behind it, then the right prefix with too little behind it.
  const Case cases[] = {
      {"v2abcdef", "keystore format doesn't match expected version"},
      {"v1", "corrupt or empty keystore"},
      {"v1AAAA", "missing information in the file for decrypting the keystore"},
  };
  for (const Case& c : cases) {
    // The agent has not run yet, so the test makes the data directory itself. From the second case
    // on mkdir fails with EEXIST, which is accepted.
    ASSERT_EQ(mkdir(dir_.Join("data").c_str(), 0750) == 0 || errno == EEXIST, true);
    std::ofstream(dir_.Join("data/kestrup.keystore")) << c.content;
    // The full agent must fail in the same way as the keystore command. Since it never gets going,
    // RunAgent returns for `run` as well.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"keystore", "list"}, std::vector<std::string>{"run"}}) {
      Outcome o = RunAgent(args);
      EXPECT_EQ(o.status, 1) << args[0] << " " << c.content;
      EXPECT_NE(o.err.find("could not initialize the keystore: "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }
}

TEST_F(AgentTest, MetaJsonIsCreatedThenReused) {
  ASSERT_EQ(RunAgent({"test", "config"}).status, 0);
  std::string first = ReadFile(dir_.Join("data/meta.json"));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(first.rfind("{\"uuid\":\"", 0), 0u) << first;
  Outcome second = RunAgent({"test", "config"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Config OK\n");
  EXPECT_EQ(ReadFile(dir_.Join("data/meta.json")), first);
  // With the file gone the agent has to draw a new identifier, which shows that the earlier match
  // came from the file and not from a fixed value.
  ASSERT_EQ(unlink(dir_.Join("data/meta.json").c_str()), 0);
  ASSERT_EQ(RunAgent({"test", "config"}).status, 0);
  EXPECT_NE(ReadFile(dir_.Join("data/meta.json")), first);
}

TEST_F(AgentTest, StartFailuresExitWithStatusOne) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> args;
    std::string err;
  };
  // Expected texts that end in a colon leave out the detail that follows. The missing output is
  // tried with both commands, since the configuration test must refuse it too.
  const std::vector<Case> cases = {
      {"no output",
       "name: x\n",
       {"run"},
       "Exiting: No outputs are defined. Please define one under the output section."},
      {"no output, test config",
       "name: x\n",
       {"test", "config"},
       "Exiting: No outputs are defined. Please define one under the output section."},
      {"bad yaml", "output: [\n", {"run"}, "Exiting: error loading config file: "},
      {"bad logging",
       "output.test: {}\nlogging.level: loud\n",
       {"run"},
       "Exiting: error initializing logging: "},
  };
  for (const Case& c : cases) {
    WriteConfig(c.yaml);
    Outcome o = RunAgent(c.args);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << ": " << o.err;
  }
}

TEST_F(AgentTest, SecondInstanceIsRefusedAndTerminateStopsTheFirstInOrder) {
  pid_t first = Start({"run"});
  // The second agent may start only once the first is up; otherwise the two would race for the
  // lock and either could be refused.
  ASSERT_TRUE(AwaitErr("kestrup start running.")) << ReadFile(dir_.Join("stderr"));

  // The second instance writes to its own files.
  TestDir other;
  // Forked by hand because Start would truncate the stderr file that the first agent is still
  // writing. Only the home path is shared, and with it the data directory.
  pid_t second = fork();
  if (second == 0) {
    if (chdir(other.path().c_str()) != 0) _exit(127);
    int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    std::string home = dir_.path();
    execl(kAgent.c_str(), kAgent.c_str(), "--path.home", home.c_str(), "-e", "run", nullptr);
    _exit(127);
  }
  int ws = 0;
  waitpid(second, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 1);
  EXPECT_NE(
      ReadFile(other.Join("stderr")).find("Exiting: data path already locked by another torva"),
      std::string::npos);
  struct stat st;
  // A refused start must not delete a lock that belongs to the running instance.
  EXPECT_EQ(stat(dir_.Join("data/kestrup.lock").c_str(), &st), 0) << "the holder's lock file stays";

  ASSERT_EQ(kill(first, SIGTERM), 0);
  Outcome o = Wait(first);
  // Status 0 shows that the agent handled the signal and shut down; an unhandled SIGTERM would
  // give 143.
  EXPECT_EQ(o.status, 0) << o.err;
  size_t stopped = o.err.find("kestrup stopped.");
  ASSERT_NE(stopped, std::string::npos) << o.err;
  size_t collector = o.err.find("test collector stopped");
  ASSERT_NE(collector, std::string::npos);
  // The collector has to be stopped before the agent reports its own end. Both positions were
  // checked against npos, so the comparison is meaningful.
  EXPECT_LT(collector, stopped);
  EXPECT_EQ(o.err.find("Exiting"), std::string::npos) << o.err;
  EXPECT_NE(stat(dir_.Join("data/kestrup.lock").c_str(), &st), 0) << "lock file removed at stop";
}

}  // namespace
}  // namespace torva::cmd::instance
