// Cost of the lookup and scripting processors per event: a reverse lookup answered by the cache
// (the resolver asked once, before timing), the dns processor on an event whose address is cached,
// and the script processor with a trivial script.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "libtorva/cfg/config.h"
#include "libtorva/monitoring/registry.h"
#include "libtorva/processors/builtin.h"
#include "libtorva/processors/dns/cache.h"
#include "libtorva/processors/dns/dns.h"
#include "libtorva/processors/dns/resolver.h"
#include "libtorva/processors/dns/testing/responder.h"
#include "libtorva/processors/script/script.h"

namespace {

using torva::processors::dns::testing::DnsResponder;

// The responder is created on the first call and deliberately left undeleted, so its address stays
// usable by resolvers and processors until the process ends.
DnsResponder& Server() {
  static DnsResponder* server = [] {
    auto* s = new DnsResponder();
    s->Set("1.0.0.127.in-addr.arpa", DnsResponder::Ptr("localhost.", 3600));
    return s;
  }();
  return *server;
}

void BM_DnsCachedLookup(benchmark::State& state) {
  auto metrics = std::make_shared<torva::monitoring::Registry>();
  auto resolver =
      torva::processors::dns::Resolver::New({Server().address()}, std::chrono::seconds(1), metrics);
  if (!resolver.ok()) std::abort();
  auto cache = torva::processors::dns::PtrLookupCache::New({}, std::move(*resolver), metrics.get());
  if (!cache.ok()) std::abort();
  // This lookup goes through the resolver and fills the cache, so the timed loop below measures
  // hits. A failure aborts, since the loop itself doesn't check its results.
  if (!(*cache)->LookupPtr("127.0.0.1").ok()) std::abort();
  for (auto _ : state) {
    auto ptr = (*cache)->LookupPtr("127.0.0.1");
    benchmark::DoNotOptimize(ptr);
  }
}
BENCHMARK(BM_DnsCachedLookup);

// Builds one processor from YAML whose single top-level key is the processor's name and whose
// value is its settings: "dns: {type: reverse}" looks up "dns" in the registry and passes it the
// inner map. With several keys only the first would be used.
std::shared_ptr<torva::processors::Processor> Build(const std::string& yaml) {
  static torva::processors::Registry registry;
  // A static initializer runs once, so the builtins are registered a single time however often the
  // benchmarks call Build.
  static bool registered = torva::processors::RegisterBuiltinProcessors(registry).ok();
  if (!registered) std::abort();
  auto config = torva::cfg::NewConfigFrom(yaml);
  if (!config.ok()) std::abort();
  const std::string name = config->GetFields().front();
  auto settings = config->Child(name);
  if (!settings.ok()) std::abort();
  auto p = (*registry.Find(name))(*settings);
  if (!p.ok()) std::abort();
  return *p;
}

// Runs `p` on one event again and again, handing the event it returns to the next run.
void RunRepeatedly(benchmark::State& state, torva::processors::Processor& p) {
  torva::Event e;
  e.fields.Set("message", "GET /index.html 200 5123");
  e.fields.Set("ip", "127.0.0.1");
  for (auto _ : state) {
    // The event is moved in and moved back out, so no copy is timed. From the second run on, the
    // processor sees the fields it wrote before, so it must accept its own output and must not
    // drop the event.
    auto r = p.Run(std::move(e));
    if (!r.event || !r.error.ok()) std::abort();
    e = std::move(*r.event);
  }
}

void BM_DnsProcessorCached(benchmark::State& state) {
  auto p = Build("dns: {type: reverse, action: replace, fields: {ip: host}, nameservers: ['" +
                 Server().address() + "']}");
  RunRepeatedly(state, *p);
}
BENCHMARK(BM_DnsProcessorCached);

void BM_ScriptTrivial(benchmark::State& state) {
  // The script writes the same constant to the same key on each run, which leaves mostly the cost
  // of entering the script and one Put.
  auto p = Build(
      "script: {lang: javascript, source: \"function process(evt) { evt.Put('seen', true); }\"}");
  RunRepeatedly(state, *p);
}
BENCHMARK(BM_ScriptTrivial);

void BM_ScriptReadsAndWrites(benchmark::State& state) {
  // The message "GET /index.html 200 5123" splits into four parts, so the script writes parts = 4
  // and status = 200. It leaves the message alone, so each run does the same work.
  auto p = Build(
      "script: {lang: javascript, source: \"function process(evt) { var m = evt.Get('message'); "
      "evt.Put('parts', m.split(' ').length); evt.Put('status', Number(m.split(' ')[2])); }\"}");
  RunRepeatedly(state, *p);
}
BENCHMARK(BM_ScriptReadsAndWrites);

}  // namespace
