// Runs the real program in a temporary working directory, as a launcher and in the child role.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/support/agent_env.h"

namespace {

using Args = std::vector<std::string>;

using e2e::ReadFile;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct Invocation {
  pid_t pid = 0;
  int exit_code = -1;
  std::string out;
  std::string err;
  // The console messages of standard error without their "YYYY/MM/DD HH:MM:SS " prefix; a line
  // without that prefix is kept whole and marked with "!".
  std::vector<std::string> Messages() const {
    static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    for (const std::string& line : e2e::SplitLines(err)) {
      std::smatch m;
      lines.push_back(std::regex_search(line, m, kPrefix) ? m.suffix().str() : "!" + line);
    }
    return lines;
  }
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every invocation of the program reads kestrup.yml from its working directory first. The
    // agent's data and log files stay in this directory.
    e2e::WriteFile(dir_ / "kestrup.yml", "kestrup.inputs:\n  - paths: [" + dir_.path() +
                                             "/logs/*.log]\npath.data: " + dir_.path() +
                                             "/data\npath.logs: " + dir_.path() + "/agentlogs\n");
    // Orphaned descendants (the launcher's child once the launcher has exited) become ours, so a
    // test can reap them and tell that a recorded id is a child the launcher started.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  std::string PidFile() const { return dir_ / "sv.pid"; }
  void WritePidFile(const std::string& content) { e2e::WriteFile(PidFile(), content); }

  // Runs the program with `args` in the test directory, as the launcher unless `child_role`;
  // `marker` replaces the value of the variable that selects the role.
  Invocation Exec(const Args& args, bool child_role = false, const std::string& marker = "") {
    e2e::Process::Options options;
    options.cwd = dir_.path();
    options.args = args;
    options.child_role = child_role;
    if (!marker.empty()) options.env["SKARVEL_DAEMON"] = marker;
    e2e::Process process(options);
    Invocation r;
    r.pid = process.pid();
    r.exit_code = process.Wait();
    r.out = process.Stdout();
    r.err = process.Stderr();
    return r;
  }

  e2e::TempDir dir_{"launcher"};
};

TEST_F(LauncherTest, FailureTable) {
  struct Case {
    Args args;
    const char* pid_file;  // content before the run; null: none
    int exit_code;
    std::vector<std::string> messages;
    bool pid_file_after;
  };
  const Case cases[] = {
      {{}, nullptr, 1, {"Unable to start: no operation provided"}, false},
      {{"Start"}, nullptr, 1, {"Unable to start: invalid operation: Start"}, false},
      {{"START"}, nullptr, 1, {"Unable to start: invalid operation: START"}, false},
      {{"run", "start"}, nullptr, 1, {"Unable to start: invalid operation: run"}, false},
      {{"start"}, "", 1, {"Starting skarvel", "Unable to start: skarvel already running"}, true},
      {{"start"}, "123", 1, {"Starting skarvel", "Unable to start: skarvel already running"}, true},
      {{"stop"}, nullptr, 1, {"Stoping skarvel", "Skarvel not running"}, false},
      {{"restart"}, nullptr, 1, {"Stoping skarvel", "Skarvel not running"}, false},
      {{"stop"},
       "",
       1,
       {"Stoping skarvel", "Unable to stop: ./sv.pid: invalid process id \"\""},
       false},
      {{"stop"},
       "abc",
       1,
       {"Stoping skarvel", "Unable to stop: ./sv.pid: invalid process id \"abc\""},
       false},
      {{"stop"},
       "-1",
       1,
       {"Stoping skarvel", "Unable to stop: ./sv.pid: invalid process id \"-1\""},
       false},
      {{"stop"},
       "12 34",
       1,
       {"Stoping skarvel", "Unable to stop: ./sv.pid: invalid process id \"12 34\""},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.empty() ? "(none)" : tc.args[0]);
    ::unlink(PidFile().c_str());
    if (tc.pid_file != nullptr) WritePidFile(tc.pid_file);
    Invocation r = Exec(tc.args);
    EXPECT_EQ(r.exit_code, tc.exit_code);
    EXPECT_EQ(r.Messages(), tc.messages) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Exists(PidFile()), tc.pid_file_after);
    if (tc.pid_file_after) {
      EXPECT_EQ(ReadFile(PidFile()), tc.pid_file);
    }
  }
}

TEST_F(LauncherTest, StopWithADeadProcessFailsAndRemovesThePidFile) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  WritePidFile(std::to_string(gone));
  Invocation r = Exec({"stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.Messages(),
            (Args{"Stoping skarvel",
                  "Unable to stop: process " + std::to_string(gone) + ": No such process"}));
  EXPECT_FALSE(Exists(PidFile()));
}

TEST_F(LauncherTest, StopEndsTheRecordedProcess) {
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(sleeper, 0);
  WritePidFile(std::to_string(sleeper));
  Invocation r = Exec({"stop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.Messages(), (Args{"Stoping skarvel", "Skarvel stopped"}));
  EXPECT_FALSE(Exists(PidFile()));
  int status = 0;
  ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(LauncherTest, StartRecordsTheChildsOwnPidAndASecondStartIsRefused) {
  // Options after the operation never reach the child.
  Invocation r = Exec({"start", "-e", "--bogus"});
  EXPECT_EQ(r.exit_code, 0);
  Args want{"Starting skarvel", "Skarvel started"};
  // The child ends at once (its default command has nothing to run yet); if it ended while the
  // launcher still ran, the launcher reported it.
  Args messages = r.Messages();
  if (messages.size() == 3) want.push_back("skarvel exit with err: exit status 1");
  EXPECT_EQ(messages, want) << r.err;

  // The launcher has exited; its child is reparented to this test unless already reaped.
  int status = 0;
  pid_t reaped = ::waitpid(-1, &status, 0);
  ASSERT_TRUE(Exists(PidFile()));
  std::string recorded = ReadFile(PidFile());
  ASSERT_TRUE(std::regex_match(recorded, std::regex("[1-9][0-9]*"))) << recorded;
  EXPECT_NE(recorded, std::to_string(r.pid));
  if (reaped > 0) {
    EXPECT_EQ(recorded, std::to_string(reaped));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  } else {
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(want.size(), 3u) << "the child was neither reaped here nor by the launcher";
  }

  Invocation again = Exec({"start"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.Messages(),
            (Args{"Starting skarvel", "Unable to start: skarvel already running"}));
  EXPECT_EQ(ReadFile(PidFile()), recorded);
}

TEST_F(LauncherTest, ChildRoleCommandLine) {
  struct Case {
    Args args;
    int exit_code;
    std::string out_prefix;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"version"},
       0,
       "kestrup version 7.8.0 (amd64), libtorva 7.8.0 [unknown built unknown]\n",
       ""},
      {{"-path.home", "/nowhere", "version"},
       0,
       "kestrup version 7.8.0 (amd64), libtorva 7.8.0 [unknown built unknown]\n",
       ""},
      {{"-h"}, 0, "Usage:\n  kestrup [flags]\n  kestrup [command]\n", ""},
      {{"help", "version"},
       0,
       "Show current version info\n\nUsage:\n  kestrup version [flags]\n",
       ""},
      {{"completion"}, 1, "Expected one argument with the desired shell\n", ""},
      {{"completion", "bash", "zsh"}, 1, "Expected one argument with the desired shell\n", ""},
      {{"completion", "fish"}, 1, "Unknown shell fish, only bash and zsh are available\n", ""},
      {{"completion", "bash"}, 0, "# bash completion for kestrup\n", ""},
      {{"start"},
       1,
       "",
       "Error: unknown command \"start\" for \"kestrup\"\nRun 'kestrup --help' for usage.\n"},
      {{"--environment", "service", "version"},
       1,
       "",
       "Error: invalid argument \"service\" for \"--environment\" flag: 'service' is not "
       "supported\nUsage:\n"},
      {{"-Ea=b", "version"}, 1, "", "Error: unknown flag: --Ea\n"},
      // No command runs the agent; this directory's configuration names no output.
      {{}, 1, "", "Exiting: No outputs are defined. Please define one under the output section.\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.empty() ? "(none)" : tc.args[0]);
    ::unlink(PidFile().c_str());
    Invocation r = Exec(tc.args, /*child_role=*/true);
    EXPECT_EQ(r.exit_code, tc.exit_code);
    EXPECT_EQ(r.out.substr(0, tc.out_prefix.size()), tc.out_prefix);
    EXPECT_EQ(r.err.substr(0, tc.err_prefix.size()), tc.err_prefix);
    if (tc.err_prefix.empty() && tc.exit_code == 0) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(ReadFile(PidFile()), std::to_string(r.pid));
  }
}

TEST_F(LauncherTest, ChildRoleParserErrorsEndThroughTheFatalMessage) {
  Invocation r = Exec({"foo"}, /*child_role=*/true);
  EXPECT_EQ(r.exit_code, 1);
  Args messages = r.Messages();
  ASSERT_EQ(messages.size(), 3u) << r.err;
  EXPECT_EQ(messages[2], "unknown command \"foo\" for \"kestrup\"");
}

TEST_F(LauncherTest, ChildRoleWithAnUnwritablePidFileFails) {
  ASSERT_EQ(::mkdir(PidFile().c_str(), 0755), 0);  // a directory where the pid file goes
  Invocation r = Exec({"version"}, /*child_role=*/true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  Args messages = r.Messages();
  ASSERT_EQ(messages.size(), 1u) << r.err;
  EXPECT_EQ(messages[0].rfind("unable to write the pid file: open ./sv.pid: ", 0), 0u)
      << messages[0];
}

TEST_F(LauncherTest, OnlyTheExactMarkerSelectsTheChildRole) {
  Invocation r = Exec({"version"}, false, "skarvel_sub_proc");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.Messages(), (Args{"Unable to start: invalid operation: version"}));
  EXPECT_FALSE(Exists(PidFile()));
}

}  // namespace

namespace {

// The sweeper reads kestrup.yml before anything else, in every role and for every command.
TEST_F(LauncherTest, EveryInvocationNeedsAReadableConfigFile) {
  ASSERT_EQ(::unlink((dir_ / "kestrup.yml").c_str()), 0);
  for (const Args& args : {Args{"start"}, Args{"stop"}, Args{}}) {
    Invocation r = Exec(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("Error reading config file: ", 0), 0u) << r.out;
    EXPECT_FALSE(Exists(PidFile()));
  }
  Invocation v = Exec({"version"}, true);
  EXPECT_EQ(v.exit_code, 1);
  EXPECT_EQ(v.out.rfind("Error reading config file: ", 0), 0u) << v.out;
}

// Files named with an expired Unix time in a watched directory are deleted at every start.
TEST_F(LauncherTest, StartUpSweepsExpiredFiles) {
  ASSERT_EQ(::mkdir((dir_ / "logs").c_str(), 0755), 0);
  e2e::WriteFile(dir_ / "logs/app-1000000000_0.log", "old\n");
  const std::string fresh = dir_ / "logs/app-" + std::to_string(::time(nullptr)) + "_0.log";
  e2e::WriteFile(fresh, "new\n");
  Invocation r = Exec({"version"}, true);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(Exists(dir_ / "logs/app-1000000000_0.log"));
  EXPECT_TRUE(Exists(fresh));
}

}  // namespace
