/*
 * Drives a Kestrup collector from start to stop against a fake pipeline, test input types and a
 * registry in a temporary directory. Inputs publish through FakePipeline, which keeps each event's
 * private value until a test hands a range of them back to the installed handler. That
 * acknowledgement is what moves offsets into the registry file, which the tests then read back.
 * Tests that need a live collector call Run on a second thread and wait, with a time limit, for
 * published events, running tags or log records before they act.
 */
#include "kestrup/torvaer/kestrup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "kestrup/input/file/state.h"
#include "kestrup/registrar/registry_json.h"
#include "libtorva/logp/observer.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::torvaer {
namespace {

namespace publisher = torva::publisher;

// A pipeline double: keeps published events' private values; the test acknowledges them through
// the installed pipeline-wide handler.
class FakePipeline : public publisher::Pipeline {
 public:
  // Keeps the handler under the lock because Run installs it on the collector's thread while Ack
  // reads it on the test's thread.
  platform::Status SetACKHandler(publisher::PipelineACKHandler handler) override {
    std::lock_guard lock(mu);
    this->handler = std::move(handler);
    return {};
  }
  platform::Result<std::unique_ptr<publisher::Client>> Connect() override {
    return ConnectWith({});
  }
  platform::Result<std::unique_ptr<publisher::Client>> ConnectWith(
      publisher::ClientConfig config) override {
    // Records the requested mode so a test can check it. The client gets a raw pointer back to
    // this pipeline, so the pipeline has to outlive its clients; the fixture holds a reference to
    // it for the whole test.
    std::lock_guard lock(mu);
    modes.push_back(config.publish_mode);
    return std::unique_ptr<publisher::Client>(std::make_unique<Client>(this));
  }
  // Counts events since the pipeline was created, not since the last call, so a test that expects
  // more has to pass the new total. Gives false after ten seconds.
  bool WaitPublished(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return published.size() >= n; });
  }
  // Acknowledges published events [from, to) in order.
  void Ack(size_t from, size_t to) {
    // The range isn't checked, so a test waits until at least `to` events are published before it
    // calls this. Values are copied, so `published` keeps its indexes for later calls.
    std::vector<torva::Private> privates;
    publisher::PipelineACKHandler h;
    {
      std::lock_guard lock(mu);
      privates.assign(published.begin() + from, published.begin() + to);
      h = handler;
    }
    // Called after the lock is released, so a handler that leads to another publish can take `mu`
    // without a deadlock.
    h.ack_events(std::move(privates));
  }

  std::mutex mu;
  std::condition_variable cv;
  publisher::PipelineACKHandler handler;
  std::vector<torva::Private> published;
  std::vector<publisher::PublishMode> modes;

 private:
  // Adds to the list shared by all clients of the pipeline, so events of several inputs end up in
  // one sequence, in the order they took the lock.
  class Client : public publisher::Client {
   public:
    explicit Client(FakePipeline* p) : p_(p) {}
    platform::Status Close() override { return {}; }
    void Publish(torva::Event e) override {
      std::lock_guard lock(p_->mu);
      p_->published.push_back(std::move(e.private_data));
      p_->cv.notify_all();
    }
    void PublishAll(std::vector<torva::Event> events) override {
      // Takes the lock once per event; events of another client can land between those of one
      // batch.
      for (auto& e : events) Publish(std::move(e));
    }

   private:
    FakePipeline* p_;
  };
};

// An input that publishes five events carrying growing offsets of one file, and one event
// without a state, on its first run.
class OffsetsInput : public input::Input {
 public:
  explicit OffsetsInput(std::shared_ptr<channel::Outleter> out) : out_(std::move(out)) {}
  void Run() override {
    // The old value of the counter is tested: 0 on the first call lets it through, and later calls
    // return without publishing again.
    if (ran_++) return;
    for (int i = 1; i <= 5; ++i) {
      // Source and file identity are the same in all five states; only the offset grows. That is
      // why the registry is expected to hold one entry, not five.
      input::file::State s;
      s.source = "/var/log/app.log";
      s.file_state_os = {0, 42, 1};
      // Gives 10, 20, 30, 40 and 50, so the event at index n of the pipeline's list carries offset
      // 10 * (n + 1).
      s.offset = 10 * i;
      s.ttl = input::file::kTTLNever;
      s.type = "log";
      torva::Event e;
      e.private_data = s;
      out_->OnEvent(std::move(e));
    }
    // The sixth event carries no state. It still counts in WaitPublished and has to pass through
    // the acknowledgement handler without touching the registry.
    out_->OnEvent(torva::Event{});
  }
  void Stop() override { (void)out_->Close(); }
  void Wait() override { (void)out_->Close(); }

 private:
  std::shared_ptr<channel::Outleter> out_;
  int ran_ = 0;
};

// The `tag`s of the "tagged" inputs that run: added on an input's first run, removed on its stop.
struct Tags {
  std::mutex mu;
  std::condition_variable cv;
  // A multiset, so two running inputs with the same tag show up as two entries and a test notices
  // an input that was started twice.
  std::multiset<std::string> live;
  void Change(const std::string& tag, bool add) {
    std::lock_guard lock(mu);
    if (add) {
      live.insert(tag);
    } else if (auto it = live.find(tag); it != live.end()) {
      // Erasing by iterator removes one entry; erasing by value would drop every input with that
      // tag. A tag that is not there is ignored, which lets an input report its stop more than
      // once.
      live.erase(it);
    }
    cv.notify_all();
  }
  // Asks for exactly this set: one tag too many keeps it waiting just like a missing one, until it
  // gives up after ten seconds.
  bool WaitLive(std::multiset<std::string> want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return live == want; });
  }
};
Tags& RunningTags() {
  // Never destroyed, so an input that stops late can still report here. The set is shared by all
  // tests of the binary, so a test has to leave it empty for the next one.
  static Tags& tags = *new Tags();
  return tags;
}

// An input that publishes one event on its first run and reports its tag while it runs.
class TaggedInput : public input::Input {
 public:
  TaggedInput(std::string tag, std::shared_ptr<channel::Outleter> out)
      : tag_(std::move(tag)), out_(std::move(out)) {}
  void Run() override {
    if (ran_++) return;
    // The tag is reported before the event is published, so a live tag doesn't yet mean that the
    // event has arrived; tests wait for that separately.
    RunningTags().Change(tag_, true);
    out_->OnEvent(torva::Event{});
  }
  void Stop() override {
    // An input stopped before its first run never added a tag and has none to remove. Wait also
    // comes through here, so the removal can be asked for twice.
    if (ran_ > 0) RunningTags().Change(tag_, false);
    (void)out_->Close();
  }
  void Wait() override { Stop(); }

 private:
  std::string tag_;
  std::shared_ptr<channel::Outleter> out_;
  int ran_ = 0;
};

input::TypeRegistry& Types() {
  // The lambda runs once, on the first call, so each type name is registered a single time however
  // many tests ask for the registry.
  static input::TypeRegistry& types = *[] {
    auto* tp = new input::TypeRegistry();  // lives for the whole test binary
    input::TypeRegistry& t = *tp;
    platform::Status st = t.Register(
        "offsets",
        [](const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
           const input::Context&) -> platform::Result<std::unique_ptr<input::Input>> {
          SKARVEL_ASSIGN_OR_RETURN(auto out, connector->Connect(settings));
          return std::unique_ptr<input::Input>(std::make_unique<OffsetsInput>(out));
        });
    (void)st;
    (void)t.Register(
        "tagged",
        [](const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
           const input::Context&) -> platform::Result<std::unique_ptr<input::Input>> {
          SKARVEL_ASSIGN_OR_RETURN(auto out, connector->Connect(settings));
          // The tag is required: without it the macro returns the error and no input is created.
          SKARVEL_ASSIGN_OR_RETURN(std::string tag, settings.String("tag"));
          return std::unique_ptr<input::Input>(std::make_unique<TaggedInput>(tag, out));
        });
    (void)t.Register("stdin",
                     [](auto&, auto, auto&) -> platform::Result<std::unique_ptr<input::Input>> {
                       // The configuration test expects the exclusive-mode error for stdin, so
                       // this creator has nothing to build.
                       return platform::Status::Error("unused");
                     });
    return tp;
  }();
  return types;
}

torva::cfg::Config Yaml(const std::string& text) {
  auto c = torva::cfg::NewConfigFrom(text);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return *c;
}

// A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class KestrupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.pipeline = pipeline_;
    // A reload registry per test keeps the lists of one collector away from those of another; a
    // null pointer would select the process-wide one.
    agent_.reload_registry = &reload_registry_;
  }
  // The slash binds tighter than the plus, so the path is joined first and the text is built
  // around it. The closing newline lets a test append further settings.
  std::string Registry() { return "registry.path: " + dir_ / "registry" + "\n"; }
  // Reads the registry as it is on disk at this moment, so a test first waits for a write or for
  // Run to return. Undecodable content fails the test and gives an empty list.
  std::vector<input::file::State> Stored() {
    auto s = registrar::DecodeStates(ReadFile(dir_ / "registry/kestrup/data.json"));
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : std::vector<input::file::State>{};
  }

  platform::testing::TempDir dir_{"kestrup_test"};
  // Replaces the file at once, so the reloader never reads half of it.
  void WriteInputs(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "inputs.d");
    std::string tmp = dir_ / "inputs.d/." + name;
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the rename puts it under its final name.
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, dir_ / "inputs.d/" + name);
  }
  // The short period keeps the tests quick, since a changed file is noticed only when the
  // directory is scanned again.
  std::string ReloadInputs(bool enabled) {
    return "config.inputs: {path: '" + dir_.path() +
           "/inputs.d/*.yml', reload: {enabled: " + (enabled ? "true" : "false") +
           ", period: 10ms}}\n";
  }

  // Declared before `agent_`, which points to it, and therefore destroyed after it.
  torva::cfgfile::ReloadRegistry reload_registry_;
  std::shared_ptr<FakePipeline> pipeline_ = std::make_shared<FakePipeline>();
  Agent agent_;
};

// A disabled input counts as no input at all, so the first two cases share one message. The stdin
// case lists its types as \"offsets, stdin\" although stdin is configured first.
TEST_F(KestrupTest, ConfigurationChecks) {
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"{}",
       "no modules or inputs enabled and configuration reloading disabled. What files do you want "
       "me to watch?"},
      {"inputs: [{type: offsets, enabled: false}]",
       "no modules or inputs enabled and configuration reloading disabled. What files do you want "
       "me to watch?"},
      {"{registry_file: x, inputs: [{type: offsets}]}",
       "setting 'kestrup.registry_file' has been removed"},
      {"inputs: [{type: stdin}, {type: offsets}]",
       "stdin requires to be run in exclusive mode, configured inputs: offsets, stdin"},
      {"inputs: [{type: offsets}]\nshutdown_timeout: nonsense", "Error reading config file: "},
  };
  for (const Case& c : cases) {
    auto k = Kestrup::New(agent_, Yaml(c.yaml), Types());
    ASSERT_FALSE(k.ok()) << c.yaml;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the detail that follows, such as a parser's message, may vary.
    EXPECT_EQ(k.status().message().rfind(c.error, 0), 0u) << k.status().message();
  }
  // Input files to reload count as something to watch, even with no input configured yet.
  EXPECT_TRUE(Kestrup::New(agent_, Yaml("config.inputs.path: inputs.d/*.yml"), Types()).ok());
  EXPECT_EQ(Kestrup::New(agent_, Yaml("config.modules.path: modules.d/*.yml"), Types())
                .status()
                .message()
                .rfind("kestrup.config.modules: not supported", 0),
            0u);
  agent_.once = true;
  // Modules are enabled here as well, yet the message about -once is the one expected.
  EXPECT_EQ(Kestrup::New(agent_, Yaml("config: {inputs.path: a, modules.enabled: true}"), Types())
                .status()
                .message(),
            "input configs and -once cannot be used together");
  agent_.once = false;
  agent_.in_setup_cmd = true;
  // The same empty section that was refused in the first case is accepted for the setup command.
  EXPECT_TRUE(Kestrup::New(agent_, Yaml("{}"), Types()).ok());
}

// Input files change while the collector runs: inputs start, restart and stop without a restart
// of the collector, and the collector's stop ends the ones it still runs.
TEST_F(KestrupTest, ReloadsInputFilesWhileRunning) {
  WriteInputs("a.yml", "[{type: tagged, tag: a}]");
  auto k = Kestrup::New(agent_, Yaml(Registry() + ReloadInputs(true)), Types());
  ASSERT_TRUE(k.ok()) << k.status().message();
  // Starts as an error, so the check at the end passes only if Run really returned and stored its
  // own status.
  platform::Status run_status = platform::Status::Error("not returned");
  std::jthread runner([&] { run_status = (*k)->Run(); });

  ASSERT_TRUE(RunningTags().WaitLive({"a"}));
  EXPECT_TRUE(pipeline_->WaitPublished(1));  // the reloaded input publishes into the pipeline
  WriteInputs("b.yml", "[{type: tagged, tag: b}]");
  ASSERT_TRUE(RunningTags().WaitLive({"a", "b"}));
  // Only the input of the changed file is replaced: a2 takes the place of a while b keeps running.
  WriteInputs("a.yml", "[{type: tagged, tag: a2}]");
  ASSERT_TRUE(RunningTags().WaitLive({"a2", "b"}));
  // The list is never closed, so the file doesn't parse. Its running input is expected to stop,
  // and the other file's input to go on.
  WriteInputs("b.yml", "[{type: tagged, tag: b}, {type: nosuchtype}");  // broken
  ASSERT_TRUE(RunningTags().WaitLive({"a2"}));
  std::filesystem::remove(dir_ / "inputs.d/a.yml");
  ASSERT_TRUE(RunningTags().WaitLive({}));

  // The list registered for run-time reloads starts inputs through the same factory.
  auto registered = reload_registry_.GetList("kestrup.inputs");
  ASSERT_NE(registered, nullptr);
  ASSERT_NE(reload_registry_.GetList("kestrup.modules"), nullptr);
  // Reaches the list the way central management would, without any input file.
  EXPECT_TRUE(registered->Reload({{Yaml("{type: tagged, tag: central}"), nullptr}}).ok());
  ASSERT_TRUE(RunningTags().WaitLive({"central"}));
  WriteInputs("a.yml", "[{type: tagged, tag: last}]");
  // The registered list and the input files are separate sets: a new file adds \"last\" and leaves
  // \"central\" running.
  ASSERT_TRUE(RunningTags().WaitLive({"central", "last"}));

  (*k)->Stop();
  // Only after the join may `run_status` be read, because the runner thread writes it without a
  // lock.
  runner.join();
  EXPECT_TRUE(run_status.ok()) << run_status.message();
  EXPECT_TRUE(RunningTags().WaitLive({}));
  // Once the collector has returned, the registered list creates nothing more.
  EXPECT_EQ(registered->Reload({{Yaml("{type: tagged, tag: late}"), nullptr}}).message(),
            "1 error: Error creating runner from config: collector stopped");
}

TEST_F(KestrupTest, InputFilesWithoutReloadingAreCheckedAndStartedAtOnce) {
  WriteInputs("a.yml", "[{type: tagged, tag: once}]");
  WriteInputs("b.yml", "[{type: nosuchtype}]");
  auto k = Kestrup::New(agent_, Yaml(Registry() + ReloadInputs(false)), Types());
  ASSERT_TRUE(k.ok()) << k.status().message();
  // Runs on the test's own thread, since a failed start has to return without Stop. One unknown
  // type among the files is enough to fail it.
  platform::Status st = (*k)->Run();
  EXPECT_EQ(st.message(),
            "Failed to start crawler: creating input reloader failed: Error creating input. No "
            "such input type exist: 'nosuchtype'")
      << st.message();

  std::filesystem::remove(dir_ / "inputs.d/b.yml");
  torva::cfgfile::ReloadRegistry fresh;
  agent_.reload_registry = &fresh;
  k = Kestrup::New(agent_, Yaml(Registry() + ReloadInputs(false)), Types());
  ASSERT_TRUE(k.ok());
  std::jthread runner([&] { st = (*k)->Run(); });
  // Wants exactly one \"once\"; an input left over from the failed run would make it two and the
  // wait would fail.
  ASSERT_TRUE(RunningTags().WaitLive({"once"}));
  (*k)->Stop();
  runner.join();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(RunningTags().WaitLive({}));
}

TEST_F(KestrupTest, IdenticalInputsAreRefused) {
  // Both entries have the same settings and so the same ID. New accepts them; the duplicate is
  // found when Run starts the inputs.
  auto k = Kestrup::New(agent_, Yaml(Registry() + "inputs: [{type: offsets}, {type: offsets}]"),
                        Types());
  ASSERT_TRUE(k.ok()) << k.status().message();
  platform::Status st = (*k)->Run();
  EXPECT_EQ(st.message().rfind("Failed to start crawler: starting input failed: input with same "
                               "ID already exists: ",
                               0),
            0u)
      << st.message();
}

TEST_F(KestrupTest, RegistryAdvancesOnlyOverAcknowledgedEvents) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"registrar"});
  auto k = Kestrup::New(agent_, Yaml(Registry() + "inputs: [{type: offsets}]"), Types());
  ASSERT_TRUE(k.ok()) << k.status().message();
  platform::Status run_status;
  std::jthread runner([&] { run_status = (*k)->Run(); });

  // Five events with states and the one without.
  ASSERT_TRUE(pipeline_->WaitPublished(6));
  EXPECT_EQ(pipeline_->modes.at(0), publisher::PublishMode::ModeGuaranteed);
  // Each step observes the log records written after it began.
  auto written = [](const std::shared_ptr<torva::logp::Observer>& obs) {
    return obs->WaitFor(
        [](const torva::logp::ObservedEntry& e) {
          // The count is the number of entries in the file, not of acknowledged events, so it
          // stays 1 after three offsets of the same file.
          return e.message == "Registry file updated. 1 states written.";
        },
        std::chrono::seconds(10));
  };

  // Replaced before the acknowledgement: an observer set up later could miss the record, and the
  // old one could match an earlier write.
  logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"registrar"});
  pipeline_->Ack(0, 3);  // offsets 10, 20, 30
  ASSERT_TRUE(written(logs));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // Three states for one file arrive together and the last one stands.
  EXPECT_EQ(stored[0].offset, 30);
  EXPECT_EQ(stored[0].source, "/var/log/app.log");

  logs = torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"registrar"});
  pipeline_->Ack(3, 4);  // offset 40
  ASSERT_TRUE(written(logs));
  EXPECT_EQ(Stored()[0].offset, 40);

  (*k)->Stop();
  runner.join();
  EXPECT_TRUE(run_status.ok()) << run_status.message();
  // The final write holds what was acknowledged, never the unacknowledged offset 50.
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0].offset, 40);
}

TEST_F(KestrupTest, RunOnceEndsWhenAllEventsAreAcknowledgedAndWritten) {
  // Has to be set before New, because the collector keeps its own copy of the agent.
  agent_.once = true;
  auto k = Kestrup::New(agent_, Yaml(Registry() + "inputs: [{type: offsets}]"), Types());
  ASSERT_TRUE(k.ok());
  platform::Status run_status = platform::Status::Error("not returned");
  // Declared before the runner, so that the thread is joined before the lock, the condition and
  // the flag it uses are destroyed.
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::jthread runner([&] {
    platform::Status st = (*k)->Run();
    // The result is handed over under a lock with a flag, which lets the test limit its wait; a
    // plain join would block for as long as Run does.
    std::lock_guard lock(mu);
    run_status = st;
    returned = true;
    cv.notify_all();
  });
  ASSERT_TRUE(pipeline_->WaitPublished(6));
  pipeline_->Ack(0, 6);  // five states and one stateless event
  {
    std::unique_lock lock(mu);
    // Stop is never called here: the acknowledgements alone have to bring Run to its end.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned; }));
  }
  EXPECT_TRUE(run_status.ok()) << run_status.message();
  EXPECT_EQ(Stored().at(0).offset, 50);
}

}  // namespace
}  // namespace kestrup::torvaer
