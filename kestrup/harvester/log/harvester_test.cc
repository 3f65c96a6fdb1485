#include "kestrup/harvester/log/harvester.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrup/harvester/log/metrics.h"
#include "kestrup/harvester/registry.h"
#include "kestrup/input/file/ack_progress.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/snapshot.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::harvester::log {
namespace {

using std::chrono::seconds;
constexpr auto kWait = seconds(5);

// Records the events it receives; refuses them once closed or once `limit` were taken.
class RecordingOutlet final : public channel::Outleter {
 public:
  explicit RecordingOutlet(size_t limit = SIZE_MAX) : limit_(limit) {}
  platform::Status Close() override {
    done_.request_stop();
    return platform::Status::OK();
  }
  std::stop_token Done() const override { return done_.get_token(); }
  bool OnEvent(torva::Event event) override {
    std::lock_guard lock(mu_);
    if (done_.stop_requested() || events_.size() >= limit_) return false;
    events_.push_back(std::move(event));
    cv_.notify_all();
    return true;
  }
  // Waits until at least n events arrived; false after kWait.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return events_.size() >= n; });
  }
  std::vector<torva::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  size_t limit_;
  std::stop_source done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<torva::Event> events_;
};

const input::file::State& StateOf(const torva::Event& e) {
  const input::file::State* s = input::file::StateOf(e.private_data);
  EXPECT_NE(s, nullptr);
  static const input::file::State kNone;
  return s ? *s : kNone;
}

std::string Text(const torva::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  if (!v.ok() || !(*v)->AsString()) return "<absent>";
  return *(*v)->AsString();
}

int64_t Int(const torva::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  if (!v.ok() || !(*v)->AsInt()) return -1;
  return *(*v)->AsInt();
}

int64_t Metric(std::string_view name) {
  auto v =
      std::dynamic_pointer_cast<torva::monitoring::Int>(torva::monitoring::Default()->Get(name));
  return v ? v->Get() : -1;
}

// Fast back-off so that following a file takes milliseconds.
constexpr const char* kFast = "backoff: 5ms\nmax_backoff: 10ms\n";

class HarvesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared counters exist from the first harvester on; create them now so that a test
    // reads the same figures whether it runs alone or after others.
    (void)Metrics();
    states_ = std::make_shared<input::file::States>();
    outlet_ = std::make_shared<RecordingOutlet>();
  }
  void TearDown() override {
    if (h_) h_->Stop();
    Join();
  }

  // Waits for the harvester's task, or its end on the shared pool, to be over.
  void Join() {
    if (runner_.joinable()) runner_.join();
    if (finished_future_.valid()) {
      ASSERT_EQ(finished_future_.wait_for(kWait), std::future_status::ready);
      finished_future_.get();
    }
  }

  void Write(const std::string& bytes, bool append = true) {
    std::ofstream f(path_, append ? std::ios::binary | std::ios::app : std::ios::binary);
    f << bytes;
  }

  // The state the input would start with for path_ at `offset`.
  input::file::State StartState(int64_t offset = 0) {
    auto info = platform::StatPath(path_);
    EXPECT_TRUE(info.ok()) << info.status().message();
    input::file::State s = input::file::NewState(*info, path_, "log", {});
    s.offset = offset;
    return s;
  }

  platform::Result<std::shared_ptr<Harvester>> New(const std::string& yaml,
                                                   input::file::State state) {
    auto cfg = torva::cfg::NewConfigFrom(yaml.empty() ? std::string("{}") : yaml);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    return Harvester::New(
        *cfg, states_,
        [this](const input::file::State& s) {
          std::lock_guard lock(mu_);
          published_.push_back(s);
          return true;
        },
        [this] { return std::static_pointer_cast<channel::Outleter>(outlet_); }, std::move(state));
  }

  // Creates and sets up a harvester for path_, then runs it in a task of its own.
  void Start(const std::string& yaml, int64_t offset = 0) {
    auto h = New(yaml, StartState(offset));
    ASSERT_TRUE(h.ok()) << h.status().message();
    h_ = *h;
    platform::Status st = h_->Setup();
    ASSERT_TRUE(st.ok()) << st.message();
    h_->SetOnTerminate([this] { ended_.set_value(); });
    if (!shared_) {
      runner_ = std::thread([h = h_] { EXPECT_TRUE(h->Run().ok()); });
      return;
    }
    ASSERT_TRUE(h_->RunsShared());
    finished_ = std::promise<void>();
    finished_future_ = finished_.get_future();
    // Called once: a second call would throw on the promise.
    h_->RunShared(h_, [this](platform::Status st) {
      EXPECT_TRUE(st.ok()) << st.message();
      finished_.set_value();
    });
  }

  bool Ended() { return ended_future_.wait_for(kWait) == std::future_status::ready; }

  std::vector<input::file::State> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

  platform::testing::TempDir dir_{"harvester_test"};
  std::string path_ = dir_ / "app.log";
  std::shared_ptr<input::file::States> states_;
  std::shared_ptr<RecordingOutlet> outlet_;
  std::shared_ptr<Harvester> h_;
  bool shared_ = false;  // Start runs the harvester in steps on the shared pool
  std::thread runner_;
  std::promise<void> finished_;
  std::future<void> finished_future_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::mutex mu_;
  std::vector<input::file::State> published_;
};

// The harvester behaves the same in a task of its own and in steps on the shared pool.
class HarvesterRunTest : public HarvesterTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    HarvesterTest::SetUp();
    shared_ = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, HarvesterRunTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SharedPool" : "OwnTask"; });

// Each line becomes an event with its start in log.offset and the state just behind its raw
// bytes; reading stops at the end with close_eof and the final state is finished there.
TEST_F(HarvesterTest, EventsCarryExactOffsets) {
  struct Case {
    const char* name;
    std::string config;
    std::string bytes;
    int64_t start;  // where reading resumes
    std::vector<std::string> messages;
    std::vector<int64_t> starts;  // log.offset of each message; its state offset is the next
  };
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("a\0\n\0b\0c\0\r\0\n\0", 12);
  const Case cases[] = {
      {"line feed", "", "one\ntwo\n", 0, {"one", "two"}, {0, 4, 8}},
      {"carriage return line feed", "", "one\r\ntwo\r\n", 0, {"one", "two"}, {0, 5, 10}},
      {"resumes at the state's offset", "", "one\ntwo\n", 4, {"two"}, {4, 8}},
      {"utf-16 with byte-order mark",
       "encoding: utf-16le-bom\n",
       utf16,
       0,
       {"a", "bc"},
       {2, 6, 14}},
      {"multiline",
       "multiline: {pattern: '^ ', match: after}\n",
       "a\n b\n c\nd\n",
       0,
       {"a\n b\n c", "d"},
       {0, 8, 10}},
      {"cut to max_bytes", "max_bytes: 3\n", "abcdef\ng\n", 0, {"abc", "g"}, {0, 7, 9}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(tc.bytes, false);
    auto h = New(std::string(kFast) + "close_eof: true\n" + tc.config, StartState(tc.start));
    ASSERT_TRUE(h.ok()) << h.status().message();
    auto out = std::make_shared<RecordingOutlet>();
    outlet_ = out;
    ASSERT_TRUE((*h)->Setup().ok());
    ASSERT_TRUE((*h)->Run().ok());
    auto events = out->Events();
    ASSERT_EQ(events.size(), tc.messages.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(Text(events[i], "message"), tc.messages[i]);
      EXPECT_EQ(Int(events[i], "log.offset"), tc.starts[i]);
      EXPECT_EQ(Text(events[i], "log.file.path"), path_);
      EXPECT_EQ(StateOf(events[i]).offset, tc.starts[i + 1]);
      EXPECT_FALSE(StateOf(events[i]).file_state_os.IsZero());
    }
    input::file::State final = (*h)->GetState();
    EXPECT_TRUE(final.finished);
    EXPECT_EQ(final.offset, tc.starts.back());
    ASSERT_FALSE(Published().empty());
    EXPECT_EQ(Published().back().offset, tc.starts.back());
    EXPECT_TRUE(Published().back().finished);
    EXPECT_EQ(states_->FindPrevious(final).offset, tc.starts.back());
  }
}

// Lines far longer than max_bytes (a JSON object, plain text, one without a final terminator
// until it is written) come out cut and flagged, a JSON one through the decoding-error path, and
// the offsets move past them exactly; the lines around them are untouched.
TEST_F(HarvesterTest, LongLinesAreCutFlaggedAndSkippedExactly) {
  const std::string json_line = "{\"big\":\"" + std::string(300000, 'j') + "\"}";
  const std::string text_line(200000, 't');
  const std::string bytes = "{\"n\":1}\n" + json_line + "\n" + text_line + "\r\n" + "{\"n\":2}\n";
  const int64_t second = 8, third = second + static_cast<int64_t>(json_line.size()) + 1,
                fourth = third + static_cast<int64_t>(text_line.size()) + 2,
                end = static_cast<int64_t>(bytes.size());
  Write(bytes, false);
  auto h =
      New(std::string(kFast) + "close_eof: true\nmax_bytes: 1000\njson: {add_error_key: true}\n",
          StartState());
  ASSERT_TRUE(h.ok()) << h.status().message();
  ASSERT_TRUE((*h)->Setup().ok());
  ASSERT_TRUE((*h)->Run().ok());
  auto events = outlet_->Events();
  ASSERT_EQ(events.size(), 4u);
  const std::vector<int64_t> starts = {0, second, third, fourth, end};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(Int(events[i], "log.offset"), starts[i]);
    EXPECT_EQ(StateOf(events[i]).offset, starts[i + 1]);
  }
  EXPECT_EQ(events[0].fields.GetValue("json.n").value()->String(), "1");
  EXPECT_EQ(events[3].fields.GetValue("json.n").value()->String(), "2");
  EXPECT_FALSE(events[0].fields.HasKey("log.flags").value_or(true));
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(events[i], "json.error.message"),
              "Error decoding JSON: line truncated at max_bytes");
    EXPECT_EQ(Text(events[i], "message"), (i == 1 ? json_line : text_line).substr(0, 1000));
    EXPECT_EQ(events[i].fields.GetValue("log.flags").value()->String(), "[\"truncated\"]");
  }
}

// Lines that are filtered out, and empty lines, still send their state so the offset moves past.
TEST_P(HarvesterRunTest, FilteredAndEmptyLinesSendStateOnly) {
  Write("keep 1\nother\n\nkeep 2 but x\nkeep 3\n");
  Start(std::string(kFast) + "close_eof: true\ninclude_lines: ['^keep']\nexclude_lines: ['x$']\n");
  ASSERT_TRUE(Ended());
  auto events = outlet_->Events();
  ASSERT_EQ(events.size(), 5u);
  std::vector<bool> published;
  std::vector<int64_t> offsets;
  for (const auto& e : events) {
    published.push_back(!e.fields.empty());
    offsets.push_back(StateOf(e).offset);
  }
  EXPECT_EQ(published, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(offsets, (std::vector<int64_t>{7, 13, 14, 27, 34}));
  EXPECT_EQ(Text(events[4], "message"), "keep 3");
  EXPECT_EQ(events[1].timestamp, torva::common::Time());
  EXPECT_FALSE(events[1].meta.has_value());
}

TEST_P(HarvesterRunTest, JsonLinesAreMergedWithDocumentId) {
  Write("{\"msg\":\"hi\",\"id\":\"d1\",\"n\":1}\n");
  Start(std::string(kFast) +
        "close_eof: true\njson: {keys_under_root: true, message_key: msg, document_id: id}\n");
  ASSERT_TRUE(Ended());
  auto events = outlet_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Text(events[0], "msg"), "hi");
  EXPECT_EQ(Int(events[0], "n"), 1);
  EXPECT_EQ(Int(events[0], "log.offset"), 0);
  EXPECT_FALSE(events[0].fields.HasKey("json").value_or(true));
  ASSERT_TRUE(events[0].meta.has_value());
  EXPECT_EQ(events[0].GetMetaStringValue("_id").value_or(""), "d1");
}

// Without keys_under_root the object stays under `json`, and still takes the joined text under
// message_key and gives up its document id.
TEST_F(HarvesterTest, JsonObjectTakesTheJoinedTextAndGivesUpItsDocumentId) {
  struct Case {
    const char* name;
    std::string config;
    std::string bytes;
    std::string json;
    std::string id;
  };
  const Case cases[] = {
      {"message_key with multiline",
       "json: {message_key: msg}\nmultiline: {pattern: '^ ', match: after, timeout: 0}\n",
       "{\"msg\":\"a\"}\n{\"msg\":\" b\"}\n{\"msg\":\"c\"}\n", R"({"msg":"a\n b"})", ""},
      {"document_id", "json: {document_id: id}\n", "{\"id\":\"d1\",\"n\":1}\n", R"({"n":1})", "d1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(tc.bytes, false);
    auto h = New(std::string(kFast) + "close_eof: true\n" + tc.config, StartState());
    ASSERT_TRUE(h.ok()) << h.status().message();
    auto out = std::make_shared<RecordingOutlet>();
    outlet_ = out;
    ASSERT_TRUE((*h)->Setup().ok());
    ASSERT_TRUE((*h)->Run().ok());
    auto events = out->Events();
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].fields.GetValue("json").value()->String(), tc.json);
    EXPECT_EQ(events[0].GetMetaStringValue("_id").value_or(""), tc.id);
  }
}

// A line whose terminator has not been written yet waits until it is complete.
TEST_P(HarvesterRunTest, IncompleteLineWaitsForItsTerminator) {
  Write("one\npart");
  Start(kFast);
  ASSERT_TRUE(outlet_->WaitFor(1));
  Write("ial\n");
  ASSERT_TRUE(outlet_->WaitFor(2));
  auto events = outlet_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Text(events[1], "message"), "partial");
  EXPECT_EQ(Int(events[1], "log.offset"), 4);
  EXPECT_EQ(StateOf(events[1]).offset, 12);
  EXPECT_EQ(states_->FindPrevious(StateOf(events[1])).offset, 12);
  h_->Stop();
  EXPECT_TRUE(Ended());
  EXPECT_EQ(h_->GetState().offset, 12);
  EXPECT_TRUE(h_->GetState().finished);
}

// Each close condition ends Run on its own; the final state keeps the offset of the last line
// sent, or 0 after truncation.
TEST_P(HarvesterRunTest, CloseConditions) {
  struct Case {
    const char* name;
    std::string config;
    std::function<void(const std::string& path)> after_first_line;
    int64_t final_offset;
  };
  const Case cases[] = {
      {"close_inactive", "close_inactive: 50ms\n", nullptr, 4},
      {"close_timeout", "close_timeout: 50ms\n", nullptr, 4},
      {"close_removed", "", [](const std::string& p) { ::unlink(p.c_str()); }, 4},
      {"close_renamed", "close_renamed: true\n",
       [](const std::string& p) { std::filesystem::rename(p, p + ".1"); }, 4},
      {"truncated", "",
       [](const std::string& p) {
         std::filesystem::resize_file(p, 0);
         std::ofstream(p, std::ios::binary | std::ios::app) << "x\n";
       },
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ended_ = std::promise<void>();
    ended_future_ = ended_.get_future();
    outlet_ = std::make_shared<RecordingOutlet>();
    Write("one\n", false);
    int64_t truncated_before = Metric("kestrup.input.log.files.truncated");
    Start(kFast + tc.config);
    ASSERT_TRUE(outlet_->WaitFor(1));
    if (tc.after_first_line) tc.after_first_line(path_);
    ASSERT_TRUE(Ended());
    Join();
    EXPECT_EQ(outlet_->Events().size(), 1u);
    EXPECT_EQ(h_->GetState().offset, tc.final_offset);
    EXPECT_TRUE(h_->GetState().finished);
    EXPECT_EQ(Published().back().offset, tc.final_offset);
    EXPECT_EQ(Metric("kestrup.input.log.files.truncated") - truncated_before,
              tc.final_offset == 0 ? 1 : 0);
    std::filesystem::remove(path_ + ".1");
  }
}

// Without close_renamed and close_removed the harvester keeps reading the moved or deleted file.
TEST_P(HarvesterRunTest, KeepsReadingRenamedOrDeletedFileByDefault) {
  Write("one\n");
  Start(std::string(kFast) + "close_removed: false\n");
  ASSERT_TRUE(outlet_->WaitFor(1));
  std::filesystem::rename(path_, path_ + ".1");
  std::ofstream writer(path_ + ".1", std::ios::binary | std::ios::app);
  writer << "two\n" << std::flush;
  ASSERT_TRUE(outlet_->WaitFor(2));
  ::unlink((path_ + ".1").c_str());
  writer << "three\n" << std::flush;
  ASSERT_TRUE(outlet_->WaitFor(3));
  auto events = outlet_->Events();
  EXPECT_EQ(Text(events[1], "message"), "two");
  EXPECT_EQ(Text(events[2], "message"), "three");
  EXPECT_EQ(StateOf(events[2]).offset, 14);
}

TEST_P(HarvesterRunTest, StopEndsRunWhileBackingOff) {
  Write("one\n");
  Start("backoff: 1h\nmax_backoff: 1h\n");
  ASSERT_TRUE(outlet_->WaitFor(1));
  auto stopped = std::async(std::launch::async, [this] { h_->Stop(); });
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  // Stop returns only after Run has finished.
  EXPECT_EQ(ended_future_.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(h_->GetState().offset, 4);
}

// A closed outlet ends the harvester; the refused line does not count in the state.
TEST_P(HarvesterRunTest, ClosedOutletEndsRun) {
  outlet_ = std::make_shared<RecordingOutlet>(1);
  Write("one\ntwo\nthree\n");
  Start(kFast);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(outlet_->Events().size(), 1u);
  EXPECT_EQ(h_->GetState().offset, 4);
  EXPECT_EQ(Published().back().offset, 4);
}

// A container log line split by the runtime is joined even when its continuation is written only
// after the harvester reached the end of the file: such harvesters wait for it in a task of their
// own instead of handing the half they have to the event.
TEST_F(HarvesterTest, ContainerLinesJoinAcrossAPauseInWriting) {
  Write(R"({"log":"first ","stream":"stdout","time":"2024-05-01T10:00:00Z"})"
        "\n");
  Start(std::string(kFast) + "type: container\ndocker-json: {partial: true}\n");
  EXPECT_FALSE(h_->RunsShared());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Write(R"({"log":"second\n","stream":"stdout","time":"2024-05-01T10:00:01Z"})"
        "\n");
  ASSERT_TRUE(outlet_->WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto events = outlet_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Text(events[0], "message"), "first second");
  EXPECT_EQ(Text(events[0], "stream"), "stdout");
}

TEST_F(HarvesterTest, SetupAndConfigErrors) {
  Write("one\n");
  std::filesystem::create_directory(dir_ / "sub");

  auto h = New("encoding: nope\n", StartState());
  EXPECT_EQ(h.status().message(), "unknown encoding('nope')");
  EXPECT_FALSE(New("backoff: 0\n", StartState()).ok());
  EXPECT_FALSE(New("backoff_factor: 0\n", StartState()).ok());
  EXPECT_FALSE(New("max_bytes: 0\n", StartState()).ok());

  int64_t open_before = Metric("kestrup.harvester.open_files");
  struct Case {
    const char* name;
    std::string config;
    std::function<input::file::State()> state;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"directory", "",
       [&] {
         auto info = platform::StatPath(dir_ / "sub");
         return input::file::NewState(*info, dir_ / "sub", "log", {});
       },
       "Harvester setup failed. Unexpected file opening error: Tried to open non regular file: "
       "\"drwx"},
      {"replaced since the scan", "",
       [&] {
         input::file::State s = StartState();
         // The old file stays on disk, so the new one cannot get its identity back.
         std::filesystem::rename(path_, path_ + ".old");
         Write("new file\n");
         return s;
       },
       "Harvester setup failed. Unexpected file opening error: file info is not identical with "
       "opened file. Aborting harvesting and retrying file later again"},
      {"missing", "",
       [&] {
         input::file::State s = StartState();
         s.source = dir_ / "missing.log";
         return s;
       },
       "Harvester setup failed. Unexpected file opening error: Failed opening " + dir_.path() +
           "/missing.log: "},
      {"other input type", "type: tcp\n", [&] { return StartState(); },
       "Harvester setup failed. Unexpected file opening error: Invalid harvester type: tcp"},
      {"file too short for a byte-order mark", "encoding: utf-16-bom\n",
       [&] {
         Write("x", false);
         return StartState();
       },
       "Harvester setup failed. Unexpected file opening error: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto hv = New(tc.config, tc.state());
    ASSERT_TRUE(hv.ok()) << hv.status().message();
    platform::Status st = (*hv)->Setup();
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message().substr(0, tc.want_prefix.size()), tc.want_prefix) << st.message();
    EXPECT_EQ(Metric("kestrup.harvester.open_files"), open_before);
    // Run after a failed setup ends at once, reports the state finished but publishes nothing.
    EXPECT_TRUE((*hv)->Run().ok());
    EXPECT_TRUE((*hv)->GetState().finished);
  }
  EXPECT_TRUE(Published().empty());
}

TEST_F(HarvesterTest, NewAppliesCleanInactiveAsTTL) {
  Write("one\n");
  auto h = New("clean_inactive: 2h\n", StartState());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->GetState().ttl, std::chrono::hours(2));
  auto plain = New("", StartState());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->GetState().ttl, input::file::kTTLNever);
}

TEST_P(HarvesterRunTest, MetricsFollowTheLifecycle) {
  const char* names[] = {"kestrup.harvester.started", "kestrup.harvester.closed",
                         "kestrup.harvester.running", "kestrup.harvester.open_files"};
  Write("one\n");
  (void)Metrics();
  std::vector<int64_t> before;
  for (const char* n : names) before.push_back(Metric(n));
  auto delta = [&](int i) { return Metric(names[i]) - before[i]; };

  Start(kFast);
  ASSERT_TRUE(outlet_->WaitFor(1));
  EXPECT_EQ(delta(0), 1);
  EXPECT_EQ(delta(1), 0);
  EXPECT_EQ(delta(2), 1);
  EXPECT_EQ(delta(3), 1);
  std::string files = "kestrup.harvester.files." + torva::UUIDString(h_->ID());
  auto name = std::dynamic_pointer_cast<torva::monitoring::String>(
      torva::monitoring::Default()->Get(files + ".name"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->Get(), path_);
  auto read_offset = std::dynamic_pointer_cast<torva::monitoring::Int>(
      torva::monitoring::Default()->Get(files + ".read_offset"));
  ASSERT_NE(read_offset, nullptr);
  // The progress figures follow the send, so the event may be seen a moment before them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (read_offset->Get() != 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(read_offset->Get(), 4);

  h_->Stop();
  EXPECT_EQ(delta(0), 1);
  EXPECT_EQ(delta(1), 1);
  EXPECT_EQ(delta(2), 0);
  EXPECT_EQ(delta(3), 0);
  EXPECT_EQ(torva::monitoring::Default()->Get(files), nullptr);
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many followed files that have nothing new cost no thread each: their harvesters wait on the
// shared pool, still pick up what is appended, and stop promptly.
TEST_F(HarvesterTest, ParkedHarvestersHoldNoThread) {
  constexpr int kFiles = 64;
  const int before = ThreadCount();
  kestrup::harvester::Registry registry;
  std::vector<std::shared_ptr<Harvester>> hs;
  for (int i = 0; i < kFiles; ++i) {
    path_ = dir_ / "f" + std::to_string(i) + ".log";
    Write("first\n", false);
    auto h = New("backoff: 20ms\nmax_backoff: 50ms\n", StartState());
    ASSERT_TRUE(h.ok()) << h.status().message();
    ASSERT_TRUE((*h)->Setup().ok());
    ASSERT_TRUE((*h)->RunsShared());
    ASSERT_TRUE(registry.Start(*h).ok());
    hs.push_back(*h);
  }
  ASSERT_TRUE(outlet_->WaitFor(kFiles));
  EXPECT_LT(ThreadCount() - before, kFiles / 4);
  EXPECT_EQ(registry.Len(), kFiles);

  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(dir_ / "f" + std::to_string(i) + ".log", std::ios::app) << "second\n";
  }
  ASSERT_TRUE(outlet_->WaitFor(2 * kFiles));
  EXPECT_LT(ThreadCount() - before, kFiles / 4);

  auto stopped = std::async(std::launch::async, [&] { registry.Stop(); });
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(registry.Len(), 0);
  for (const auto& h : hs) {
    EXPECT_TRUE(h->GetState().finished);
    EXPECT_EQ(h->GetState().offset, 13);
  }
  EXPECT_EQ(outlet_->Events().size(), 2u * kFiles);
}

// Writes `bytes` over the start of the file in place: the same file (the writer's handle), other
// content, never shorter than before, as a file truncated and written past the offset between
// two reads looks.
void Overwrite(const std::string& path, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(0);
  f << bytes;
}

std::string Numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + " line " + std::to_string(i) + "\n";
  return out;
}

// A file that was truncated and written again past the read offset while the harvester waited
// at its end is not taken as grown: reading ends as for a truncation, at offset 0.
TEST_P(HarvesterRunTest, RewrittenPastTheOffsetWhileFollowingIsATruncation) {
  const std::string before = Numbered("old", 0, 50);
  Write(before, false);
  const int64_t truncated_before = Metric("kestrup.input.log.files.truncated");
  Start(kFast);
  ASSERT_TRUE(outlet_->WaitFor(50));
  Overwrite(path_, Numbered("new", 0, 120));
  ASSERT_TRUE(Ended());
  Join();
  EXPECT_EQ(outlet_->Events().size(), 50u);  // nothing of the new content was taken as grown
  EXPECT_EQ(h_->GetState().offset, 0);
  EXPECT_TRUE(h_->GetState().content.empty());
  EXPECT_EQ(Published().back().offset, 0);
  EXPECT_EQ(Metric("kestrup.input.log.files.truncated") - truncated_before, 1);
}

// States carry marks of the bytes before their offset; a harvester that resumes at a stored
// offset compares them with the file and reads from the start when they differ.
TEST_F(HarvesterTest, ResumingComparesTheContentBeforeTheOffset) {
  const std::string first = Numbered("first", 0, 100);  // longer than the head fingerprint
  struct Case {
    const char* name;
    std::function<void()> change;  // applied to the fully read file
    int64_t want_start;            // log.offset of the first event after resuming
    int reused, truncated;         // counter increments
  };
  const Case cases[] = {
      {"appended", [&] { Write("more\n"); }, static_cast<int64_t>(first.size()), 0, 0},
      {"another file with the same identity", [&] { Overwrite(path_, Numbered("other", 0, 150)); },
       0, 1, 0},
      {"same head, rewritten before the offset",
       [&] {
         std::string same_head = first.substr(0, 1100) + Numbered("again", 0, 100);
         Overwrite(path_, same_head);
       },
       0, 0, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(first, false);
    outlet_ = std::make_shared<RecordingOutlet>();  // a harvester's end closes its outlet
    auto h = New(std::string(kFast) + "close_eof: true\n", StartState());
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE((*h)->Setup().ok());
    ASSERT_TRUE((*h)->Run().ok());
    const input::file::State stored = Published().back();
    ASSERT_EQ(stored.offset, static_cast<int64_t>(first.size()));
    EXPECT_EQ(stored.content.head_len, input::file::kHeadBytes);
    EXPECT_EQ(stored.content.tail_end, stored.offset);  // exact at the end of reading
    EXPECT_EQ(stored.content.tail_len, input::file::kTailBytes);

    tc.change();
    const int64_t reused = Metric("kestrup.input.log.files.reused");
    const int64_t truncated = Metric("kestrup.input.log.files.truncated");
    input::file::State resume = StartState(stored.offset);
    resume.content = stored.content;
    outlet_ = std::make_shared<RecordingOutlet>();
    auto again = New(std::string(kFast) + "close_eof: true\n", resume);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE((*again)->Setup().ok());
    ASSERT_TRUE((*again)->Run().ok());
    auto events = outlet_->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Int(events[0], "log.offset"), tc.want_start);
    EXPECT_EQ(Metric("kestrup.input.log.files.reused") - reused, tc.reused);
    EXPECT_EQ(Metric("kestrup.input.log.files.truncated") - truncated, tc.truncated);
  }
}

int64_t FlatInt(const std::string& name) {
  auto snap = torva::monitoring::CollectFlatSnapshot(*torva::monitoring::Default(),
                                                     torva::monitoring::Mode::kFull);
  auto it = snap.ints.find(name);
  return it == snap.ints.end() ? -1 : it->second;
}

double FlatFloat(const std::string& name) {
  auto snap = torva::monitoring::CollectFlatSnapshot(*torva::monitoring::Default(),
                                                     torva::monitoring::Mode::kFull);
  auto it = snap.floats.find(name);
  return it == snap.floats.end() ? -1 : it->second;
}

// The lag of a harvested file: what it read and the output has not acknowledged yet, per file
// and in the totals; acknowledging the states it sent brings both back to zero.
TEST_P(HarvesterRunTest, LagFollowsTheAcknowledgements) {
  const std::string lines = Numbered("lag", 0, 10);
  Write(lines, false);
  Start(kFast);
  ASSERT_TRUE(outlet_->WaitFor(10));
  const std::string files = "kestrup.harvester.files." + torva::UUIDString(h_->ID());
  const int64_t size = static_cast<int64_t>(lines.size());
  // The progress follows the send.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (FlatInt(files + ".lag_bytes") != size && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(FlatInt(files + ".acked_offset"), 0);
  EXPECT_EQ(FlatInt(files + ".lag_bytes"), size);
  EXPECT_GE(FlatInt("kestrup.input.log.lag_bytes"), size);
  EXPECT_GT(FlatFloat(files + ".oldest_unacked_age_seconds"), 0);
  EXPECT_GT(FlatFloat("kestrup.input.log.oldest_unacked_age_seconds"), 0);

  auto events = outlet_->Events();
  const uint64_t id = StateOf(events[0]).progress_id;
  ASSERT_NE(id, 0u);
  std::vector<std::pair<uint64_t, int64_t>> acks = {{id, StateOf(events[4]).offset}};
  input::file::AckProgressTable::Shared().Acked(acks);
  EXPECT_EQ(FlatInt(files + ".acked_offset"), StateOf(events[4]).offset);
  EXPECT_EQ(FlatInt(files + ".lag_bytes"), size - StateOf(events[4]).offset);

  acks = {{id, StateOf(events[9]).offset}};
  input::file::AckProgressTable::Shared().Acked(acks);
  EXPECT_EQ(FlatInt(files + ".lag_bytes"), 0);
  EXPECT_EQ(FlatFloat(files + ".oldest_unacked_age_seconds"), 0);
}

}  // namespace
}  // namespace kestrup::harvester::log
