/*
 * Publishes harvester counters and per-file progress in the default monitoring registry. The
 * counters are looked up or created once and then shared by every caller of Metrics(). Each
 * Progress adds its own child registry under one common parent and takes it out again in Remove().
 * Some of its variables are stored values set from outside, the others are computed from the
 * acknowledgement tracker at the moment they are read.
 */
#include "kestrup/harvester/log/metrics.h"

#include <fmt/format.h>

#include <ctime>

#include "kestrup/input/file/computed_var.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/prometheus.h"

namespace kestrup::harvester::log {

namespace mon = torva::monitoring;

namespace {

std::shared_ptr<mon::Int> SharedInt(std::string_view name) {
  mon::Registry* r = mon::Default();
  auto v = std::make_shared<mon::Int>();
  if (r->Add(name, v, mon::Mode::kReported).ok()) return v;
  // Add fails when the name is taken. The cast yields null for a variable of another kind, so only
  // a real Int is shared.
  if (auto existing = std::dynamic_pointer_cast<mon::Int>(r->Get(name))) return existing;
  return v;  // the name holds another kind: count privately rather than stop the process
}

std::shared_ptr<mon::Registry> FilesRegistry() {
  constexpr std::string_view kName = "kestrup.harvester.files";
  // One registry per harvester, keyed by its id; scrapers see the id and the file's path as labels.
  mon::DeclareKeyedNamespace({"kestrup.harvester.files.{file_id}", {{"name", "file"}}});
  mon::Registry* r = mon::Default();
  if (auto existing = r->GetRegistry(kName)) return existing;
  auto created = std::make_shared<mon::Registry>(std::string(kName));
  if (r->Add(kName, created, mon::Mode::kFull).ok()) return created;
  // Another thread may have added the registry between the first look-up and Add, so look again
  // before settling for one that is not in the tree.
  if (auto existing = r->GetRegistry(kName)) return existing;
  return created;
}

}  // namespace

const HarvesterMetrics& Metrics() {
  // The static is initialised once, even with concurrent first calls. The values fill the struct
  // by position, so their order must follow the field order of HarvesterMetrics.
  static const HarvesterMetrics m{
      SharedInt("kestrup.harvester.started"),         SharedInt("kestrup.harvester.closed"),
      SharedInt("kestrup.harvester.running"),         SharedInt("kestrup.harvester.open_files"),
      SharedInt("kestrup.harvester.skipped"),         SharedInt("kestrup.input.log.files.renamed"),
      SharedInt("kestrup.input.log.files.truncated"), SharedInt("kestrup.input.log.files.reused")};
  return m;
}

Progress::Progress(std::string id, std::shared_ptr<input::file::AckProgress> acks)
    : id_(std::move(id)), files_(FilesRegistry()) {
  auto reg = files_->NewRegistry(id_);
  name = mon::NewString(reg.get(), "name");
  start_time = mon::NewString(reg.get(), "start_time");
  last_event_published_time = mon::NewTimestamp(reg.get(), "last_event_published_time");
  last_event_timestamp = mon::NewTimestamp(reg.get(), "last_event_timestamp");
  size = mon::NewInt(reg.get(), "size");
  read_offset = mon::NewInt(reg.get(), "read_offset");
  using input::file::ComputedFloat;
  using input::file::ComputedInt;
  // The lambdas hold `acks` by value: the tracker lives as long as any of these variables does,
  // even past the harvester's own reference.
  mon::MustAdd(reg.get(), "acked_offset",
               std::make_shared<ComputedInt>([acks] { return acks->acked_offset(); }),
               mon::Mode::kFull);
  mon::MustAdd(reg.get(), "lag_bytes",
               std::make_shared<ComputedInt>([acks] { return acks->lag_bytes(); }),
               mon::Mode::kFull);
  mon::MustAdd(reg.get(), "oldest_unacked_age_seconds", std::make_shared<ComputedFloat>([acks] {
                 return acks->OldestUnackedAge(input::file::AckProgress::Clock::now());
               }),
               mon::Mode::kFull);
}

void Progress::Remove() {
  if (removed_) return;
  // Without the flag, the destructor would remove the id a second time and could drop a registry
  // added under it since.
  removed_ = true;
  files_->Remove(id_);
}

std::string StartTimeText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
  // secs is 0 and frac -1, which becomes 999 ms of second -1.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace kestrup::harvester::log
