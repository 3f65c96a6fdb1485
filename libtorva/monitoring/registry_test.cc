/*
 * Checks the metrics registry from registration through to snapshots: which names are accepted,
 * how values come out in flat and nested form, what each read mode shows, and that counting and
 * registering can go on while another thread reads. A shared fixture builds one populated
 * registry, and the two snapshot tests compare it with complete expected results, so a change to
 * the fixture must be carried into both. The other tests set up what they need themselves.
 */
#include "libtorva/monitoring/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/snapshot.h"

namespace torva::monitoring {
namespace {

using std::chrono::milliseconds;

}  // namespace

// GoogleTest calls this to print a snapshot when a comparison fails. It finds it by
// argument-dependent lookup, so it must stay in the namespace of FlatSnapshot and outside the
// unnamed one.
void PrintTo(const FlatSnapshot& s, std::ostream* os) {
  *os << nlohmann::json{{"bools", s.bools},
                        {"ints", s.ints},
                        {"floats", s.floats},
                        {"strings", s.strings},
                        {"string_slices", s.string_slices}}
             .dump();
}

namespace {

using std::chrono::system_clock;

// A small tree with every kind of variable, some of them marked for reduced reads.
struct Tree {
  Tree() {
    acked = NewUint(&root, "output.events.acked", kReport);
    active = NewInt(&root, "pipeline.events.active");
    ok = NewBool(&root, "output.ok", kReport);
    name = NewString(&root, "info.name");
    started = NewTimestamp(&root, "info.started");
    files = NewUniqueList(&root, "harvester.files");
    // The callback produces its values at read time, below the name it is registered with, so
    // cpu.ticks comes out as torva.cpu.ticks. It reports the full flag only in full mode, which
    // lets the tests see which mode reached it.
    NewFunc(
        &root, "torva",
        [](Mode mode, Visitor& v) {
          ReportNamespace(v, "cpu", [&] {
            ReportInt(v, "ticks", 12);
            ReportFloat(v, "value", 0.5);
          });
          if (mode == Mode::kFull) ReportBool(v, "full", true);
        },
        kReport);
    // Registered without a mode, so it shows up in full reads only.
    NewFunc(&root, "hidden", [](Mode, Visitor& v) { ReportInt(v, "x", 1); });
    acked->Add(7);
    active->Set(-3);
    ok->Set(true);
    name->Set("kestrup");
    // 1588852801 seconds after the epoch is 2020-05-07 12:00:01 UTC; the added 250 ms must survive
    // as .250Z.
    started->Set(system_clock::from_time_t(1588852801) + milliseconds(250));
    // The count follows every add and remove, 1 + 1 + 1 - 1 = 2, while the names list holds /a
    // once.
    files->Add("/a");
    files->Add("/a");
    files->Add("/b");
    files->Remove("/b");
  }
  Registry root;
  std::shared_ptr<Uint> acked;
  std::shared_ptr<Int> active;
  std::shared_ptr<Bool> ok;
  std::shared_ptr<String> name;
  std::shared_ptr<Timestamp> started;
  std::shared_ptr<UniqueList> files;
};

TEST(RegistryTest, FlatSnapshotPerMode) {
  Tree t;
  FlatSnapshot full = CollectFlatSnapshot(t.root, Mode::kFull);
  // One list variable gives two entries of different kinds: a count among the ints and the names
  // among the string slices. The timestamp arrives as text among the strings.
  FlatSnapshot want_full{
      .bools = {{"output.ok", true}, {"torva.full", true}},
      .ints = {{"output.events.acked", 7},
               {"pipeline.events.active", -3},
               {"harvester.files.count", 2},
               {"torva.cpu.ticks", 12},
               {"hidden.x", 1}},
      .floats = {{"torva.cpu.value", 0.5}},
      .strings = {{"info.name", "kestrup"}, {"info.started", "2020-05-07T12:00:01.250Z"}},
      .string_slices = {{"harvester.files.names", {"/a"}}},
  };
  EXPECT_EQ(full, want_full);

  // A reduced read sees only the variables marked for it; a Func learns the mode it is read in.
  FlatSnapshot reported = CollectFlatSnapshot(t.root, Mode::kReported);
  // The variables registered without kReport are absent. So is torva.full, although its Func is
  // marked, because the callback itself skips it in this mode.
  FlatSnapshot want_reported{
      .bools = {{"output.ok", true}},
      .ints = {{"output.events.acked", 7}, {"torva.cpu.ticks", 12}},
      .floats = {{"torva.cpu.value", 0.5}},
      .strings = {},
      .string_slices = {},
  };
  EXPECT_EQ(reported, want_reported);
}

TEST(RegistryTest, StructSnapshotMirrorsTheTree) {
  Tree t;
  // Parsed JSON values are compared, so key order and spacing in this literal don't matter.
  nlohmann::json want = nlohmann::json::parse(R"({
    "harvester": {"files": {"count": 2, "names": ["/a"]}},
    "hidden": {"x": 1},
    "info": {"name": "kestrup", "started": "2020-05-07T12:00:01.250Z"},
    "output": {"events": {"acked": 7}, "ok": true},
    "pipeline": {"events": {"active": -3}},
    "torva": {"cpu": {"ticks": 12, "value": 0.5}, "full": true}
  })");
  EXPECT_EQ(CollectStructSnapshot(t.root, Mode::kFull), want);
}

TEST(RegistryTest, DuplicateNamesAreRejected) {
  Registry root;
  NewUint(&root, "a.b.c");
  struct Case {
    std::string name;
    bool ok;
  };
  // The cases share one registry and run in order, so an accepted name stays taken for those after
  // it. a.b.d shows that an existing intermediate registry can still gain members.
  const Case cases[] = {
      {"a.b.c", false},    // the variable itself
      {"a.b", false},      // an intermediate registry
      {"a.b.c.d", false},  // an intermediate part names a variable
      {"a.b.d", true},    {"a.e", true},
  };
  for (const Case& c : cases) {
    platform::Status st = root.Add(c.name, std::make_shared<Int>(), Mode::kFull);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      // The message carries the whole requested name, even for a.b.c.d, where the clash is with
      // its prefix a.b.c.
      EXPECT_EQ(st.message(), "name " + c.name + " already used");
    }
  }
}

TEST(RegistryDeathTest, DuplicateVariableStopsTheProcess) {
  // NewInt returns the variable and not a status, so unlike Add it can't report the clash to its
  // caller. The block runs in a child process, which leaves the test process alive.
  EXPECT_DEATH(
      {
        Registry root;
        NewUint(&root, "events.total");
        NewInt(&root, "events.total");
      },
      "name events.total already used");
}

TEST(RegistryTest, NestedRegistriesLookupAndRemoval) {
  Registry root;
  auto output = root.NewRegistry("libtorva.output");
  // name() gives the full path from the root, not just the last part.
  EXPECT_EQ(output->name(), "libtorva.output");
  auto events = output->NewRegistry("events");
  EXPECT_EQ(events->name(), "libtorva.output.events");
  auto acked = NewUint(events.get(), "acked");
  acked->Inc();

  // Lookups must return the very objects handed out above, not equal copies. A path that ends at a
  // variable is not a registry, hence the null below.
  EXPECT_EQ(root.GetRegistry("libtorva.output.events"), events);
  EXPECT_EQ(root.Get("libtorva.output.events.acked"), acked);
  EXPECT_EQ(root.GetRegistry("libtorva.output.events.acked"), nullptr);
  EXPECT_EQ(root.Get("libtorva.missing"), nullptr);

  // Removing by the full path from the root also frees the name in the nested registry, which is
  // still held here and used again below.
  root.Remove("libtorva.output.events.acked");
  EXPECT_EQ(root.Get("libtorva.output.events.acked"), nullptr);
  EXPECT_TRUE(CollectFlatSnapshot(root, Mode::kFull).ints.empty());
  NewUint(events.get(), "acked");  // the name is free again
  root.Clear();
  EXPECT_EQ(root.GetRegistry("libtorva"), nullptr);
}

TEST(RegistryTest, ValueForms) {
  Registry root;
  auto big = NewUint(&root, "big");
  // Snapshots hold signed 64-bit numbers, so a value with all 64 bits set must come out as 2^63 -
  // 1 and not as -1.
  big->Set(0xffffffffffffffffULL);
  auto text = NewString(&root, "text");
  // A failed text reads as the message of its error status.
  text->Fail(platform::Status::Error("connection refused"));
  auto counter = NewInt(&root, "counter");
  // 5 - 2 - 1 = 2.
  counter->Add(5);
  counter->Sub(2);
  counter->Dec();
  FlatSnapshot s = CollectFlatSnapshot(root, Mode::kFull);
  EXPECT_EQ(s.ints["big"], 0x7fffffffffffffffLL);
  EXPECT_EQ(s.ints["counter"], 2);
  EXPECT_EQ(s.strings["text"], "connection refused");
  text->Clear();
  EXPECT_EQ(CollectFlatSnapshot(root, Mode::kFull).strings["text"], "");

  EXPECT_EQ(ModeText(Mode::kReported), "Reported");
  EXPECT_EQ(ModeText(Mode::kFull), "Full");
  EXPECT_EQ(ModeText(static_cast<Mode>(4)), "Mode(4)");
}

TEST(RegistryTest, NamespacesAndDefault) {
  EXPECT_EQ(GetNamespace("stats")->GetRegistry(), Default());
  EXPECT_EQ(GetNamespace("state"), GetNamespace("state"));
  EXPECT_NE(GetNamespace("state")->GetRegistry(), GetNamespace("info")->GetRegistry());
  EXPECT_EQ(GetNamespace("info")->name(), "info");
  // A null registry stands for the default one, where the variable is then found.
  auto v = NewUint(nullptr, "registry_test.default_counter");
  EXPECT_EQ(Default()->Get("registry_test.default_counter"), v);
}

TEST(RegistryTest, CountersUnderConcurrentReads) {
  Registry root;
  auto events = NewUint(&root, "events");
  constexpr int kThreads = 4, kAdds = 20000;
  {
    // The jthread destructors join at the end of this block, so the exact checks after it run once
    // the last increment and registration are done.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kThreads; ++i) {
      writers.emplace_back([&] {
        for (int j = 0; j < kAdds; ++j) events->Inc();
      });
    }
    // Registers new names during the reads, so the snapshots walk a tree that is growing.
    std::jthread adder([&] {
      for (int j = 0; j < 100; ++j) NewInt(&root, "extra." + std::to_string(j));
    });
    for (int j = 0; j < 50; ++j) {
      FlatSnapshot s = CollectFlatSnapshot(root, Mode::kFull);
      // Only the upper bound of 4 * 20000 = 80000 holds while the writers are still running.
      EXPECT_LE(s.ints["events"], kThreads * kAdds);
    }
  }
  EXPECT_EQ(CollectFlatSnapshot(root, Mode::kFull).ints["events"], kThreads * kAdds);
  // The counter plus 100 extra variables, which the registry keeps although the returned pointers
  // were dropped at once.
  EXPECT_EQ(CollectFlatSnapshot(root, Mode::kFull).ints.size(), 101u);
}

}  // namespace
}  // namespace torva::monitoring
