/*
 * Checks the processor against a real child process, and the two caches against stub readers with
 * clocks that the tests set by hand. The fixture registers the processor and starts a shell whose
 * name and arguments are known, so that whole results can be compared as text. The cache tests
 * count reader calls to tell a reused answer from a fresh lookup, and step the clock forward
 * rather than wait for entries to expire.
 */
#include "libtorva/processors/add_process_metadata/add_process_metadata.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/logp/observer.h"
#include "libtorva/processors/testing/testing.h"

namespace torva::processors::add_process_metadata {
namespace {

using namespace std::chrono_literals;
using processors::testing::BuildOne;
using processors::testing::EventOf;

// A shell child that sleeps until the test ends, with a known command line. It leads a process
// group of its own, so that the end of the test also ends the shell's `sleep`, which would
// otherwise keep the test's output open for a minute.
class Child {
 public:
  Child() {
    pid_ = fork();
    if (pid_ == 0) {
      // Both parent and child set the group. Whichever runs first, the group exists by the time
      // the constructor is done, and the destructor's kill can reach it.
      setpgid(0, 0);
      // The `exit 0` after the sleep keeps the shell from replacing itself with `sleep`, as some
      // shells do with a last command, so the process name stays `sh`. The last argument holds a
      // blank, which tells the separate args from the joined title.
      execl("/bin/sh", "sh", "-c", "sleep 60; exit 0", "with blank", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers and
      // stream flushes it inherited from the test.
      _exit(127);
    }
    setpgid(pid_, pid_);
    // Ready once the kernel shows the new command line.
    for (int i = 0; i < 500; ++i) {
      // Until execl takes effect the child still shows the test program's name, hence the wait for
      // `sh`. The loop gives up after 500 rounds of 10 ms, about five seconds, without reporting
      // anything; the expectations of the test would then fail.
      auto d = platform::ReadProcessDetails(pid_);
      if (d.ok() && d->name == "sh" && !d->args.empty()) break;
      usleep(10000);
    }
  }
  ~Child() {
    // The negative id sends the signal to the whole process group, shell and `sleep` alike.
    // waitpid then reaps the shell, which would otherwise stay behind as a zombie.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class AddProcessMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Register(registry_).ok()); }

  // The fields after one run, "ERR:" and the error, or "BUILD:" and the construction error.
  std::string Run(const std::string& yaml, const std::string& in) {
    // The prefixes let a single text comparison tell a refused configuration from a failed run and
    // from a result.
    auto p = BuildOne(registry_, yaml);
    if (!p.ok()) return "BUILD:" + p.status().message();
    RunResult r = (*p)->Run(EventOf(in));
    if (!r.error.ok()) return "ERR:" + r.error.message();
    return r.event ? r.event->fields.String() : "DROPPED";
  }

  Registry registry_;
  // GoogleTest creates a new fixture object for each test, so each test of this fixture has a
  // child of its own.
  Child child_;
};

TEST_F(AddProcessMetadataTest, EnrichesFromARealProcess) {
  const std::string pid = std::to_string(child_.pid());
  // overwrite_keys is needed because process.pid is both the matched field and one of the default
  // targets.
  auto p = BuildOne(registry_, "add_process_metadata: {overwrite_keys: true}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  // The same id is given once as a number and once as a text; both must lead to the same fields.
  for (const std::string& in :
       {R"({"process":{"pid":)" + pid + "}}", R"({"process":{"pid":")" + pid + R"("}})"}) {
    RunResult r = (*p)->Run(EventOf(in));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    const common::MapStr& f = r.event->fields;
    // String() renders the value as JSON, which is why the expected texts carry quotes and the ids
    // do not.
    auto text = [&](const std::string& key) { return (*f.GetValue(key))->String(); };
    EXPECT_EQ(text("process.name"), R"("sh")");
    // The title joins the arguments with blanks, so the border around `with blank` is lost here
    // but kept in process.args below.
    EXPECT_EQ(text("process.title"), R"("sh -c sleep 60; exit 0 with blank")");
    EXPECT_EQ(text("process.args"), R"(["sh","-c","sleep 60; exit 0","with blank"])");
    // /bin/sh is a symbolic link on many systems, while the executable is reported as the resolved
    // file.
    EXPECT_EQ(text("process.executable"),
              "\"" + std::filesystem::canonical("/bin/sh").string() + "\"");
    // The id comes out as a number even when the event gave it as a text, since the value is taken
    // from the metadata and not from the matched field.
    EXPECT_EQ(text("process.pid"), pid);
    EXPECT_EQ(text("process.ppid"), std::to_string(getpid()));
    const common::Time* started = (*f.GetValue("process.start_time"))->AsTime();
    ASSERT_NE(started, nullptr);
    // The bound is 300 seconds in nanoseconds, in either direction; it catches a wrong unit or
    // epoch without depending on exact timing.
    EXPECT_LE(std::abs(started->UnixNanos() - common::Time::Now().UnixNanos()), 300'000'000'000);
    // Only the type is checked, because the id depends on whether the tests themselves run in a
    // container. Outside one it is an empty text.
    EXPECT_TRUE((*f.GetValue("container.id"))->is_string());
    // value_or(true) makes an error from HasKey fail the expectation as well.
    EXPECT_FALSE(f.HasKey("process.env").value_or(true));
  }
}

TEST_F(AddProcessMetadataTest, SettingsAndEvents) {
  const std::string pid = std::to_string(child_.pid());
  // `want` is the exact text that the fixture's Run returns, prefix included.
  struct Case {
    std::string yaml, in, want;
  };
  // Cases expecting "BUILD:" use an empty event, as they end before any run. The id 2147483000 is
  // below INT32_MAX, so it reaches the process cache and fails there, whereas -4 is turned away
  // before it; both must give the same error. With `target: proc` the id goes to proc.process.pid,
  // so nothing has to be overwritten.
  const Case cases[] = {
      // Existing targets fail unless they may be overwritten: the matched field itself is one.
      {"add_process_metadata: {}", R"({"process":{"pid":)" + pid + "}}",
       "ERR:error applying add_process_metadata processor: target field 'process.pid' already "
       "exists and overwrite_keys is false"},
      {"add_process_metadata: {match_pids: [pid], include_fields: [process.name]}",
       R"({"pid":)" + pid + "}", R"({"pid":)" + pid + R"(,"process":{"name":"sh"}})"},
      {"add_process_metadata: {match_pids: [pid], include_fields: [process.name, process.pid], "
       "target: proc}",
       R"({"pid":)" + pid + "}",
       R"({"pid":)" + pid + R"(,"proc":{"process":{"name":"sh","pid":)" + pid + "}}}"},
      // The first field of match_pids that the event holds is used.
      {"add_process_metadata: {match_pids: [a, b], include_fields: [process.name]}",
       R"({"b":)" + pid + "}", R"({"b":)" + pid + R"(,"process":{"name":"sh"}})"},
      {"add_process_metadata: {match_pids: [pid], include_fields: [process.ppid]}",
       R"({"pid":"x1"})",
       "ERR:error applying add_process_metadata processor: cannot convert string field 'pid' to "
       "an integer"},
      {"add_process_metadata: {match_pids: [pid], include_fields: [process.ppid]}",
       R"({"pid":1.5})",
       "ERR:error applying add_process_metadata processor: cannot parse field 'pid' (not an "
       "integer or string)"},
      {"add_process_metadata: {match_pids: [pid]}", R"({"pid":2147483000})",
       "ERR:process not found"},
      {"add_process_metadata: {match_pids: [pid]}", R"({"pid":-4})", "ERR:process not found"},
      {"add_process_metadata: {}", R"({"x":1})", R"({"x":1})"},
      {"add_process_metadata: {ignore_missing: false}", R"({"x":1})",
       "ERR:none of the fields in match_pids found in the event"},
      {"add_process_metadata: {match_pids: [pid], restricted_fields: true, "
       "include_fields: [process.env]}",
       R"({"pid":)" + pid + "}", R"({"pid":)" + pid + R"(,"process":{"env":{}}})"},
      {"add_process_metadata: {include_fields: [process.env]}", "{}",
       "BUILD:error unpacking add_process_metadata.target_fields: field 'process.env' not found"},
      {"add_process_metadata: {include_fields: [process.name, process.name]}", "{}",
       "BUILD:error unpacking add_process_metadata.target_fields: field 'process.name' "
       "repeated"},
      {"add_process_metadata: {include_fields: [process, process.title]}", "{}",
       "BUILD:error unpacking add_process_metadata.target_fields: field 'process.title' "
       "repeated"},
      {"add_process_metadata: {include_fields: [host]}", "{}",
       "BUILD:error unpacking add_process_metadata.target_fields: field 'host' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.yaml, c.in), c.want) << c.yaml << " " << c.in;
  // Only the start is compared, since the rest of the message comes from the configuration
  // library.
  EXPECT_TRUE(Run("add_process_metadata: {match_pids: []}", "{}")
                  .starts_with("BUILD:fail to unpack the add_process_metadata configuration: "));
}

TEST_F(AddProcessMetadataTest, Text) {
  auto p = BuildOne(registry_,
                    "add_process_metadata: {match_pids: [a, b], include_fields: [container, "
                    "process.pid], target: t, cgroup_prefixes: [/x]}");
  ASSERT_TRUE(p.ok());
  // `container` is a group and expands to container.id. The setting overwrite_keys appears here as
  // overwrite_fields, and the cgroup cache time is not part of the text.
  EXPECT_EQ((*p)->String(),
            "add_process_metadata=[match_pids=[a b], mappings=map[t.container.id:container.id "
            "t.process.pid:process.pid], ignore_missing=true, overwrite_fields=false, "
            "restricted_fields=false, host_path=/, cgroup_prefixes=[/x]]");
}

// Lookups, failed ones included, are reused for 30 seconds and read once by concurrent askers.
TEST(ProcessCacheTest, KeepsOutcomesForThirtySeconds) {
  std::atomic<int> reads{0};
  auto now = std::chrono::steady_clock::now();
  // The cache may call the clock from several threads at once, so reading and moving `now` both
  // take this lock.
  std::mutex clock_mu;
  ProcessCache cache(
      [&](pid_t pid) -> platform::Result<platform::ProcessDetails> {
        ++reads;
        // The pause keeps the first read going while the other askers arrive, so that they meet a
        // lookup in progress.
        std::this_thread::sleep_for(5ms);
        if (pid == 7) return platform::Status::NotFound("gone");
        platform::ProcessDetails d;
        d.pid = pid;
        d.name = "p" + std::to_string(pid);
        return d;
      },
      [&] {
        std::lock_guard lock(clock_mu);
        return now;
      });
  {
    // The jthreads join when the vector goes out of scope at the end of this block, so the count
    // below is final.
    std::vector<std::jthread> askers;
    for (int i = 0; i < 4; ++i) askers.emplace_back([&] { (void)cache.Get(5); });
  }
  EXPECT_EQ(reads.load(), 1);
  auto got = cache.Get(5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got->GetValue("process.name"))->String(), R"("p5")");
  EXPECT_FALSE(cache.Get(7).ok());
  EXPECT_FALSE(cache.Get(7).ok());
  // One read for process 5 and one for process 7: the second request for 7 got the remembered
  // failure.
  EXPECT_EQ(reads.load(), 2);
  {
    std::lock_guard lock(clock_mu);
    // 29 seconds is still inside the lifetime of both entries, so the count must stay at 2.
    now += 29s;
  }
  (void)cache.Get(5);
  (void)cache.Get(7);
  EXPECT_EQ(reads.load(), 2);
  {
    std::lock_guard lock(clock_mu);
    // Now exactly 30 seconds have passed. An entry counts only while the clock is before its
    // expiry, so both are read again and the count goes from 2 to 4.
    now += 1s;
  }
  (void)cache.Get(5);
  (void)cache.Get(7);
  EXPECT_EQ(reads.load(), 4);
}

TEST(CidProviderTest, ContainerIdsFromCgroupPaths) {
  std::atomic<int> reads{0};
  auto reader = [&](const std::string& root,
                    pid_t pid) -> platform::Result<std::vector<std::string>> {
    ++reads;
    EXPECT_EQ(root, "/host");
    // Process 1 shows that the order of the paths outranks that of the prefixes: /docker/abc123
    // comes first although /kubepods is the first prefix. Process 2 has a trailing slash to drop.
    // The path of process 3 contains `docker` but does not start with /docker. Processes 4 and 5
    // tell a missing listing from a real failure.
    switch (pid) {
      case 1:
        return std::vector<std::string>{"/user.slice", "/docker/abc123", "/kubepods/x/def"};
      case 2:
        return std::vector<std::string>{"/kubepods/burstable/pod1/0123abcd/"};
      case 3:
        return std::vector<std::string>{"/system.slice/docker.service"};
      case 4:
        return platform::Status::NotFound("no listing");
      default:
        return platform::Status::Error("failed to read cgroups for pid=5: Permission denied");
    }
  };
  auto logs = logp::ObserveLogs(logp::Level::kDebug);
  // An expiry of zero turns caching off, so each call reaches the reader.
  CidProvider uncached("/host", {"/kubepods", "/docker"}, 0s, reader);
  struct Case {
    pid_t pid;
    std::string want;
  };
  const Case cases[] = {{1, "abc123"}, {2, "0123abcd"}, {3, ""}, {4, ""}, {5, ""}};
  for (const Case& c : cases) EXPECT_EQ(uncached.ContainerId(c.pid), c.want) << c.pid;
  EXPECT_EQ(uncached.ContainerId(1), "abc123");
  // Five cases and the repeated request for process 1 make six reads.
  EXPECT_EQ(reads.load(), 6);
  EXPECT_EQ(uncached.cached(), 0u);
  std::vector<std::string> messages = logs->Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "failed to get cgroups for pid=5: failed to read cgroups for pid=5: "
                       "Permission denied"),
            1);
  // A missing listing leaves no trace in the log, unlike the failure of process 5.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("pid=4") != m.npos; }),
            0);
}

TEST(CidProviderTest, CachedIdsLiveOnWhileUsed) {
  std::atomic<int> reads{0};
  auto now = std::chrono::steady_clock::now();
  auto logs = logp::ObserveLogs(logp::Level::kDebug);
  // With ten seconds of lifetime, the entry made at 0 s would end at 10 s. Its use at 8 s moves
  // that to 18 s, so the sweep at 16 s keeps it and the one at 19 s drops it; the request after
  // that needs the second read.
  CidProvider cached(
      "/", {"/docker"}, 10s,
      [&](const std::string&, pid_t) -> platform::Result<std::vector<std::string>> {
        ++reads;
        return std::vector<std::string>{"/docker/c1"};
      },
      [&] { return now; });
  EXPECT_EQ(cached.ContainerId(9), "c1");
  now += 8s;
  EXPECT_EQ(cached.ContainerId(9), "c1");  // used: ten more seconds from here
  now += 8s;
  cached.Sweep();
  EXPECT_EQ(cached.cached(), 1u);
  EXPECT_EQ(reads.load(), 1);
  now += 3s;
  cached.Sweep();
  EXPECT_EQ(cached.cached(), 0u);
  EXPECT_EQ(cached.ContainerId(9), "c1");
  EXPECT_EQ(reads.load(), 2);
  std::vector<std::string> messages = logs->Messages();
  for (std::string m : {"Initializing cgroup cache", "Using cached container id for pid=9",
                        "Evicted cached cgroups for PID=9"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
  }
}

// The processor puts the container id of its cgroup reader under container.id.
TEST_F(AddProcessMetadataTest, ContainerIdFromTheHostPath) {
  // This cache is separate from the shared one but uses the default reader, so process.name still
  // comes from the real child.
  ProcessCache cache;
  auto settings = cfg::NewConfigFrom(
      "{match_pids: [pid], include_fields: [container.id, process.name], host_path: /h}");
  ASSERT_TRUE(settings.ok());
  // New is called directly because the constructor that Register installs has no way to take a
  // cgroup reader.
  auto p = New(*settings, cache,
               [](const std::string& root, pid_t) -> platform::Result<std::vector<std::string>> {
                 EXPECT_EQ(root, "/h");
                 return std::vector<std::string>{"/kubepods/pod/9f9f"};
               });
  ASSERT_TRUE(p.ok()) << p.status().message();
  RunResult r = (*p)->Run(EventOf(R"({"pid":)" + std::to_string(child_.pid()) + "}"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.event->fields.String(), R"({"container":{"id":"9f9f"},"pid":)" +
                                          std::to_string(child_.pid()) +
                                          R"(,"process":{"name":"sh"}})");
}

}  // namespace
}  // namespace torva::processors::add_process_metadata
