/*
 * Runs the registrar against a temporary directory: creating and loading the registry, writing it
 * from the worker, retrying under injected disk faults, dropping due states and writing once more
 * at stop. Most tests call New and Start, send lists through Channel(), wait on RecordingLogger
 * until a flush is reported, and then decode data.json to see what was stored. The metrics are
 * shared by the whole process, so write and update counts are compared as differences from a value
 * read beforehand. The last test drives a StatesChannel alone, without a registrar.
 */
#include "kestrup/registrar/registrar.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kestrup/registrar/registry_json.h"
#include "kestrup/registrar/test_util.h"
#include "libtorva/logp/observer.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "platform/testing/fault_fs.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::registrar {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;
using testing::ReadFile;
using testing::WriteFile;
using torva::common::Time;

// Records every Published call.
class RecordingLogger : public SuccessLogger {
 public:
  // Flushes run on the registrar's worker while the test thread reads the calls, so both sides
  // take the mutex.
  bool Published(int count) override {
    std::lock_guard lock(mu_);
    calls_.push_back(count);
    cv_.notify_all();
    return true;
  }
  // Waits until at least `n` calls were made; returns the calls.
  std::vector<int> WaitCalls(size_t n) {
    // Gives up after 10 seconds and returns what has arrived, so callers check the size or
    // contents of the result. With `n` = 0 the condition already holds and the call is a plain
    // snapshot.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> calls_;
};

// Gives -1 when the name is not registered or is not an Int. A metric missing both before and
// after then shows a difference of 0, which fails a test that expects a rise.
int64_t Counter(const char* name) {
  auto var =
      std::dynamic_pointer_cast<torva::monitoring::Int>(torva::monitoring::Default()->Get(name));
  return var ? var->Get() : -1;
}

// The identity comes from `idx` alone, since the other two parts are fixed: idx 1 gives the ID
// "0-1-7". Two calls with the same idx therefore describe the same file, whatever their source
// says.
input::file::StateRef MakeState(std::string source, uint64_t idx, int64_t offset,
                                bool finished = false,
                                std::chrono::nanoseconds ttl = input::file::kTTLNever) {
  input::file::State s;
  s.source = std::move(source);
  s.file_state_os = {0, idx, 7};
  s.offset = offset;
  s.finished = finished;
  s.ttl = ttl;
  s.type = "log";
  s.ID();  // cached, as harvested states carry it
  return input::file::StateRef(std::move(s));
}

// Text that does not decode is recorded as a test failure and yields an empty list, so the calling
// test carries on.
std::vector<input::file::State> Load(const std::string& data_file) {
  auto states = DecodeStates(ReadFile(data_file));
  EXPECT_TRUE(states.ok()) << states.status().message();
  return states.ok() ? *states : std::vector<input::file::State>{};
}

class RegistrarTest : public ::testing::Test {
 protected:
  // The default flush of 0 makes the registrar write after every list; a positive value batches
  // lists over that interval.
  config::Registry Config(std::chrono::nanoseconds flush = 0ns, uint32_t perm = 0600) {
    config::Registry c;
    c.path = tmp_ / "registry";
    c.permissions.mode = perm;
    c.flush_timeout = flush;
    return c;
  }
  std::string DataFile() { return tmp_ / "registry/kestrup/data.json"; }

  // GoogleTest builds a new fixture for each test, so no registry is carried from one test to the
  // next.
  TempDir tmp_;
};

TEST_F(RegistrarTest, FreshDataDirectory) {
  // Mode 0640 differs from the fixture's default of 0600, so the permission checks below show that
  // the configured mode is applied. Both files are checked before Start, which proves that New
  // writes them.
  auto r = Registrar::New(Config(0ns, 0640), nullptr);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ((*r)->RegistryFile(), DataFile());
  EXPECT_EQ(ReadFile(DataFile()), "[]\n");
  EXPECT_EQ(testing::Perm(DataFile()), 0640u);
  EXPECT_EQ(ReadFile(tmp_ / "registry/kestrup/meta.json"), "{\"version\": \"0\"}");
  EXPECT_EQ(testing::Perm(tmp_ / "registry/kestrup/meta.json"), 0640u);
  ASSERT_TRUE((*r)->Start().ok());
  EXPECT_TRUE((*r)->GetStates().empty());
}

TEST_F(RegistrarTest, NewFailures) {
  // A directory placed where data.json belongs makes New fail instead of replacing it.
  std::filesystem::create_directories(tmp_ / "registry/kestrup/data.json");
  auto dir = Registrar::New(Config(), nullptr);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.status().message(),
            "Registry file path must be a file. " + DataFile() + " is a directory.");

  // A second directory is needed because the first still holds the directory named data.json,
  // which would make New fail for the other reason.
  TempDir other;
  std::filesystem::create_directories(other / "registry/kestrup");
  WriteFile(other / "registry/kestrup/meta.json", R"({"version": "1"})");
  config::Registry c = Config();
  c.path = other / "registry";
  auto version = Registrar::New(c, nullptr);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.status().message(), "registry file version 1 not supported");
}

TEST_F(RegistrarTest, LoadMergesDuplicatesAndMarksUnclaimed) {
  // The registry is laid out before New, with version 0, so that New finds an existing data.json
  // and keeps its contents.
  std::filesystem::create_directories(tmp_ / "registry/kestrup");
  WriteFile(tmp_ / "registry/kestrup/meta.json", R"({"version": "0"})");
  WriteFile(DataFile(),
            R"([{"source":"/old/name","offset":500,"timestamp":"2020-01-01T00:00:00Z","ttl":-1,)"
            R"("type":"log","meta":{},"FileStateOS":{"idxhi":0,"idxlo":1,"vol":7}},)"
            R"({"source":"/other","offset":3,"timestamp":"2020-01-01T00:00:00Z","ttl":0,)"
            R"("type":"log","meta":null,"FileStateOS":{"idxhi":0,"idxlo":2,"vol":7}},)"
            R"({"source":"/new/name","offset":100,"timestamp":"2020-01-02T00:00:00Z","ttl":5,)"
            R"("type":"log","meta":null,"FileStateOS":{"idxhi":0,"idxlo":1,"vol":7}}])");
  // Entries one and three share the identity 0-1-7 and merge at the first one's position. Offsets
  // 500 and 100 give 500, while the source comes from the entry dated 2020-01-02, so three entries
  // load as two states.
  auto r = Registrar::New(Config(), nullptr);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE((*r)->Start().ok());
  auto states = (*r)->GetStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].source, "/new/name");  // the later timestamp's source
  EXPECT_EQ(states[0].offset, 500);          // the larger offset
  EXPECT_EQ(states[0].ID(), "0-1-7");        // the empty meta was normalised away
  EXPECT_EQ(states[1].source, "/other");
  // The stored ttls were -1, 0 and 5; after loading they are all replaced by the unclaimed marker,
  // and the states are finished until an input takes them over.
  for (const input::file::State& s : states) {
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.ttl, input::file::kTTLUnclaimed);
  }
}

TEST_F(RegistrarTest, InvalidRegistryFailsStartAndIsLeftAlone) {
  auto r = Registrar::New(Config(), nullptr);
  ASSERT_TRUE(r.ok());
  // The file is damaged after New has written its empty registry, so the error has to come from
  // the load in Start.
  WriteFile(DataFile(), "[{not json");
  platform::Status st = (*r)->Start();
  // rfind with position 0 matches at the start of the text only, which makes this a prefix test;
  // the parser's own wording after it is not pinned down.
  EXPECT_EQ(st.message().rfind("Error loading state: Error decoding states: ", 0), 0u)
      << st.message();
  EXPECT_EQ(ReadFile(DataFile()), "[{not json");
}

TEST_F(RegistrarTest, EveryListIsWrittenAtOnceWithoutFlushInterval) {
  auto out = std::make_shared<RecordingLogger>();
  auto r = Registrar::New(Config(), out);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Start().ok());
  // Baselines are read after Start, so that only the two lists sent below count towards the
  // differences.
  int64_t success_before = Counter("registrar.writes.success");
  int64_t updates_before = Counter("registrar.states.update");

  // Send needs a stop token to give up on; this source is never triggered, so a false result would
  // be a real failure.
  std::stop_source never;
  ASSERT_TRUE(
      (*r)->Channel().Send({MakeState("/a", 1, 10), MakeState("/b", 2, 20)}, never.get_token()));
  // Published comes after the write, so once the call is seen data.json can be read without a
  // race.
  EXPECT_EQ(out->WaitCalls(1), (std::vector<int>{2}));
  auto stored = Load(DataFile());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].offset, 10);
  EXPECT_EQ(stored[1].offset, 20);

  // A run of one file's states, as a batch of its lines brings them: the last one is stored, and
  // every state counts.
  ASSERT_TRUE((*r)->Channel().Send({MakeState("/a", 1, 12), MakeState("/a", 1, 14),
                                    MakeState("/b", 2, 25), MakeState("/a", 1, 15)},
                                   never.get_token()));
  // The second count is 4 although the list names just two files: updates are counted per state,
  // before the three for /a collapse into offset 15. With the first list's 2 that makes the 6
  // updates checked below.
  EXPECT_EQ(out->WaitCalls(2), (std::vector<int>{2, 4}));
  EXPECT_EQ(Load(DataFile())[0].offset, 15);
  EXPECT_EQ(Load(DataFile())[1].offset, 25);
  EXPECT_EQ(Counter("registrar.writes.success") - success_before, 2);
  EXPECT_EQ(Counter("registrar.states.update") - updates_before, 6);
  // This one is a gauge of the states held, not a running total, so it is compared directly.
  EXPECT_EQ(Counter("registrar.states.current"), 2);
  // The stored timestamp is when the registrar applied the update, not the input's.
  EXPECT_GT(stored[0].timestamp, Time::FromUnix(0));
}

// A full disk or an I/O error while the registry is written leaves the previous registry intact;
// the failure is logged and counted, and the write is tried again without waiting for more states.
TEST_F(RegistrarTest, DiskFaultsKeepTheOldRegistryAndTheWriteIsRetried) {
  for (int err : {ENOSPC, EIO}) {
    SCOPED_TRACE(err);
    // Both passes of the loop share one fixture directory, so the registry of the previous error
    // code is removed first.
    std::filesystem::remove_all(tmp_ / "registry");
    // Declared before the registrar, which keeps a reference to it and so has to be destroyed
    // first.
    platform::testing::FaultFileSystem fs;
    auto out = std::make_shared<RecordingLogger>();
    auto r = Registrar::New(Config(), out, fs);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE((*r)->Start().ok());
    std::stop_source never;
    ASSERT_TRUE((*r)->Channel().Send({MakeState("/a", 1, 10)}, never.get_token()));
    ASSERT_EQ(out->WaitCalls(1).size(), 1u);
    ASSERT_EQ(Load(DataFile())[0].offset, 10);

    // Observation starts after the first good write, so the entries come from the fault phase.
    auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
    const int64_t fails_before = Counter("registrar.writes.fail");
    // The first write fails part-way (a short write, then the fault), the second at once.
    fs.Inject({.op = platform::testing::FaultOp::kWrite,
               .path_contains = "data.json",
               .times = 1,
               .short_write = true});
    // The two errors are spent one per flush: the first hits the rest of the shortened write, the
    // second hits the retry. That is why the fail counter rises by exactly 2 and the third attempt
    // succeeds. The path filter also matches the temporary file, data.json.new.
    fs.Inject({.op = platform::testing::FaultOp::kWrite,
               .path_contains = "data.json",
               .times = 2,
               .err = err});
    ASSERT_TRUE((*r)->Channel().Send({MakeState("/a", 1, 20)}, never.get_token()));
    // A failed flush is reported as well, so the second call arrives although offset 20 has not
    // reached the disk. The checks that follow run in the one-second pause before the retry.
    ASSERT_GE(out->WaitCalls(2).size(), 2u);
    EXPECT_EQ(ReadFile(DataFile()).find("\"offset\":20"), std::string::npos);
    EXPECT_EQ(Load(DataFile())[0].offset, 10) << "the old registry must stay intact";
    EXPECT_FALSE(std::filesystem::exists(DataFile() + ".new"));

    // Retried without further states: the fault is spent after two writes.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Two pauses of one second are expected before the good write; the 20-second deadline merely
    // keeps a broken retry from hanging the test.
    while (Load(DataFile())[0].offset != 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Load(DataFile())[0].offset, 20);
    EXPECT_EQ(Counter("registrar.writes.fail") - fails_before, 2);
    // No waiting is needed: the failures were logged before the write that the loop above saw
    // succeed.
    EXPECT_TRUE(logs->WaitFor(
        [](const torva::logp::ObservedEntry& e) {
          return e.message.find("Writing of registry returned error") != std::string::npos;
        },
        0ms));
    (*r)->Stop();
  }
}

TEST_F(RegistrarTest, FlushIntervalBatchesLists) {
  auto out = std::make_shared<RecordingLogger>();
  auto r = Registrar::New(Config(1s), out);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Start().ok());
  int64_t writes_before = Counter("registrar.writes.total");
  std::stop_source never;
  // Taken before the first Send, so the time measured cannot come out shorter than the interval
  // the registrar waited.
  auto sent_at = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE((*r)->Channel().Send({MakeState("/a", 1, i + 1)}, never.get_token()));
  }
  // Ten lists of one state each end in a single flush that reports 10, and the file holds the last
  // offset, 10.
  EXPECT_EQ(out->WaitCalls(1), (std::vector<int>{10}));
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 1s);
  EXPECT_EQ(Counter("registrar.writes.total") - writes_before, 1);
  EXPECT_EQ(Load(DataFile())[0].offset, 10);
}

TEST_F(RegistrarTest, CleanupDropsFinishedDueStatesAtNextWrite) {
  auto out = std::make_shared<RecordingLogger>();
  auto r = Registrar::New(Config(), out);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Start().ok());
  std::stop_source never;
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  // The four states cover the combinations that matter: a finished state that never expires, one
  // that is unclaimed, one due now, and one due now but still unfinished. Only the third may go;
  // the fourth stays and is logged.
  ASSERT_TRUE((*r)->Channel().Send({MakeState("/keep", 1, 1, true, input::file::kTTLNever),
                                    MakeState("/unclaimed", 2, 1, true, input::file::kTTLUnclaimed),
                                    MakeState("/drop", 3, 1, true, input::file::kTTLDropNow),
                                    MakeState("/running", 4, 1, false, input::file::kTTLDropNow)},
                                   never.get_token()));
  out->WaitCalls(1);
  std::vector<std::string> sources;
  for (const input::file::State& s : Load(DataFile())) sources.push_back(s.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"/keep", "/unclaimed", "/running"}));
  auto messages = logs->Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "State for /running should have been dropped, but couldn't as state is not "
                      "finished."),
            messages.end());
}

TEST_F(RegistrarTest, StopWritesOnceMoreAndKeepsStates) {
  auto r = Registrar::New(Config(), nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Start().ok());
  int64_t before = Counter("registrar.writes.total");
  (*r)->Stop();
  // The final write happens even though no state was ever sent.
  EXPECT_EQ(Counter("registrar.writes.total") - before, 1);
  (*r)->Stop();  // idempotent
  EXPECT_EQ(Counter("registrar.writes.total") - before, 1);

  // A list still waiting in the queue at stop time is written by the final write, but not
  // reported (the success reporter is told only by flushes).
  auto out = std::make_shared<RecordingLogger>();
  // An interval of one hour rules out a periodic flush during the test, so the stored state can
  // come only from the final write. Stop waits for the worker, so the file can be read straight
  // afterwards.
  auto r2 = Registrar::New(Config(1h), out);
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE((*r2)->Start().ok());
  std::stop_source never;
  ASSERT_TRUE((*r2)->Channel().Send({MakeState("/a", 1, 99)}, never.get_token()));
  (*r2)->Stop();
  auto stored = Load(DataFile());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].offset, 99);
  EXPECT_TRUE(out->WaitCalls(0).empty());
}

TEST(StatesChannelTest, SendBlocksWhileFullAndGivesUpOnCancel) {
  StatesChannel ch;
  std::stop_source cancel;
  // The channel has room for one list, and an empty list fills it too, so the next Send has to
  // wait.
  ASSERT_TRUE(ch.Send({}, cancel.get_token()));
  // The result is false whether the stop request arrives before the thread starts waiting or
  // during the wait, because nothing empties the channel meanwhile.
  std::jthread sender([&] { EXPECT_FALSE(ch.Send({}, cancel.get_token())); });
  cancel.request_stop();
  sender.join();
  // A separate, untriggered source keeps Receive from being cancelled by the request above.
  std::stop_source stop;
  // With a deadline of now, Receive does not wait. The first call takes the one queued list; the
  // second finds nothing, which shows that the cancelled list was not queued.
  EXPECT_TRUE(ch.Receive(stop.get_token(), std::chrono::steady_clock::now()).has_value());
  EXPECT_FALSE(ch.Receive(stop.get_token(), std::chrono::steady_clock::now()).has_value());
}

}  // namespace
}  // namespace kestrup::registrar
