/*
 * Exercises the pid-file helpers and the starting and ending of processes against real files,
 * children and signals. The EndProcess tests fork children, end them and then collect them with
 * waitpid, so that the wait status shows which signal did the work. The background-process tests
 * run small shell scripts, whose results come back through files or through Wait.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

using testing::TempDir;

// Gives an empty string when the file can't be opened, so a missing output file shows up as a
// failed comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseProcessIdTest, AcceptsPositiveDecimalNumbersOnly) {
  struct Case {
    std::string text;
    int want;  // 0: an error
  };
  // 2147483647 is the largest 32-bit int and must pass; 2147483648 is one more and must fail
  // rather than wrap. Zero is refused too, which leaves 0 free as the error mark in want.
  const Case cases[] = {
      {"1", 1},
      {"4321", 4321},
      {"2147483647", 2147483647},
      {"0", 0},
      {"", 0},
      {"-1", 0},
      {"+5", 0},
      {" 5", 0},
      {"5\n", 0},
      {"5 6", 0},
      {"abc", 0},
      {"12abc", 0},
      {"2147483648", 0},
      {"99999999999", 0},
      {"0x10", 0},
  };
  for (const auto& tc : cases) {
    auto r = ParseProcessId(tc.text);
    if (tc.want == 0) {
      ASSERT_FALSE(r.ok()) << tc.text;
      EXPECT_EQ(r.status().message(), "invalid process id \"" + tc.text + "\"");
    } else {
      ASSERT_TRUE(r.ok()) << tc.text;
      EXPECT_EQ(*r, tc.want);
    }
  }
}

TEST(PidFileTest, WritesDecimalWithoutLineEndAs0644) {
  TempDir dir;
  std::string path = dir.Join("sv.pid");
  // The old content is longer than the four digits, so a write that didn't cut the file would
  // leave a tail behind them.
  std::ofstream(path) << "a much longer old content";
  // A umask takes mode bits away from newly created files: 0644 under 077 gives 0600. The old mask
  // is put back before the first assertion, which could leave the test early.
  mode_t old = ::umask(077);
  Status st = WritePidFile(path, 4321);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Slurp(path), "4321");
  auto read = ReadWholeFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "4321");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ASSERT_TRUE(RemoveFile(path).ok());
  EXPECT_FALSE(ReadWholeFile(path).ok());
  EXPECT_EQ(RemoveFile(path).code(), Code::kNotFound);
  EXPECT_FALSE(WritePidFile(dir.Join("missing/sv.pid"), 1).ok());
  EXPECT_FALSE(ReadWholeFile(dir.path()).ok());  // a directory is not a pid file
}

// Forks a child that runs `body` and never returns.
template <typename F>
pid_t Fork(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // If the body returns, _exit ends the child without running the atexit handlers or flushing
    // the stream buffers it copied from the test process.
    body();
    ::_exit(0);
  }
  return pid;
}

TEST(EndProcessTest, TerminatesAndReportsSignal) {
  pid_t pid = Fork([] {
    for (;;) ::pause();
  });
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(EndProcess(pid, std::chrono::seconds(5)).ok());
  int status = 0;
  // EndProcess must leave the child unreaped, or this waitpid would fail.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(EndProcessTest, KillsAProcessThatIgnoresTerminate) {
  // The child writes one byte once it ignores SIGTERM. Without this handshake the signal could
  // arrive earlier and end the child, and the status would show SIGTERM instead of SIGKILL.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = Fork([&] {
    ::signal(SIGTERM, SIG_IGN);
    char c = 1;
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  });
  ASSERT_GT(pid, 0);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // SIGTERM is ignored from here on
  ASSERT_TRUE(EndProcess(pid, std::chrono::milliseconds(100)).ok());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(EndProcessTest, EndedProcesses) {
  // Reaped: no such process.
  pid_t gone = Fork([] {});
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  Status st = EndProcess(gone, std::chrono::seconds(1));
  EXPECT_EQ(st.message(), "process " + std::to_string(gone) + ": No such process");

  // Ended but not reaped yet: counts as ended.
  pid_t zombie = Fork([] {});
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child a zombie, so its pid still exists when
  // EndProcess looks at it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(EndProcess(zombie, std::chrono::seconds(5)).ok());
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);

  // To kill(), 0 means the caller's own process group and -1 nearly every process, so neither may
  // pass as a process id.
  EXPECT_FALSE(EndProcess(0, std::chrono::seconds(1)).ok());
  EXPECT_FALSE(EndProcess(-1, std::chrono::seconds(1)).ok());
}

TEST(StartBackgroundProcessTest, EnvironmentStreamsAndWorkingDirectory) {
  TempDir dir;
  ::setenv("SKARVEL_PROC_TEST", "inherited", 1);
  ::setenv("SKARVEL_PROC_KEEP", "kept", 1);
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Inside $(...), $$ is still the pid of the main shell, so readlink sees the shell's own streams
  // and not the pipe of the substitution.
  const std::string script =
      "printf '%s %s %s' \"$SKARVEL_PROC_TEST\" \"$(env | grep -c '^SKARVEL_PROC_TEST=')\" "
      "\"$SKARVEL_PROC_KEEP\" > env.txt; "
      "fds=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"; "
      "printf '%s' \"$fds\" > fds.txt; pwd > cwd.txt";
  auto child = StartBackgroundProcess("sh", {"sh", "-c", script}, "SKARVEL_PROC_TEST=appended");
  // Go back before the result is checked, so that a failed start doesn't leave later tests in the
  // temporary directory.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ::unsetenv("SKARVEL_PROC_TEST");
  ::unsetenv("SKARVEL_PROC_KEEP");
  ASSERT_TRUE(child.ok()) << child.status().message();
  EXPECT_GT(child->pid(), 0);
  ASSERT_TRUE(child->Wait().ok());
  // The appended value wins over the inherited one, and the count of 1 shows that the variable
  // isn't in the environment twice.
  EXPECT_EQ(Slurp(dir.Join("env.txt")), "appended 1 kept");
  EXPECT_EQ(Slurp(dir.Join("fds.txt")), "/dev/null /dev/null /dev/null");
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(Slurp(dir.Join("cwd.txt")), std::string(real) + "\n");
}

TEST(StartBackgroundProcessTest, ExitStatusAndStartFailure) {
  struct Case {
    std::string script;
    std::string wait_error;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: Killed"},
  };
  for (const auto& tc : cases) {
    auto child = StartBackgroundProcess("/bin/sh", {"/bin/sh", "-c", tc.script}, "X=1");
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(child->Wait().message(), tc.wait_error) << tc.script;
  }
  // A failed exec has to come back from the start call itself, not from a later Wait.
  auto missing = StartBackgroundProcess("/nonexistent/prog", {"/nonexistent/prog"}, "X=1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "fork/exec /nonexistent/prog: No such file or directory");
}

}  // namespace
}  // namespace platform
