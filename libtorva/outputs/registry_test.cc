/*
 * Checks the path from an `output` configuration to a group of clients, along with the helpers
 * that factories use and the counters kept by Stats. A recording factory stands in for real output
 * types: it notes which section and observer it received and returns a client named after the
 * section, so a test can tell which type was chosen. The Stats test reads its results back through
 * the monitoring registry by name.
 */
#include "libtorva/outputs/registry.h"

#include <gtest/gtest.h>

#include "libtorva/outputs/failover.h"

namespace torva::outputs {
namespace {

// Acknowledges every batch at once; its name is what the tests use to tell clients apart.
class NopClient final : public NetworkClient {
 public:
  explicit NopClient(std::string name) : name_(std::move(name)) {}
  platform::Status Connect() override { return {}; }
  platform::Status Close() override { return {}; }
  platform::Status Publish(Batch* b) override {
    b->ACK();
    return {};
  }
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

// A factory that records the section's "name" and the observer it was given.
Factory RecordingFactory(std::string* seen, Observer** seen_observer) {
  // The lambda copies the two pointers, so the variables they point to must outlive the registered
  // factory. The observer is stored as a raw address that may dangle once the factory returns;
  // compare it with null but do not dereference it.
  return [=](IndexManager*, const torva::Info&, std::shared_ptr<Observer> o,
             const cfg::Config& section) -> platform::Result<Group> {
    *seen_observer = o.get();
    auto name = section.String("name");
    if (!name.ok()) return name.status();
    *seen = *name;
    // The unusual values 7 and 3 let the caller check that batch size and retry count come through
    // Load unchanged.
    return Success(7, 3, {std::make_shared<NopClient>(*name)});
  };
}

TEST(RegistryTest, RegisterRefusesDuplicateNames) {
  Registry r;
  std::string seen;
  Observer* obs = nullptr;
  ASSERT_TRUE(r.Register("http", RecordingFactory(&seen, &obs)).ok());
  // The second attempt uses the same name, and the expected text includes the two spaces after
  // "type".
  platform::Status st = r.Register("http", RecordingFactory(&seen, &obs));
  EXPECT_EQ(st.message(), "output type  'http' exists already");
  EXPECT_NE(r.Find("http"), nullptr);
  EXPECT_EQ(r.Find("kafka"), nullptr);
}

// The active key of the `output` namespace selects the type; its section goes to the factory.
TEST(RegistryTest, LoadsTheActiveSectionOfTheOutputNamespace) {
  struct Case {
    const char* yaml;
    std::string want_loaded;  // "" when an error is expected
    std::string want_error;   // substring
  };
  // The errors come from different stages. Two enabled entries fail when the namespace is
  // unpacked, an unregistered name fails in Load, and an empty section fails inside the factory
  // for lack of `name`. In the first case `enabled: false` takes `a` out, leaving `b` as the only
  // candidate.
  const Case cases[] = {
      {"output:\n  a: {name: one, enabled: false}\n  b: {name: two}\n", "two", ""},
      {"output:\n  a: {name: one}\n  b: {name: two}\n", "", "more than one namespace configured"},
      {"output:\n  nosuch: {name: x}\n", "", "output type nosuch undefined"},
      {"output:\n  a: {}\n", "", "missing field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Registry r;
    std::string seen;
    Observer* obs = nullptr;
    ASSERT_TRUE(r.Register("a", RecordingFactory(&seen, &obs)).ok());
    ASSERT_TRUE(r.Register("b", RecordingFactory(&seen, &obs)).ok());
    auto config = cfg::NewConfigFrom(c.yaml);
    ASSERT_TRUE(config.ok());
    auto out = config->Child("output");
    ASSERT_TRUE(out.ok());
    cfg::ConfigNamespace ns;
    platform::Status st = ns.Unpack(*out);
    // A placeholder error, replaced only if the namespace unpacks. `st` then carries the error of
    // whichever stage failed first.
    platform::Result<Group> g = platform::Status::Error("not loaded");
    if (st.ok()) {
      g = r.Load(nullptr, nullptr, ns.Name(), ns.Config(), torva::Info{});
      st = g.status();
    }
    if (c.want_loaded.empty()) {
      EXPECT_NE(st.message().find(c.want_error), std::string::npos) << st.message();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(seen, c.want_loaded);
    EXPECT_NE(obs, nullptr) << "a null observer must be replaced";
    EXPECT_EQ(g->batch_size, 7);
    EXPECT_EQ(g->retry, 3);
    ASSERT_EQ(g->clients.size(), 1u);
    EXPECT_EQ(g->clients[0]->String(), c.want_loaded);
  }
}

TEST(RegistryTest, SuccessNetWrapsOnlyWithoutLoadBalancing) {
  // Builds new clients on each call, so the groups compared below share none.
  auto clients = [] {
    return std::vector<std::shared_ptr<NetworkClient>>{std::make_shared<NopClient>("a"),
                                                       std::make_shared<NopClient>("b")};
  };
  Group lb = SuccessNet(true, 10, 2, clients());
  ASSERT_EQ(lb.clients.size(), 2u);
  EXPECT_EQ(lb.clients[1]->String(), "b");

  Group fo = SuccessNet(false, 10, 2, clients());
  ASSERT_EQ(fo.clients.size(), 1u);
  EXPECT_EQ(fo.clients[0]->String(), "failover(a,b)");

  // One client stays unwrapped even with load balancing off, hence "solo" and not
  // "failover(solo)".
  Group one = SuccessNet(false, 10, 2, {std::make_shared<NopClient>("solo")});
  ASSERT_EQ(one.clients.size(), 1u);
  EXPECT_EQ(one.clients[0]->String(), "solo");
}

TEST(ReadHostListTest, RepeatsEachHostPerWorker) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
    bool error;
  };
  // Repeats of a host stay next to each other: a, a, b, b and not a, b, a, b. A bare string counts
  // as a list of one, while missing hosts and a worker count of 0 are errors.
  const Case cases[] = {
      {"hosts: [a, b]\nworker: 2\n", {"a", "a", "b", "b"}, false},
      {"hosts: [a, b]\n", {"a", "b"}, false},
      {"hosts: a\nworker: 3\n", {"a", "a", "a"}, false},
      {"worker: 2\n", {}, true},
      {"hosts: [a]\nworker: 0\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = cfg::NewConfigFrom(c.yaml);
    ASSERT_TRUE(config.ok());
    auto hosts = ReadHostList(*config);
    ASSERT_EQ(hosts.ok(), !c.error) << hosts.status().message();
    if (!c.error) {
      EXPECT_EQ(*hosts, c.want);
    }
  }
}

// Looks up a counter by its name. ASSERT macros cannot be used in a function that returns a value,
// so a missing counter is recorded as a failure and read as 0, which avoids a null dereference.
uint64_t Counter(monitoring::Registry& r, const char* name) {
  auto v = std::dynamic_pointer_cast<monitoring::Uint>(r.Get(name));
  EXPECT_NE(v, nullptr) << name;
  return v ? v->Get() : 0;
}

// Two batches add 10 + 5 = 15 active events, and the acked, failed, dropped, duplicate and
// cancelled ones take off 4 + 3 + 2 + 1 + 1, leaving 4. ErrTooMany has its own counter and must
// not lower the active count, or its 6 would be subtracted as well.
TEST(StatsTest, ActiveFallsWithEveryOutcome) {
  monitoring::Registry reg("output");
  Stats s(&reg);
  s.NewBatch(10);
  s.NewBatch(5);
  s.Acked(4);
  s.Failed(3);
  s.Dropped(2);
  s.Duplicate(1);
  s.Cancelled(1);
  s.ErrTooMany(6);
  s.WriteBytes(100);
  s.WriteError(platform::Status::Error("x"));
  s.ReadBytes(7);
  s.ReadError(platform::Status::Error("y"));
  const std::pair<const char*, uint64_t> want[] = {
      {"events.batches", 2},    {"events.total", 15},  {"events.active", 15 - 4 - 3 - 2 - 1 - 1},
      {"events.acked", 4},      {"events.failed", 3},  {"events.dropped", 2},
      {"events.duplicates", 1}, {"events.toomany", 6}, {"write.bytes", 100},
      {"write.errors", 1},      {"read.bytes", 7},     {"read.errors", 1},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(Counter(reg, name), value) << name;
}

}  // namespace
}  // namespace torva::outputs
