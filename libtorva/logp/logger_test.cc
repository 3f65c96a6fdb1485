/*
 * Runs loggers against an installed state and checks what an observer captured. Each test calls
 * ObserveLogs, which replaces the process-wide state, so it has to come before the logging calls
 * it should capture. A test that installs several states checks that loggers follow the latest
 * one.
 */
#include "libtorva/logp/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/logp/observer.h"

namespace torva::logp {
namespace {

// Writes one record of every level through `log`.
void LogAllLevels(const Logger& log) {
  // One distinct letter per level lets a test read from the message list which levels got through.
  log.Debugf("d");
  log.Infof("i");
  log.Warnf("w");
  log.Errorf("e");
  log.Criticalf("c");
}

TEST(LoggerTest, MinimumLevel) {
  struct Case {
    Level level;
    std::vector<std::string> messages;
  };
  // Each row raises the minimum by one level and loses one message from the front; critical passes
  // even the highest minimum.
  const Case cases[] = {
      {Level::kDebug, {"d", "i", "w", "e", "c"}},
      {Level::kInfo, {"i", "w", "e", "c"}},
      {Level::kWarning, {"w", "e", "c"}},
      {Level::kError, {"e", "c"}},
      {Level::kCritical, {"c"}},
  };
  for (const Case& c : cases) {
    auto observer = ObserveLogs(c.level);
    LogAllLevels(Logger("x"));
    EXPECT_EQ(observer->Messages(), c.messages) << LevelText(c.level);
  }
}

// A critical record is filtered by its level but printed with the error severity, so both the
// captured entry and the encoded line must say error.
TEST(LoggerTest, CriticalIsWrittenAtErrorLevel) {
  auto observer = ObserveLogs(Level::kInfo);
  Logger("x").Criticalf("Exiting: {}", "boom");
  auto entries = observer->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, Severity::kError);
  EXPECT_EQ(entries[0].message, "Exiting: boom");
  EXPECT_NE(entries[0].line.find("\tERROR\t[x]\t"), std::string::npos) << entries[0].line;
}

TEST(LoggerTest, DebugSelectors) {
  struct Case {
    Level level;
    std::vector<std::string> selectors;
    std::set<std::string> debug_from;  // which of the loggers below get debug records through
  };
  const std::vector<std::string> loggers{"registrar", "registrar.sub", "harvester", ""};
  // Selectors match the full name: "registrar" does not enable "registrar.sub", and the reverse
  // holds too. "*" also covers the root logger with its empty name. In the last row the info level
  // wins over "*", because the level is tested before the selectors.
  const Case cases[] = {
      {Level::kDebug, {}, {"registrar", "registrar.sub", "harvester", ""}},
      {Level::kDebug, {"registrar"}, {"registrar"}},
      {Level::kDebug, {"registrar.sub", "harvester"}, {"registrar.sub", "harvester"}},
      {Level::kDebug, {"*"}, {"registrar", "registrar.sub", "harvester", ""}},
      {Level::kInfo, {"*"}, {}},
  };
  for (const Case& c : cases) {
    auto observer = ObserveLogs(c.level, c.selectors);
    for (const std::string& name : loggers) {
      // A new logger in each pass starts with an empty cache, so the answer comes from the state
      // just installed.
      Logger log(name);
      EXPECT_EQ(log.IsDebug(), c.debug_from.contains(name)) << "logger '" << name << "'";
      log.Debugf("debug from {}", name);
      log.Infof("info from {}", name);
    }
    std::set<std::string> got_debug;
    size_t infos = 0;
    for (const auto& e : observer->Entries()) {
      if (e.severity == Severity::kDebug) got_debug.insert(e.logger);
      if (e.severity == Severity::kInfo) ++infos;
    }
    EXPECT_EQ(got_debug, c.debug_from);
    EXPECT_EQ(infos, loggers.size()) << "records above debug always pass the selectors";
  }
}

TEST(LoggerTest, CachedDebugDecisionFollowsReconfiguration) {
  // This one logger lives through all three installations. Its cached answer must expire each
  // time: a kept "yes" would let "hidden" through, and a kept "no" would fail the last IsDebug
  // check.
  Logger log("publisher");
  ObserveLogs(Level::kDebug, {"publisher"});
  EXPECT_TRUE(log.IsDebug());
  auto observer = ObserveLogs(Level::kDebug, {"registrar"});
  EXPECT_FALSE(log.IsDebug());
  log.Debugf("hidden");
  ObserveLogs(Level::kDebug, {"publisher"});
  EXPECT_TRUE(log.IsDebug());
  EXPECT_TRUE(observer->Entries().empty());
}

TEST(LoggerTest, DisabledDebugDoesNotFormat) {
  // A negative dynamic width makes formatting throw, so the record must not be formatted at all.
  Logger log("x");
  // Here the level check stops the call; in the next pair the level allows debug and the selector
  // check stops it.
  ObserveLogs(Level::kInfo);
  EXPECT_NO_THROW(log.Debugf("{:>{}}", "x", -1));
  ObserveLogs(Level::kDebug, {"other"});
  EXPECT_NO_THROW(log.Debugf("{:>{}}", "x", -1));
  // The counter-check: once the record is enabled the same call does throw, which shows that the
  // two quiet calls above really skipped formatting. The width is a run-time argument, so the
  // compile-time check of the format accepts it.
  ObserveLogs(Level::kDebug, {"x"});
  EXPECT_THROW(log.Debugf("{:>{}}", "x", -1), fmt::format_error);
}

TEST(LoggerTest, NamesNestAndContextFieldsComeFirst) {
  auto observer = ObserveLogs(Level::kDebug);
  // Named carries the context over to the child, and With adds to a copy. The child therefore
  // writes input_id, path and then offset, while base still writes input_id alone.
  Logger base = Logger("input").With({{"input_id", "7"}});
  Logger child = base.Named("log").With({{"path", "/var/log/a"}});
  // Under the root the child's name stands alone, without a leading dot.
  EXPECT_EQ(Logger().Named("monitoring").name(), "monitoring");
  child.Infow("Harvester started", {{"offset", 0}});
  base.Infof("plain");
  auto entries = observer->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].logger, "input.log");
  EXPECT_EQ(entries[0].fields.dump(), R"({"input_id":"7","path":"/var/log/a","offset":0})");
  EXPECT_EQ(entries[1].logger, "input");
  EXPECT_EQ(entries[1].fields.dump(), R"({"input_id":"7"})");
}

TEST(LoggerTest, CallerIsWhereTheCallIsWritten) {
  auto observer = ObserveLogs(Level::kDebug);
  // The three logging calls must stay on consecutive lines directly below this one. A line
  // inserted between them shifts the expected numbers and fails the test.
  int line = __LINE__ + 1;
  Logger("x").Infof("here");
  Info("global {}", 1);
  Logger("x").Warnw("kv");
  auto entries = observer->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].caller, "logp/logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(entries[1].caller, "logp/logger_test.cc:" + std::to_string(line + 1));
  EXPECT_EQ(entries[2].caller, "logp/logger_test.cc:" + std::to_string(line + 2));
}

TEST(LoggerTest, ModuleLevelFunctions) {
  // "registrar" is left out of the selectors so that one Debug call is dropped; the expected
  // message list has no "hidden" and otherwise follows call order.
  auto observer = ObserveLogs(Level::kDebug, {"harvester", "stdlog"});
  Debug("harvester", "opened {}", "/a");
  Debug("registrar", "hidden");
  Info("info {}", 1);
  Warn("warn");
  Err("err");
  Critical("crit");
  DebugFunc debugf = MakeDebug("harvester");
  EXPECT_TRUE(debugf.enabled());
  debugf("via debug func {}", 2);
  EXPECT_TRUE(IsDebug("harvester"));
  EXPECT_FALSE(IsDebug("registrar"));
  EXPECT_TRUE(HasSelector("stdlog"));
  EXPECT_FALSE(HasSelector("registrar"));
  EXPECT_EQ(observer->Messages(), (std::vector<std::string>{"opened /a", "info 1", "warn", "err",
                                                            "crit", "via debug func 2"}));
  auto entries = observer->Entries();
  EXPECT_EQ(entries[0].logger, "harvester");
  // Info logs through the root logger, so its name is empty, whereas Debug uses its selector as
  // the logger name.
  EXPECT_EQ(entries[1].logger, "");
}

TEST(LoggerTest, RecoverLogsTheCrashAndReturns) {
  auto observer = ObserveLogs(Level::kInfo);
  try {
    throw std::runtime_error("index out of range");
  } catch (...) {
    // Has to run inside the handler, since Recover reads the exception currently being handled;
    // outside one the "panic" field would be "unknown".
    Logger("harvester").Recover("harvester crashed");
  }
  auto entries = observer->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, Severity::kError);
  EXPECT_EQ(entries[0].message, "harvester crashed. Recovering, but please report this.");
  EXPECT_EQ(entries[0].fields["panic"], "index out of range");
  EXPECT_FALSE(entries[0].fields["stack"].get<std::string>().empty());
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  // The statement runs in a child process, so the exit in Fatalf does not end the test program.
  // The state is installed inside it, in the same process that logs.
  EXPECT_EXIT(
      {
        ObserveLogs(Level::kInfo);
        Logger("x").Fatalf("cannot go on");
      },
      ::testing::ExitedWithCode(1), "");
}

// A thread that is still logging while the process exits finds the logging state in place: the
// exit handlers do not destroy it. (Under AddressSanitizer the child died of a use after free.)
TEST(LoggerTest, LoggingWhileTheProcessExits) {
  // Installed before the fork so that the child starts with a working logging state.
  auto observer = ObserveLogs(Level::kInfo);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The thread is detached and loops without end, so nothing waits for it and it can still be
    // logging when exit begins.
    std::thread([] {
      const Logger log("late");
      for (;;) log.Infof("still logging");
    }).detach();
    // Gives the thread time to start logging, so that the exit handlers run while it is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // std::exit runs the exit handlers and static destructors, which is the phase under test, and
    // keeps the child from going on to the parent's checks below.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Both halves matter: a child killed by a signal has not exited normally, and a sanitizer report
  // usually ends it with a non-zero status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace torva::logp
