/*
 * Publishes the agent's identity and its resource use in the monitoring registries. Identity
 * values are variables set once at registration, and handles to some of them are returned so the
 * caller can change them later. Process values are callbacks that measure anew on each visit, so
 * nothing has to be refreshed in between.
 */
#include "libtorva/cmd/instance/metrics.h"

#include <sys/utsname.h>

#include <algorithm>

#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/service/memstats.h"
#include "platform/procinfo.h"

namespace torva::cmd::instance {
namespace {

using monitoring::Mode;
using monitoring::Registry;
using monitoring::Visitor;

// Makes repeated registration harmless: if the name is taken by a variable of the same type, that
// one is returned. If another type holds the name, the caller gets the new, unregistered variable,
// so the result can be used without a null check but its value is not published.
template <typename V>
std::shared_ptr<V> AddOrGet(Registry* reg, std::string_view name, std::shared_ptr<V> var) {
  if (reg->Add(name, var, Mode::kFull).ok()) return var;
  auto existing = std::dynamic_pointer_cast<V>(reg->Get(name));
  return existing ? existing : var;
}

std::shared_ptr<monitoring::String> Text(Registry* reg, std::string_view name,
                                         const std::string& value) {
  auto v = AddOrGet(reg, name, std::make_shared<monitoring::String>());
  // The value is set after the lookup, so registering again updates the variable that is already
  // published.
  v->Set(value);
  return v;
}

// The result of Add is dropped on purpose, so a name that is already taken is not treated as an
// error.
void AddFunc(Registry* reg, std::string_view name, monitoring::Func::Callback fn) {
  (void)reg->Add(name, std::make_shared<monitoring::Func>(std::move(fn)), Mode::kFull);
}

void ReportHost(Visitor& v) {
  struct utsname u;
  // With no system information the whole group is left empty rather than filled with blanks.
  if (uname(&u) != 0) return;
  monitoring::ReportString(v, "hostname", u.nodename);
  monitoring::ReportString(v, "architecture", u.machine);
  monitoring::ReportString(v, "os", u.sysname);
  monitoring::ReportString(v, "kernel", u.release);
}

}  // namespace

IdentityVars RegisterIdentityMetrics(const Info& info) {
  Registry* inf = monitoring::GetNamespace("info")->GetRegistry();
  Registry* state = monitoring::GetNamespace("state")->GetRegistry();
  IdentityVars ids;
  Text(inf, "version", info.version);
  Text(inf, "torva", info.torva);
  Text(inf, "name", info.name);
  Text(inf, "hostname", info.hostname);
  // This identifier appears in both namespaces as two separate variables. Whoever changes it must
  // set this handle and state_service_id alike.
  ids.info_uuid = Text(inf, "uuid", UUIDString(info.id));
  Text(state, "service.version", info.version);
  Text(state, "service.name", info.torva);
  ids.state_service_id = Text(state, "service.id", UUIDString(info.id));
  Text(state, "torva.name", info.hostname);
  AddFunc(state, "host", [](Mode, Visitor& v) { ReportHost(v); });
  ids.management_enabled =
      AddOrGet(state, "management.enabled", std::make_shared<monitoring::Bool>());
  return ids;
}

void RegisterProcessMetrics(Registry* reg, const Info& info) {
  // Turned into text once and captured by value, because the callback runs long after `info` may
  // be gone.
  const std::string ephemeral = UUIDString(info.ephemeral_id);
  AddFunc(reg, "torva.info", [ephemeral](Mode, Visitor& v) {
    auto up = std::chrono::steady_clock::now() - monitoring::StartTime();
    monitoring::ReportNamespace(v, "uptime", [&] {
      monitoring::ReportInt(v, "ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(up).count());
    });
    monitoring::ReportString(v, "ephemeral_id", ephemeral);
  });
  AddFunc(reg, "torva.memstats", [](Mode mode, Visitor& v) {
    service::MemStats m = service::ReadMemStats();
    monitoring::ReportInt(v, "memory_total", static_cast<int64_t>(m.total));
    // The cheaper modes still get the total and the resident size; these two appear in full
    // reports only.
    if (mode == Mode::kFull) {
      monitoring::ReportInt(v, "memory_alloc", static_cast<int64_t>(m.in_use));
      monitoring::ReportInt(v, "gc_next", static_cast<int64_t>(m.sys));
    }
    auto p = platform::ReadProcessInfo();
    if (p.ok()) {
      monitoring::ReportInt(v, "rss", static_cast<int64_t>(p->rss_bytes));
    } else {
      // A failed read drops only the resident size; the heap figures above have been reported by
      // then.
      logp::Err("Error while getting memory usage: {}", p.status().message());
    }
  });
  AddFunc(reg, "torva.cpu", [](Mode, Visitor& v) {
    auto p = platform::ReadProcessInfo();
    if (!p.ok()) {
      logp::Err("Error retrieving CPU usage time: {}", p.status().message());
      return;
    }
    // Ticks and milliseconds carry the same number, so a user time of 1500 ms appears as 1500
    // under both names.
    auto times = [&](std::string_view name, uint64_t ms) {
      monitoring::ReportNamespace(v, name, [&] {
        monitoring::ReportInt(v, "ticks", static_cast<int64_t>(ms));
        monitoring::ReportNamespace(
            v, "time", [&] { monitoring::ReportInt(v, "ms", static_cast<int64_t>(ms)); });
      });
    };
    times("user", p->user_ms);
    times("system", p->system_ms);
    uint64_t total = p->user_ms + p->system_ms;
    monitoring::ReportNamespace(v, "total", [&] {
      auto up = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - monitoring::StartTime())
                    .count();
      // An average over the whole lifetime, not the current load: 500 ms of processor time in
      // 10000 ms of uptime gives 0.05. Several busy cores can push it above 1. The check avoids a
      // division by zero in the first millisecond.
      monitoring::ReportFloat(v, "value", up > 0 ? static_cast<double>(total) / up : 0.0);
      monitoring::ReportInt(v, "ticks", static_cast<int64_t>(total));
      monitoring::ReportNamespace(
          v, "time", [&] { monitoring::ReportInt(v, "ms", static_cast<int64_t>(total)); });
    });
  });
  AddFunc(reg, "torva.runtime", [](Mode, Visitor& v) {
    auto p = platform::ReadProcessInfo();
    // A running process has at least one thread, so 1 is reported when the count is unavailable or
    // lower.
    monitoring::ReportInt(v, "threads", p.ok() ? std::max<int64_t>(1, p->num_threads) : 1);
  });
  // Tried once at registration: where handles cannot be counted, the metric is left out and that
  // is logged once, instead of an error on every visit.
  if (platform::OpenHandleCount().ok()) {
    AddFunc(reg, "torva.handles", [](Mode, Visitor& v) {
      auto n = platform::OpenHandleCount();
      if (n.ok()) {
        monitoring::ReportInt(v, "open", static_cast<int64_t>(*n));
      } else {
        logp::Err("Error while retrieving the number of open file handles: {}",
                  n.status().message());
      }
    });
  } else {
    logp::Err("Error while getting own process info: {}",
              platform::OpenHandleCount().status().message());
    logp::Err("Following metrics will not be reported: torva.handles.open");
  }
  AddFunc(reg, "system.cpu",
          [](Mode, Visitor& v) { monitoring::ReportInt(v, "cores", platform::NumCpu()); });
}

}  // namespace torva::cmd::instance
