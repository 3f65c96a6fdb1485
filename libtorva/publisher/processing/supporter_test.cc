/*
 * Runs events through chains built from YAML text and a ProcessingConfig, and compares the
 * resulting fields with JSON text. Support parses the YAML and calls the factory, Chain adds the
 * Create call, and At renders one value for comparison. The chain tests call Run directly; the
 * last test sends events through a real pipeline into a capturing output, where acknowledgements
 * arrive by callback. The tests share one processor registry, and the debug test changes the log
 * level for the process, so it sets it back to info.
 */
#include "libtorva/publisher/processing/supporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "libtorva/common/json_decoder.h"
#include "libtorva/logp/observer.h"
#include "libtorva/processors/builtin.h"
#include "libtorva/processors/processors.h"
#include "libtorva/publisher/pipeline/pipeline.h"
#include "libtorva/publisher/processing/group.h"
#include "libtorva/publisher/queue/memqueue/memqueue.h"

namespace torva::publisher::processing {
namespace {

// The pipeline looks its queue type up in the process-wide registry, which the agent fills at
// start.
[[maybe_unused]] const bool kMemQueueRegistered =
    publisher::queue::memqueue::Register(publisher::queue::GlobalRegistry()).ok();

using common::MapStr;
using common::Value;
using publisher::ProcessingConfig;

// Built on the first call and never deleted, so it outlives the factories and chains made from it,
// even while statics are being destroyed.
const processors::Registry& Registry() {
  static processors::Registry* registry = [] {
    auto* r = new processors::Registry();
    EXPECT_TRUE(processors::RegisterBuiltinProcessors(*r).ok());
    return r;
  }();
  return *registry;
}

// Name and host name differ so that a test can tell which one ended up in a field. The ids are
// counting bytes, 00 to 0f and f0 to ff, which makes their printed form easy to check by eye.
torva::Info TestInfo() {
  torva::Info info;
  info.torva = "kestrup";
  info.version = "7.5.0";
  info.name = "agent-1";
  info.hostname = "web-01";
  for (uint8_t i = 0; i < 16; ++i) {
    info.id[i] = i;
    info.ephemeral_id[i] = static_cast<uint8_t>(0xf0 + i);
  }
  return info;
}

MapStr ObjectFrom(const char* text) {
  MapStr m;
  common::JsonDecoder decoder;
  // ASSERT_TRUE needs a void function, so a bad text is recorded as a failure and the caller goes
  // on with whatever was decoded.
  EXPECT_TRUE(decoder.DecodeObject(text, &m).ok()) << text;
  return m;
}

// Hands the result back unchecked so that tests of bad settings can look at the error. An empty
// text skips the parser and leaves a new, empty configuration.
platform::Result<std::shared_ptr<publisher::pipeline::Supporter>> Support(
    const std::string& yaml, torva::Info info = TestInfo()) {
  cfg::Config config = cfg::Config::New();
  if (!yaml.empty()) {
    SKARVEL_ASSIGN_OR_RETURN(config, cfg::NewConfigFrom(yaml));
  }
  return MakeDefaultTorvaSupport(true, &Registry())(info, config);
}

// The supporter is released when this returns, so the tests also rely on a chain outliving the
// supporter that made it. Failures are recorded here and give null.
std::shared_ptr<publisher::Processor> Chain(const std::string& yaml, const ProcessingConfig& pc,
                                            bool drop_all = false) {
  auto s = Support(yaml);
  EXPECT_TRUE(s.ok()) << s.status().message();
  if (!s.ok()) return nullptr;
  auto chain = (*s)->Create(pc, drop_all);
  EXPECT_TRUE(chain.ok());
  return chain.ok() ? *chain : nullptr;
}

// Carries one field because the chain drops events that have none.
torva::Event Message(const char* text = "hello") {
  torva::Event e;
  e.fields.Set("message", text);
  return e;
}

// The JSON text of the value at a dotted key, or "<missing>".
std::string At(const MapStr& m, std::string_view key) {
  auto v = m.GetValue(key);
  return v.ok() ? (*v)->String() : "<missing>";
}

// A processor list whose single member records what it saw and may change the event.
std::shared_ptr<publisher::ProcessorList> ClientList(std::function<void(torva::Event&)> fn) {
  auto list = processors::NewList();
  // `fn` gets the event by reference before it is moved into the result, so its changes travel on.
  // Whatever `fn` itself captures by reference must live as long as the chain is run.
  list->Add(std::make_shared<ProcessorFn>("probe", [fn](torva::Event e) {
    fn(e);
    return publisher::RunResult{std::move(e), {}};
  }));
  return std::shared_ptr<publisher::ProcessorList>(std::move(list));
}

TEST(SupporterTest, BuiltinFieldsDescribeTheAgent) {
  auto chain = Chain("", {});
  auto r = chain->Run(Message());
  ASSERT_TRUE(r.event.has_value());
  // Compares the whole map, so an unexpected extra field fails the test as well as a missing one.
  EXPECT_EQ(r.event->fields, ObjectFrom(R"({
    "message": "hello",
    "ucx": {"version": "1.5.0"},
    "host": {"name": "agent-1"},
    "agent": {"ephemeral_id": "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff",
              "id": "00010203-0405-0607-0809-0a0b0c0d0e0f", "name": "agent-1",
              "type": "kestrup", "version": "7.5.0", "hostname": "web-01"}})"));

  torva::Info unnamed = TestInfo();
  unnamed.name.clear();
  auto s = Support("", unnamed);
  ASSERT_TRUE(s.ok());
  auto r2 = (*(*s)->Create({}, false))->Run(Message());
  // With no name configured, agent.name falls back to the host name while host.name stays empty.
  EXPECT_EQ(At(r2.event->fields, "agent.name"), "\"web-01\"");
  EXPECT_EQ(At(r2.event->fields, "host.name"), "\"\"");
}

// Each case: global settings, the client's settings, an event, and what must come out.
TEST(SupporterTest, EnrichmentRules) {
  struct Case {
    const char* name;
    std::string yaml;
    // Null leaves the ProcessingConfig at its defaults.
    std::function<void(ProcessingConfig&)> client;
    const char* event;
    std::vector<std::pair<const char*, const char*>> want;  // key -> JSON or "<missing>"
  };
  // In the case on event values, "host" arrives as text and leaves as the built-in map: not
  // overwriting protects agent.name inside a map, but a plain text gives way where the built-in
  // value is a map.
  const std::vector<Case> cases = {
      {"global field under fields",
       "fields: {env: prod}",
       nullptr,
       R"({"m":1})",
       {{"fields.env", R"("prod")"}, {"env", "<missing>"}}},
      {"global field at the root",
       "fields: {env: prod}\nfields_under_root: true",
       nullptr,
       R"({"m":1})",
       {{"env", R"("prod")"}, {"fields", "<missing>"}}},
      {"global beats client Fields, client's own fields beat both",
       "fields: {env: global, tier: global}\nfields_under_root: true",
       [](ProcessingConfig& c) {
         // `env` is set by three sources, `tier` by two and `input` by this one alone, so the
         // result shows each level of precedence and that the merges keep keys the others lack.
         c.fields =
             MapStr{{"env", "client"}, {"tier", "client"}, {"input", MapStr{{"type", "log"}}}};
         c.event_metadata.fields = MapStr{{"env", "own"}};
         c.event_metadata.fields_under_root = true;
       },
       R"({"m":1})",
       {{"env", R"("own")"}, {"tier", R"("global")"}, {"input.type", R"("log")"}}},
      {"client's own fields under fields merge with global ones",
       "fields: {a: 1}",
       [](ProcessingConfig& c) {
         // fields_under_root is left alone here, so `b` lands under "fields" beside the global `a`
         // instead of at the root.
         c.event_metadata.fields = MapStr{{"b", 2}};
       },
       R"({"m":1})",
       {{"fields", R"({"a":1,"b":2})"}}},
      {"event values win over built-in fields",
       "",
       nullptr,
       R"({"agent":{"name":"mine"},"host":"text"})",
       {{"agent.name", R"("mine")"},
        {"agent.type", R"("kestrup")"},
        {"host", R"({"name":"agent-1"})"}}},
      {"configured fields win over event values",
       "fields: {m: 2}\nfields_under_root: true",
       nullptr,
       R"({"m":1})",
       {{"m", "2"}}},
      {"disable_host leaves host out",
       "",
       [](ProcessingConfig& c) { c.disable_host = true; },
       R"({"m":1})",
       {{"host", "<missing>"}, {"agent.name", R"("agent-1")"}}},
      {"global tags first, then the client's",
       "tags: [a]",
       [](ProcessingConfig& c) { c.event_metadata.tags = {"b"}; },
       R"({"tags":["x"]})",
       {{"tags", R"(["x","a","b"])"}}},
      {"null entries dropped", "", nullptr, R"({"m":1,"n":null})", {{"n", "<missing>"}}},
      {"null entries kept",
       "",
       [](ProcessingConfig& c) { c.keep_null = true; },
       R"({"m":1,"n":null})",
       {{"n", "null"}}},
      {"global processors run",
       "processors:\n  - add_fields: {target: '', fields: {g: 1}}",
       nullptr,
       R"({"m":1})",
       {{"g", "1"}}},
      {"a failing global processor does not stop the chain",
       "processors:\n  - drop_fields: {fields: [nothere]}\n  - add_tags: {tags: [after]}",
       nullptr,
       R"({"m":1})",
       {{"tags", R"(["after"])"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessingConfig pc;
    if (c.client) c.client(pc);
    auto chain = Chain(c.yaml, pc);
    ASSERT_NE(chain, nullptr);
    torva::Event e;
    e.fields = ObjectFrom(c.event);
    auto r = chain->Run(std::move(e));
    // Holds for the failing drop_fields case too: the group does not pass the error on, and the
    // add_tags after it still runs.
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    ASSERT_TRUE(r.event.has_value());
    for (const auto& [key, json] : c.want) {
      EXPECT_EQ(At(r.event->fields, key), json) << key << " in " << r.event->fields.String();
    }
  }
}

// Checks the order in two ways: by what each stage can see of the others' work, and by the order
// of the steps in the chain's description.
TEST(SupporterTest, StepsRunInTheirFixedOrder) {
  ProcessingConfig pc;
  pc.meta = MapStr{{"pipeline", "p"}};
  pc.event_metadata.tags = {"b"};
  pc.fields = MapStr{{"input", MapStr{{"type", "log"}}}};
  pc.dynamic_fields = std::make_shared<publisher::DynamicFields>(MapStr{{"dyn", 1}});
  // The client's processors see the client's fields and dynamic fields, but not yet the built-in
  // ones; the global processors see everything.
  std::string client_saw;
  pc.processor = ClientList([&](torva::Event& e) {
    // Reads `seen` before setting it. The expected text is the five values joined: "log", 1,
    // ["a","b"], then <missing> twice, as neither the built-in fields nor the global processors
    // have run yet.
    client_saw = At(e.fields, "input.type") + At(e.fields, "dyn") + At(e.fields, "tags") +
                 At(e.fields, "agent.type") + At(e.fields, "seen");
    (void)e.PutValue("seen", "client");
  });
  // The global processors leave two traces: copying agent.type works only if the built-in fields
  // are already there, and `seen` ends as "global" only if they run after the client's probe wrote
  // "client".
  auto chain = Chain(
      "tags: [a]\nprocessors:\n  - copy_fields: {fields: [{from: agent.type, to: seen_agent}]}\n"
      "  - add_fields: {target: '', fields: {seen: global}}",
      pc, /*drop_all=*/false);
  ASSERT_NE(chain, nullptr);
  auto r = chain->Run(Message());
  ASSERT_TRUE(r.event.has_value());
  EXPECT_EQ(client_saw, R"("log"1["a","b"]<missing><missing>)");
  EXPECT_EQ(At(r.event->fields, "seen_agent"), R"("kestrup")");
  EXPECT_EQ(At(r.event->fields, "seen"), R"("global")");
  EXPECT_EQ(r.event->meta->String(), R"({"pipeline":"p"})");

  const std::string s = chain->String();
  const char* order[] = {"processPipeline{generalizeEvent",
                         "@metadata",
                         "add_tags=a,b",
                         R"(add_fields={"input":{"type":"log"}})",
                         "dynamicFields",
                         "client{probe}",
                         R"(add_fields={"agent":)",
                         "global{copy_fields=",
                         "add_fields={\"seen\":\"global\"}"};
  size_t pos = 0;
  for (const char* part : order) {
    // Each search starts at the previous hit, so a part that occurs only earlier in the text
    // counts as missing. After a miss `pos` stays put and the remaining parts are still checked.
    size_t at = s.find(part, pos);
    EXPECT_NE(at, std::string::npos) << part << " not after " << pos << " in " << s;
    if (at != std::string::npos) pos = at;
  }
}

TEST(SupporterTest, DropsEmptyEventsAndEverythingWhenPublishingIsDisabled) {
  auto chain = Chain("", {});
  auto empty = chain->Run(torva::Event{});
  EXPECT_FALSE(empty.event.has_value());
  // Dropping an event is not an error: the event is gone and the status is still OK.
  EXPECT_TRUE(empty.error.ok());

  // With publishing disabled every other step still runs before the last one drops the event.
  int client_runs = 0;
  ProcessingConfig pc;
  pc.processor = ClientList([&](torva::Event&) { ++client_runs; });
  auto disabled = Chain("", pc, /*drop_all=*/true);
  auto r = disabled->Run(Message());
  EXPECT_FALSE(r.event.has_value());
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(client_runs, 1);
  // The closing brace ends the outer group, so this pins dropDisabled as its last member.
  EXPECT_TRUE(disabled->String().ends_with(", dropDisabled}"));
}

TEST(SupporterTest, EventsNeverShareMapsWithTheChainOrEachOther) {
  ProcessingConfig pc;
  // The values are nested on purpose: a copy of only the top level would still share the inner
  // map, and the changes below would then show up in the second event.
  pc.meta = MapStr{{"m", MapStr{{"k", 1}}}};
  pc.event_metadata.fields = MapStr{{"env", MapStr{{"tier", "web"}}}};
  auto chain = Chain("tags: [a]", pc);
  auto first = chain->Run(Message());
  ASSERT_TRUE(first.event.has_value());
  // Scribble over everything the first event received.
  (void)first.event->fields.Put("fields.env.tier", "changed");
  (void)first.event->fields.Put("agent.name", "changed");
  // Appends to the list in place, so a tag list shared with the chain would give the second event
  // ["a","changed"].
  first.event->fields.Find("tags")->AsList()->push_back(Value("changed"));
  (void)first.event->meta->Put("m.k", 2);
  auto second = chain->Run(Message());
  ASSERT_TRUE(second.event.has_value());
  EXPECT_EQ(At(second.event->fields, "fields.env.tier"), R"("web")");
  EXPECT_EQ(At(second.event->fields, "agent.name"), R"("agent-1")");
  EXPECT_EQ(At(second.event->fields, "tags"), R"(["a"])");
  EXPECT_EQ(second.event->meta->String(), R"({"m":{"k":1}})");
}

TEST(SupporterTest, BadSettingsFailWithTheirMessages) {
  struct Case {
    const char* yaml;
    // Only the start is compared, as the messages go on with lists of actions that the test does
    // not pin down.
    const char* want_prefix;
  };
  // The first three fail while the processors are built and so carry Build's "error initializing
  // processors: " in front; the last two fail while the settings are unpacked and keep the
  // reader's own message.
  const Case cases[] = {
      {"processors:\n  - no_such_action: {}",
       "error initializing processors: the processor action no_such_action does not exist. "
       "Valid actions: "},
      {"processors:\n  - add_tags: {tags: [a]}\n    drop_event: {}",
       "error initializing processors: each processor must have exactly one action, but found 2 "
       "actions ("},
      {"processors:\n  - add_fields: {target: x}",
       "error initializing processors: missing fields option in processors.0.add_fields"},
      {"fields: text", "can not convert 'string' into 'object' accessing 'fields'"},
      {"fields_under_root: maybe",
       "can not convert 'string' into 'bool' accessing "
       "'fields_under_root'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto s = Support(c.yaml);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.status().message().starts_with(c.want_prefix)) << s.status().message();
  }
}

TEST(SupporterTest, DebugPrintOnlyForChainsBuiltWhileDebugIsOn) {
  auto quiet_logs = logp::ObserveLogs(logp::Level::kInfo);
  auto quiet = Chain("", {});
  // "processors" is the name of the logger that Create asks for its level, so this chain gets the
  // debug step and the one built above does not.
  auto logs = logp::ObserveLogs(logp::Level::kDebug, {"processors"});
  auto loud = Chain("", {});
  // `quiet` runs while debug is on, which shows that the level at Create decides and not the level
  // at Run.
  ASSERT_TRUE(quiet->Run(Message("from quiet")).event.has_value());
  auto r = loud->Run(Message("from <loud>"));
  ASSERT_TRUE(r.event.has_value());
  std::vector<std::string> printed;
  // Other debug records may be observed too, so only those of the printing step are kept.
  for (const auto& m : logs->Messages()) {
    if (m.starts_with("Publish event: ")) printed.push_back(m);
  }
  // Set back before the next ASSERT, which could leave the test early; the texts are already
  // copied into `printed`.
  logp::ObserveLogs(logp::Level::kInfo);
  ASSERT_EQ(printed.size(), 1u);
  // The json codec's layout, pretty: the time stamp first, in UTC, then the metadata; HTML is
  // not escaped.
  EXPECT_TRUE(printed[0].starts_with("Publish event: {\n  \"@timestamp\": \"")) << printed[0];
  EXPECT_NE(printed[0].find("Z\",\n  \"@metadata\": {"), std::string::npos) << printed[0];
  EXPECT_NE(printed[0].find("from <loud>"), std::string::npos) << printed[0];
  EXPECT_NE(printed[0].find(R"("torva": "kestrup")"), std::string::npos) << printed[0];
}

// Through a real pipeline: events without fields are filtered yet acknowledged in their place,
// and what reaches the output carries the chain's fields.
TEST(SupporterTest, PipelineAcknowledgesFilteredEventsInOrder) {
  struct Capture final : outputs::Client {
    // Guards `fields`, since Publish may run on a pipeline thread while the test reads them.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<MapStr> fields;
    platform::Status Close() override { return {}; }
    platform::Status Publish(outputs::Batch* b) override {
      {
        // The inner block releases the lock before ACK, so no acknowledgement work runs while it
        // is held. The fields are copied out while the batch is still unacknowledged.
        std::lock_guard lock(mu);
        for (auto& e : b->Events()) fields.push_back(e.content.fields);
      }
      b->ACK();
      cv.notify_all();
      return {};
    }
    std::string String() const override { return "capture"; }
  };
  auto capture = std::make_shared<Capture>();
  auto support = Support("fields: {env: prod}");
  ASSERT_TRUE(support.ok());
  auto p = publisher::pipeline::Pipeline::Load(
      TestInfo(), {},
      *cfg::NewConfigFrom("queue:\n  mem:\n    events: 64\n    flush.min_events: 0\n"), *support,
      [capture](std::shared_ptr<outputs::Observer>)
          -> platform::Result<std::pair<std::string, outputs::Group>> {
        return std::make_pair(std::string("capture"), outputs::Success(0, 3, {capture}));
      });
  ASSERT_TRUE(p.ok()) << p.status().message();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> acked;
  publisher::ClientConfig cc;
  cc.publish_mode = publisher::PublishMode::ModeGuaranteed;
  // Acknowledgements may come in several calls and on another thread, so they are collected under
  // the mutex. Each private value must hold an int, or any_cast throws.
  cc.ack_events = [&](std::vector<torva::Private> privates) {
    std::lock_guard lock(mu);
    for (auto& v : privates) acked.push_back(std::any_cast<int>(v));
    cv.notify_all();
  };
  auto client = (*p)->ConnectWith(std::move(cc));
  ASSERT_TRUE(client.ok());
  std::vector<int> want;
  for (int i = 0; i < 9; ++i) {
    // Events 1, 4 and 7 are empty and get filtered, so nine are published and six reach the
    // output. The index in private_data identifies each one when it is acknowledged.
    torva::Event e = i % 3 == 1 ? torva::Event{} : Message();
    e.private_data = i;
    (*client)->Publish(std::move(e));
    want.push_back(i);
  }
  {
    std::unique_lock lock(mu);
    // The predicate covers acknowledgements that arrived before the wait began; the timeout turns
    // a lost one into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return acked.size() >= 9; }));
    // Comparing with 0 to 8 in order also catches duplicates and a filtered event that is
    // acknowledged ahead of its predecessors.
    EXPECT_EQ(acked, want);
  }
  {
    std::lock_guard lock(capture->mu);
    // The count is settled by now: the output stores a batch before acknowledging it, and all nine
    // acknowledgements are in.
    ASSERT_EQ(capture->fields.size(), 6u);
    for (const MapStr& f : capture->fields) {
      EXPECT_EQ(At(f, "fields.env"), R"("prod")");
      EXPECT_EQ(At(f, "agent.type"), R"("kestrup")");
    }
  }
  ASSERT_TRUE((*client)->Close().ok());
}

}  // namespace
}  // namespace torva::publisher::processing
