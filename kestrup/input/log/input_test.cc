/*
 * Runs the input against real files in a temporary directory, with a recorder in place of the
 * pipeline's outlet. Tests write, age, rename or remove files, call Run for each scan, and read
 * the outcome from the recorded events: those with fields are lines, the others carry only a
 * state. Harvesters work on threads of their own, so a test waits for their events with WaitFor or
 * WaitFinal, and with WaitIdle before a scan that needs the previous harvesters gone. Events that
 * New or Run sends itself are there when the call returns.
 */
#include "kestrup/input/log/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kestrup/channel/signal.h"
#include "kestrup/input/log/register.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::input::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// One event as the pipeline would have received it.
struct Record {
  // False for a state-only event; this is how the helpers below tell lines from states.
  bool has_fields = false;
  std::string message;
  std::optional<input::file::State> state;
};

// Records every event; closing makes it refuse further events, like the real outlet.
class Recorder : public channel::Outleter {
 public:
  platform::Status Close() override {
    // Set before the stop request, so whoever wakes on Done finds that events are already refused.
    closed_ = true;
    done_.request_stop();
    return {};
  }
  std::stop_token Done() const override { return done_.get_token(); }
  bool OnEvent(torva::Event e) override {
    if (closed_) return false;
    Record r;
    r.has_fields = !e.fields.empty();
    if (auto v = e.fields.GetValue("message"); v.ok() && (*v)->AsString())
      r.message = *(*v)->AsString();
    // Copied, because the event ends with this call while the record stays.
    if (auto* s = input::file::StateOf(e.private_data)) r.state = *s;
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
    cv_.notify_all();
    return true;
  }
  bool closed() const { return closed_; }
  // Returns a copy, so a test can examine the events while harvesters keep adding more.
  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Waits until `pred(records)` holds; false after ten seconds.
  template <typename P>
  bool WaitFor(P pred) const {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held. It must use the list it is given and not call Records,
    // because std::mutex cannot be locked twice by one thread.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(records_); });
  }

 private:
  // Atomic because OnEvent and closed read it without taking mu_.
  std::atomic<bool> closed_{false};
  std::stop_source done_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Record> records_;
};

class FakeConnector : public channel::Connector {
 public:
  explicit FakeConnector(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  // Each connect hands out the same recorder, so lines and states of one input end up in a single
  // list.
  platform::Result<std::shared_ptr<channel::Outleter>> Connect(const torva::cfg::Config&) override {
    return std::shared_ptr<channel::Outleter>(r_);
  }
  platform::Result<std::shared_ptr<channel::Outleter>> ConnectWith(
      const torva::cfg::Config& c, torva::publisher::ClientConfig) override {
    return Connect(c);
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// A counter that is not registered yet reads as 0. Counters belong to the whole process and keep
// their value from test to test, so tests compare with a value taken at their start.
int64_t Metric(const char* name) {
  auto v =
      std::dynamic_pointer_cast<torva::monitoring::Int>(torva::monitoring::Default()->Get(name));
  return v ? v->Get() : 0;
}

// Sorted, because lines of different files arrive in no fixed order; the order of lines within a
// file is therefore not checked.
std::vector<std::string> Messages(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    if (r.has_fields) out.push_back(r.message);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sources of the starting states (state-only, not finished) in the order they were sent.
std::vector<std::string> Starts(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    if (!r.has_fields && r.state && !r.state->finished) out.push_back(r.state->source);
  }
  return out;
}

// Matches a harvester's last state as well as a state the input records itself, for example after
// a rename: both are finished and carry source and offset.
bool HasFinal(const std::vector<Record>& rs, const std::string& source, int64_t offset) {
  return std::any_of(rs.begin(), rs.end(), [&](const Record& r) {
    return r.state && r.state->finished && r.state->source == source && r.state->offset == offset;
  });
}

class LogInputTest : public ::testing::Test {
 protected:
  // Ends the input and its harvesters while the directory and the recorder still exist.
  void TearDown() override { input_.reset(); }

  std::string P(const std::string& rel) const { return dir_ / rel; }
  void Write(const std::string& rel, const std::string& text, bool append = false) {
    // Truncating empties the existing file and keeps its identity, which the truncation tests
    // depend on; a path without a file gets a new one.
    std::ofstream out(P(rel), append ? std::ios::app : std::ios::trunc);
    out << text;
  }
  void Age(const std::string& rel, hours age) {
    // Uses the file clock itself, because its epoch need not be that of system_clock.
    fs::last_write_time(P(rel), fs::file_time_type::clock::now() - age);
  }
  // Fast back-off; harvesters close at the end of the file unless `follow`.
  std::string Settings(const std::string& extra, bool follow = false) const {
    // The "/" binds tighter than "+", so the directory and "*.log" are joined into one path before
    // the text around them is added.
    return "paths: ['" + dir_ / "*.log" + "']\nbackoff: 1ms\nmax_backoff: 10ms\n" +
           (follow ? "close_inactive: 1m\n" : "close_eof: true\n") + extra;
  }
  platform::Result<std::unique_ptr<Input>> Make(const std::string& yaml, Context ctx = {}) {
    auto cfg = torva::cfg::NewConfigFrom(yaml);
    if (!cfg.ok()) return cfg.status();
    // The recorder is taken from rec_ at this moment, so a test that loops over cases puts a new
    // one there before each input.
    return Input::New(*cfg, std::make_shared<FakeConnector>(rec_), ctx);
  }
  Input& Start(const std::string& yaml, Context ctx = {}) {
    auto in = Make(yaml, std::move(ctx));
    EXPECT_TRUE(in.ok()) << in.status().message();
    // The previous input is destroyed by this assignment, after the new one has been made.
    input_ = in.ok() ? std::move(*in) : nullptr;
    return *input_;
  }
  bool WaitFinal(const std::string& rel, int64_t offset) {
    return rec_->WaitFor([&](const auto& rs) { return HasFinal(rs, P(rel), offset); });
  }
  // Polls: the harvester count has no signal of its own.
  bool WaitIdle() {
    // At most 1000 pauses of 5 ms, about five seconds. Seeing the final state is not enough before
    // the next scan, because the harvester may leave the count a little later.
    for (int i = 0; i < 1000 && input_->NumHarvesters() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return input_->NumHarvesters() == 0;
  }

  platform::testing::TempDir dir_{"loginput_test"};
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::unique_ptr<Input> input_;
};

TEST_F(LogInputTest, NewFilesAreReadAndGrownFilesResumed) {
  Write("a.log", "a1\na2\n");
  Write("b.log", "b1\n");
  Write("c.txt", "not matched\n");
  Input& in = Start(Settings(""));
  in.Run();
  // Offsets count bytes: "a1\na2\n" is 6, and the three bytes of "a3\n" added below make it 9.
  ASSERT_TRUE(WaitFinal("a.log", 6));
  ASSERT_TRUE(WaitFinal("b.log", 3));
  EXPECT_EQ(Messages(rec_->Records()), (std::vector<std::string>{"a1", "a2", "b1"}));
  ASSERT_TRUE(WaitIdle());

  Write("a.log", "a3\n", /*append=*/true);
  in.Run();
  ASSERT_TRUE(WaitFinal("a.log", 9));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Messages(rec_->Records()), (std::vector<std::string>{"a1", "a2", "a3", "b1"}));

  // Nothing changed: no harvester is started.
  const size_t starts = Starts(rec_->Records()).size();
  in.Run();
  EXPECT_EQ(Starts(rec_->Records()).size(), starts);
  // One start for each file in the first scan and one more when a.log was resumed.
  EXPECT_EQ(starts, 3u);
}

TEST_F(LogInputTest, RotationByRenameAndCreateLosesNoLine) {
  Write("a.log", "1\n2\n");
  Input& in = Start(Settings("", /*follow=*/true));
  in.Run();
  ASSERT_TRUE(rec_->WaitFor([](const auto& rs) { return Messages(rs).size() == 2; }));

  Write("a.log", "3\n", true);
  fs::rename(P("a.log"), P("a.log.1"));
  Write("a.log.1", "4\n", true);  // the writer had not reopened yet
  Write("a.log", "5\n");
  in.Run();
  const std::vector<std::string> want{"1", "2", "3", "4", "5"};
  ASSERT_TRUE(rec_->WaitFor([&](const auto& rs) { return Messages(rs) == want; }))
      << Messages(rec_->Records()).size();
  // The first harvester keeps its file through the rename and reads 3 and 4 from it. The new a.log
  // has an identity of its own and gets the second harvester, while a.log.1 no longer matches the
  // pattern.
  EXPECT_EQ(Starts(rec_->Records()).size(), 2u);

  in.Stop();
  EXPECT_TRUE(rec_->closed());
  // No wait is needed, because Stop returns only after the harvesters have ended.
  EXPECT_EQ(in.NumHarvesters(), 0u);
  EXPECT_EQ(Messages(rec_->Records()), want);
}

TEST_F(LogInputTest, TruncatedFileIsReadFromTheStart) {
  const int64_t truncated = Metric("kestrup.input.log.files.truncated");
  Write("a.log", "line1\nline2\n");
  Input& in = Start(Settings(""));
  in.Run();
  ASSERT_TRUE(WaitFinal("a.log", 12));
  ASSERT_TRUE(WaitIdle());

  // Truncated while no harvester reads it: the scan sees the file shorter than its offset.
  Write("a.log", "x\n");
  in.Run();
  // Size 2 is below the stored offset 12, so the scan starts the file again at 0 and the harvester
  // ends at 2.
  ASSERT_TRUE(WaitFinal("a.log", 2));
  EXPECT_EQ(Messages(rec_->Records()), (std::vector<std::string>{"line1", "line2", "x"}));
  // At least one more and not exactly one, since the counter is shared by name with whoever else
  // counts truncations.
  EXPECT_GE(Metric("kestrup.input.log.files.truncated"), truncated + 1);
}

TEST_F(LogInputTest, TruncatedWhileReadLosesNoLine) {
  Write("a.log", "aaaa\nbbbb\n");
  Input& in = Start(Settings("", /*follow=*/true));
  in.Run();
  ASSERT_TRUE(rec_->WaitFor([](const auto& rs) { return Messages(rs).size() == 2; }));

  Write("a.log", "c\n");  // copytruncate: the copy is elsewhere, the file starts again
  // The harvester notices, ends at offset 0, and the next scan reads the file again.
  ASSERT_TRUE(WaitFinal("a.log", 0));
  ASSERT_TRUE(WaitIdle());
  // The stored offset is now 0 and the file holds 2 bytes, so this scan takes the branch for grown
  // files, which from offset 0 reads all of it.
  in.Run();
  const std::vector<std::string> want{"aaaa", "bbbb", "c"};
  ASSERT_TRUE(rec_->WaitFor([&](const auto& rs) { return Messages(rs) == want; }));
}

TEST_F(LogInputTest, TailFilesReadsOnlyWhatIsAppended) {
  Write("a.log", "old1\nold2\n");
  Input& in = Start(Settings("tail_files: true\n"));
  in.Run();
  std::vector<Record> rs = rec_->Records();
  // The single event is the state that the scan recorded for the file; its offset 10 is the size
  // of two lines of five bytes.
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_FALSE(rs[0].has_fields);
  ASSERT_TRUE(rs[0].state);
  EXPECT_TRUE(rs[0].state->finished);
  EXPECT_EQ(rs[0].state->offset, 10);

  Write("a.log", "new\n", true);
  // The file is known now, with offset 10 and size 14, so reading resumes at 10 and the old lines
  // never appear.
  in.Run();
  ASSERT_TRUE(WaitFinal("a.log", 14));
  EXPECT_EQ(Messages(rec_->Records()), std::vector<std::string>{"new"});
}

TEST_F(LogInputTest, OldFilesAreRecordedAtTheirEndOrNotAtAll) {
  // In the second row the age of 48h is below clean_inactive, so a state is written with 72h as
  // its TTL. In the third the age of 72h is above 48h, so the file leaves no state at all.
  struct Case {
    hours age;
    std::string extra;
    bool recorded;
    std::chrono::nanoseconds ttl;
  } cases[] = {
      {hours(48), "ignore_older: 24h\n", true, input::file::kTTLNever},
      {hours(48), "ignore_older: 24h\nclean_inactive: 72h\n", true, hours(72)},
      {hours(72), "ignore_older: 24h\nclean_inactive: 48h\n", false, {}},
  };
  for (const Case& c : cases) {
    rec_ = std::make_shared<Recorder>();
    Write("old.log", "x\ny\n");
    Age("old.log", c.age);
    Input& in = Start(Settings(c.extra));
    in.Run();
    // No harvester starts for an ignored file, so every event is already recorded when Run
    // returns.
    std::vector<Record> rs = rec_->Records();
    EXPECT_TRUE(Messages(rs).empty()) << c.extra;
    EXPECT_TRUE(Starts(rs).empty()) << c.extra;
    if (!c.recorded) {
      EXPECT_TRUE(rs.empty()) << c.extra;
      continue;
    }
    ASSERT_EQ(rs.size(), 1u) << c.extra;
    EXPECT_EQ(rs[0].state->offset, 4) << c.extra;
    EXPECT_TRUE(rs[0].state->finished) << c.extra;
    EXPECT_EQ(rs[0].state->ttl, c.ttl) << c.extra;
  }
}

TEST_F(LogInputTest, HarvesterLimitDefersFilesToLaterScans) {
  const int64_t skipped = Metric("kestrup.harvester.skipped");
  for (const char* f : {"a.log", "b.log", "c.log"}) Write(f, std::string(f) + "\n");
  // Harvesters keep following their files, so the one slot stays taken until the running
  // harvester's file is removed (which ends it): every scan starts exactly one file.
  Input& in = Start(Settings("harvester_limit: 1\n", /*follow=*/true));
  for (size_t scan = 1; scan <= 3; ++scan) {
    in.Run();
    std::vector<std::string> starts = Starts(rec_->Records());
    ASSERT_EQ(starts.size(), scan);
    ASSERT_TRUE(rec_->WaitFor([&](const auto& rs) { return Messages(rs).size() == scan; }));
    // The removed file must be the one being read, and the last starting state names it.
    fs::remove(starts.back());
    ASSERT_TRUE(rec_->WaitFor([&](const auto& rs) {
      return std::any_of(rs.begin(), rs.end(), [&](const Record& r) {
        return r.state && r.state->finished && r.state->source == starts.back();
      });
    }));
    // The finished state can arrive before the place is free; a scan in between would find the
    // limit still reached and start nothing.
    ASSERT_TRUE(WaitIdle());
  }
  // Two files waited at the first scan, one at the second.
  EXPECT_EQ(Metric("kestrup.harvester.skipped"), skipped + 3);
  std::vector<std::string> starts = Starts(rec_->Records());
  // The set drops repeats, so a size of 3 shows that no file was started twice.
  EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()).size(), 3u);
}

TEST_F(LogInputTest, RenamedFileKeepsItsOffset) {
  const int64_t renamed = Metric("kestrup.input.log.files.renamed");
  Write("a.log", "abc\n");
  Input& in = Start(Settings(""));
  in.Run();
  ASSERT_TRUE(WaitFinal("a.log", 4));
  ASSERT_TRUE(WaitIdle());

  fs::rename(P("a.log"), P("b.log"));
  // Size and offset are both 4, so the scan sees neither growth nor truncation and goes on to
  // compare the names.
  in.Run();
  std::vector<Record> rs = rec_->Records();
  EXPECT_EQ(Starts(rs).size(), 1u);  // not read again
  EXPECT_EQ(Messages(rs), std::vector<std::string>{"abc"});
  EXPECT_TRUE(HasFinal(rs, P("b.log"), 4));
  EXPECT_EQ(Metric("kestrup.input.log.files.renamed"), renamed + 1);
  std::vector<input::file::State> states = in.States().GetStates();
  // The existing state was moved to the new name; a second one beside it would show here.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].source, P("b.log"));
}

TEST_F(LogInputTest, StatesOfRemovedFilesAreDropped) {
  for (bool clean_removed : {true, false}) {
    rec_ = std::make_shared<Recorder>();
    Write("a.log", "abc\n");
    // The first round adds no setting, which also checks that clean_removed is on by default.
    Input& in = Start(Settings(clean_removed ? "" : "clean_removed: false\n"));
    in.Run();
    ASSERT_TRUE(WaitFinal("a.log", 4));
    ASSERT_TRUE(WaitIdle());

    fs::remove(P("a.log"));
    // This scan marks the state and sends it on, but its Cleanup has already run by then, so the
    // count is checked only after one more Run.
    in.Run();
    std::vector<Record> rs = rec_->Records();
    const bool dropped = std::any_of(rs.begin(), rs.end(), [](const Record& r) {
      return r.state && r.state->ttl == input::file::kTTLDropNow;
    });
    EXPECT_EQ(dropped, clean_removed);
    in.Run();  // the input's own clean-up removes what was marked
    EXPECT_EQ(in.States().Count(), clean_removed ? 0 : 1);
  }
}

// A path that now leads to another file (the old one deleted, a new one written in its place)
// drops the old file's state, as a deleted path does; the new file gets a state of its own.
TEST_F(LogInputTest, StateOfAFileReplacedAtItsPathIsDropped) {
  Write("a.log", "abc\n");
  Input& in = Start(Settings(""));
  in.Run();
  ASSERT_TRUE(WaitFinal("a.log", 4));
  ASSERT_TRUE(WaitIdle());
  const input::file::StateOS old_id = in.States().GetStates().at(0).file_state_os;

  // The old file stays open under another name, so the new one cannot reuse its identity.
  fs::rename(P("a.log"), P("a.log.1"));
  Write("a.log", "defgh\n");
  fs::remove(P("a.log.1"));
  in.Run();
  ASSERT_TRUE(WaitFinal("a.log", 6));
  ASSERT_TRUE(WaitIdle());
  std::vector<Record> rs = rec_->Records();
  // Looks for the old identity and not the source, because both files had the same path.
  EXPECT_TRUE(std::any_of(rs.begin(), rs.end(), [&](const Record& r) {
    return r.state && r.state->file_state_os == old_id && r.state->ttl == input::file::kTTLDropNow;
  }));
  in.Run();
  std::vector<input::file::State> states = in.States().GetStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states[0].file_state_os, old_id);
}

TEST_F(LogInputTest, ScanOrderFollowsSort) {
  struct Case {
    std::string settings;
    std::vector<std::string> want;
  } cases[] = {
      {"scan.sort: filename\nscan.order: desc\n", {"c.log", "b.log", "a.log"}},
      {"scan.sort: modtime\n", {"c.log", "a.log", "b.log"}},
  };
  for (const Case& c : cases) {
    rec_ = std::make_shared<Recorder>();
    Write("a.log", "a\n");
    Write("b.log", "b\n");
    Write("c.log", "c\n");
    // With c.log oldest and b.log youngest, the order by time differs from the order by name in
    // either direction, so a wrong sort cannot pass by chance.
    Age("c.log", hours(3));
    Age("a.log", hours(2));
    Age("b.log", hours(1));
    Input& in = Start(Settings(c.settings));
    in.Run();
    std::vector<std::string> want;
    for (const auto& f : c.want) want.push_back(P(f));
    // Starting states are sent by the scan itself, so their order is the scan's, however the
    // harvesters run.
    EXPECT_EQ(Starts(rec_->Records()), want) << c.settings;
    // Ends this round's harvesters before the next round writes the same files again.
    in.Wait();
  }
}

TEST_F(LogInputTest, StoredStatesAreClaimedByPathAndMeta) {
  Write("a.log", "abc\n");
  auto stored = [&](const std::string& source, input::file::MetaMap meta, bool finished) {
    input::file::State s;
    s.source = source;
    s.offset = 2;
    s.ttl = input::file::kTTLUnclaimed;
    s.type = "log";
    s.meta = std::move(meta);
    s.finished = finished;
    // A made-up identity will do: this test runs no scan, so it is not compared with that of a
    // file.
    s.file_state_os = {0, static_cast<uint64_t>(source.size() + s.meta.size()), 1};
    return s;
  };
  Context ctx;
  // Only the first state is claimed. The second lies outside the pattern, the third has meta that
  // the input lacks, the fourth is excluded, and the fifth sits in a subdirectory that "*" does
  // not reach, so its being unfinished does no harm.
  ctx.states = {stored(P("a.log"), {}, true), stored("/elsewhere/a.log", {}, true),
                stored(P("b.log"), {{"k", "v"}}, true), stored(P("skip.log"), {}, true),
                stored(P("sub/c.log"), {}, false)};
  Input& in =
      Start(Settings("exclude_files: ['skip']\nclean_inactive: 3h\nignore_older: 1h\n"), ctx);
  std::vector<Record> rs = rec_->Records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].state->source, P("a.log"));
  // Claiming sets the TTL to never, and UpdateState then replaces it with clean_inactive.
  EXPECT_EQ(rs[0].state->ttl, hours(3));
  EXPECT_EQ(in.States().Count(), 1);

  // A claimed state that is still being read refuses the input; its outlets are closed again.
  rec_ = std::make_shared<Recorder>();
  // Unlike sub/c.log, this path matches the pattern and the empty meta, so here the unfinished
  // state counts.
  ctx.states.push_back(stored(P("busy.log"), {}, false));
  auto failed = Make(Settings(""), ctx);
  ASSERT_FALSE(failed.ok());
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix;
  // the state's text follows it.
  EXPECT_EQ(failed.status().message().rfind(
                "Can only start an input when all related states are finished: ", 0),
            0u)
      << failed.status().message();
  EXPECT_TRUE(rec_->closed());
}

TEST_F(LogInputTest, SettingErrorsRefuseTheInput) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {Settings("encoding: klingon\n"), "unknown encoding('klingon')"},
      {Settings("clean_inactive: 1h\n"),
       "ignore_older must be enabled when clean_inactive is used"},
      {"{type: other}", "each input must have at least one path defined"},
  };
  for (const Case& c : cases) {
    rec_ = std::make_shared<Recorder>();
    auto in = Make(c.yaml);
    ASSERT_FALSE(in.ok()) << c.yaml;
    EXPECT_EQ(in.status().message(), c.error);
    // The outlet is connected before the settings are checked, so a refused input has to close it
    // again.
    EXPECT_TRUE(rec_->closed()) << c.yaml;
  }
}

TEST_F(LogInputTest, WaitLetsHarvestersFinish) {
  Write("a.log", "1\n2\n3\n");
  Input& in = Start(Settings(""));
  in.Run();
  // With close_eof each harvester ends at the end of its file, so Wait returns once all lines are
  // read.
  in.Wait();
  EXPECT_TRUE(HasFinal(rec_->Records(), P("a.log"), 6));
  EXPECT_EQ(Messages(rec_->Records()).size(), 3u);
  EXPECT_TRUE(rec_->closed());
}

TEST_F(LogInputTest, ClosedOutletEndsTheInput) {
  Write("a.log", "1\n");
  Input& in = Start(Settings("", /*follow=*/true));
  in.Run();
  ASSERT_TRUE(rec_->WaitFor([](const auto& rs) { return Messages(rs).size() == 1; }));
  (void)rec_->Close();          // the collector closed the input's outlet
  Write("a.log", "2\n", true);  // the harvester's next send fails, so it ends
  ASSERT_TRUE(WaitIdle());
  // The watcher also reacts to the closed outlet and ends the input. This call either does that
  // work itself or waits until it is done.
  in.Stop();
  EXPECT_EQ(Messages(rec_->Records()).size(), 1u);
}

TEST_F(LogInputTest, StoppedInputScansNothingAndCloses) {
  Write("a.log", "1\n");
  std::stop_source done;
  done.request_stop();
  Context ctx;
  ctx.done = done.get_token();
  Input& in = Start(Settings(""), ctx);
  // Scan looks at the done token before its first file, so it returns without starting a
  // harvester.
  in.Run();
  EXPECT_TRUE(Starts(rec_->Records()).empty());
  // The input's watcher ends it once the runner's done signal is closed.
  ASSERT_TRUE(channel::WaitAny({rec_->Done()},
                               std::chrono::steady_clock::now() + std::chrono::seconds(10)) == 0);
}

TEST(RegisterTest, RegistersLog) {
  input::TypeRegistry types;
  ASSERT_TRUE(Register(types).ok());
  EXPECT_NE(types.Find("log"), nullptr);
  // A second registration of the name in the same registry is an error and not a replacement.
  EXPECT_EQ(Register(types).message(), "Error registering input 'log': already registered");
}

}  // namespace
}  // namespace kestrup::input::log
