/*
 * Keeps the states of followed files in memory and writes them to a registry file. New prepares
 * the directory and the file, Start loads the states and starts one worker, and Run takes batches
 * from the channel, stores them through OnEvents and writes them at once or when a flush timer
 * expires. Each write cleans up states first, encodes the rest into a temporary file and then
 * replaces the registry with it. Once started, batches and writes are handled on the worker, so
 * their counts and cleanup flags need no lock here.
 */
#include "kestrup/registrar/registrar.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "kestrup/registrar/migrate.h"
#include "kestrup/registrar/registry_json.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/paths/paths.h"
#include "platform/fileid.h"
#include "platform/fs.h"

namespace kestrup::registrar {
namespace {

using platform::Status;
using torva::monitoring::Int;

struct Metrics {
  std::shared_ptr<Int> states_update, states_cleanup, states_current;
  std::shared_ptr<Int> writes_total, writes_fail, writes_success;
};

// Registered once per process: every registrar of the process reports into the same counters.
Metrics& M() {
  static Metrics m = [] {
    auto* reg = torva::monitoring::Default();
    Metrics x;
    x.states_update = torva::monitoring::NewInt(reg, "registrar.states.update");
    x.states_cleanup = torva::monitoring::NewInt(reg, "registrar.states.cleanup");
    x.states_current = torva::monitoring::NewInt(reg, "registrar.states.current");
    x.writes_total = torva::monitoring::NewInt(reg, "registrar.writes.total");
    x.writes_fail = torva::monitoring::NewInt(reg, "registrar.writes.fail");
    x.writes_success = torva::monitoring::NewInt(reg, "registrar.writes.success");
    return x;
  }();
  return m;
}

const torva::logp::Logger& Log() {
  static const torva::logp::Logger log("registrar");
  return log;
}

std::string ResolveData(const std::string& path) {
  return torva::paths::Paths().Resolve(torva::paths::FileType::kData, path);
}

}  // namespace

// Merges entries that turn out to have the same ID and keeps the order of first appearance. For
// the IDs A, B, A the result is A, B: the third entry finds index 0 in the map and is merged into
// the state stored there.
std::vector<input::file::State> FixStates(std::vector<input::file::State> states) {
  std::unordered_map<std::string, size_t> first_of;
  std::vector<input::file::State> merged;
  merged.reserve(states.size());
  for (input::file::State& s : states) {
    s.id.clear();  // the key is computed from the loaded fields, never trusted from elsewhere
    // merged.size() is the index the state will get if it is new; for a known ID emplace changes
    // nothing and returns the earlier index.
    auto [it, fresh] = first_of.emplace(s.ID(), merged.size());
    if (fresh) {
      merged.push_back(std::move(s));
    } else {
      input::file::MergeStates(merged[it->second], s);
    }
  }
  return merged;
}

Registrar::Registrar(std::string registry_file, uint32_t perm, std::chrono::nanoseconds flush,
                     std::shared_ptr<SuccessLogger> out, platform::FileSystem& fs)
    : fs_(fs),
      out_(std::move(out)),
      registry_file_(std::move(registry_file)),
      file_mode_(perm),
      flush_timeout_(flush) {}

Registrar::~Registrar() { Stop(); }

platform::Result<std::unique_ptr<Registrar>> Registrar::New(const config::Registry& config,
                                                            std::shared_ptr<SuccessLogger> out,
                                                            platform::FileSystem& fs) {
  const std::string home = ResolveData(config.path);
  const std::string migrate =
      config.migrate_file.empty() ? std::string() : ResolveData(config.migrate_file);
  // Must come before Init: Init creates an empty data.json when there is none, and a migration
  // does not overwrite an existing data file, so the old states would be left behind.
  SKARVEL_RETURN_IF_ERROR(EnsureCurrent(home, migrate, config.permissions.mode));
  std::unique_ptr<Registrar> r(new Registrar(home + "/kestrup/data.json", config.permissions.mode,
                                             config.flush_timeout, std::move(out), fs));
  SKARVEL_RETURN_IF_ERROR(r->Init());
  return r;
}

Status Registrar::Init() {
  const std::string dir = platform::DirName(registry_file_);
  Status st = torva::paths::MkdirAll(dir, 0750);
  if (!st.ok()) {
    return Status::Error(
        fmt::format("Failed to created registry file dir {}: {}", dir, st.message()));
  }
  auto info = platform::StatPath(registry_file_);
  if (!info.ok()) {
    // Only a missing file leads to a new registry. Any other stat error is returned, since the
    // file may exist and hold states that an empty one would replace.
    if (info.status().code() != platform::Code::kNotFound) return info.status();
    torva::logp::Info("No registry file found under: {}. Creating a new registry file.",
                      registry_file_);
    // No states are loaded at this point, so this writes an empty registry, which LoadStates can
    // then read like any other.
    return WriteRegistry();
  }
  if (info->directory) {
    return Status::Invalid(
        fmt::format("Registry file path must be a file. {} is a directory.", registry_file_));
  }
  if (!info->regular) {
    return Status::Invalid(
        fmt::format("Registry file path is not a regular file: {}", registry_file_));
  }
  Log().Debugf("Registry file set to: {}", registry_file_);
  return Status::OK();
}

Status Registrar::LoadStates() {
  SKARVEL_ASSIGN_OR_RETURN(std::string text, platform::ReadWholeFile(fs_, registry_file_));
  torva::logp::Info("Loading registrar data from {}", registry_file_);
  auto decoded = DecodeStates(text);
  if (!decoded.ok()) {
    return Status::Invalid(fmt::format("Error decoding states: {}", decoded.status().message()));
  }
  std::vector<input::file::State> states = FixStates(std::move(*decoded));
  // No reader owns a state that was just loaded, so each is marked finished and its ttl unclaimed
  // until an input takes it up.
  for (input::file::State& s : states) {
    s.finished = true;
    s.ttl = input::file::kTTLUnclaimed;
  }
  size_t n = states.size();
  states_.SetStates(std::move(states));
  torva::logp::Info("States Loaded from registrar: {}", n);
  return Status::OK();
}

Status Registrar::Start() {
  if (worker_.joinable()) return Status::OK();
  // Loading is done before the worker exists, so nothing else uses the states yet. A failed load
  // leaves no thread behind, and Start can be called again.
  Status st = LoadStates();
  if (!st.ok()) return Status(st.code(), fmt::format("Error loading state: {}", st.message()));
  worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  return Status::OK();
}

// Can be called repeatedly, also from the destructor: after the join the worker is no longer
// joinable. It returns only when Run has made its last write.
void Registrar::Stop() {
  if (!worker_.joinable()) return;
  torva::logp::Info("Stopping Registrar");
  worker_.request_stop();
  worker_.join();
}

void Registrar::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  Log().Debugf("Starting Registrar");
  // Clock::time_point::max() while no flush timer runs.
  Clock::time_point flush_at = Clock::time_point::max();
  while (true) {
    // Comes back with a batch, or with nothing on a stop request or when flush_at is reached. A
    // batch is stored before the stop request is looked at, so one that is still delivered after
    // it is not lost.
    auto list = channel_.Receive(stop, flush_at);
    if (list.has_value()) {
      OnEvents(*list);
      // Without a flush timeout each batch is written at once, and the timer serves only to retry
      // a failed write.
      if (flush_timeout_.count() <= 0) {
        if (!FlushRegistry()) flush_at = Clock::now() + kRetryAfterFailure;
      } else if (flush_at == Clock::time_point::max()) {
        flush_at = Clock::now() + flush_timeout_;
      }
      continue;
    }
    if (stop.stop_requested()) break;
    if (flush_at != Clock::time_point::max() && Clock::now() >= flush_at) {
      flush_at = Clock::time_point::max();
      if (!FlushRegistry()) {
        // The longer of the two waits applies, so a very short flush timeout does not turn a
        // failing disk into a rapid series of writes.
        flush_at = Clock::now() + std::max<Clock::duration>(flush_timeout_, kRetryAfterFailure);
      }
    }
  }
  torva::logp::Info("Ending Registrar");
  (void)WriteRegistry();
}

void Registrar::OnEvents(const StatesChannel::List& states) {
  Log().Debugf("Processing {} events", states.size());
  const torva::common::Time now = torva::common::Time::Now();
  for (size_t i = 0; i < states.size(); ++i) {
    const input::file::State& s = *states[i];
    // A state followed by a newer one of the same file is replaced by it at once: the lines of a
    // batch mostly come from one file, and only the last of each run needs storing.
    const bool superseded = i + 1 < states.size() && !s.id.empty() && states[i + 1]->id == s.id;
    if (!superseded) states_.UpdateWithTs(s, now);
    if (!gc_enabled_ && (s.ttl.count() >= 0 || s.finished)) gc_enabled_ = true;
  }
  // Counts the states received, including the skipped ones: four in the example above, not three.
  M().states_update->Add(static_cast<int64_t>(states.size()));
  buffered_state_updates_ += static_cast<int>(states.size());
  Log().Debugf("Registrar state updates processed. Count: {}", states.size());
  gc_required_ = gc_enabled_;
}

// Returns whether the write succeeded, so that Run can arm a retry. The retry needs no list of
// what failed, as each write encodes the full set of states.
bool Registrar::FlushRegistry() {
  Status st = WriteRegistry();
  if (!st.ok()) {
    torva::logp::Err("Writing of registry returned error: {}. Continuing...", st.message());
  }
  if (out_) out_->Published(buffered_state_updates_);
  buffered_state_updates_ = 0;
  return st.ok();
}

// Runs only if a batch came in since the last cleanup and some state may be removable. States
// still pending keep gc_enabled_ set, so the next batch asks for another cleanup; with none
// pending, cleanup rests until a finished state or one with a ttl of zero or more arrives.
void Registrar::GCStates() {
  if (!gc_required_) return;
  int before = states_.Count();
  auto [removed, pending] = states_.Cleanup();
  M().states_cleanup->Add(removed);
  Log().Debugf("Registrar states cleaned up. Before: {}, After: {}, Pending: {}", before,
               before - removed, pending);
  gc_required_ = false;
  gc_enabled_ = pending > 0;
}

Status Registrar::WriteRegistry() {
  GCStates();
  // Encoded where the states are kept: a thousand followed files are not copied for every write.
  const int count = states_.Count();
  M().states_current->Set(count);
  M().writes_total->Inc();
  auto tmp = WriteTmpFile(count);
  if (!tmp.ok()) {
    M().writes_fail->Inc();
    return tmp.status();
  }
  // The registry is touched only now, when the complete text is on disk; a failure before this
  // point leaves the previous registry as it was.
  Status st = platform::ReplaceFileKeepOld(fs_, registry_file_, *tmp);
  if (!st.ok()) {
    M().writes_fail->Inc();
    return st;
  }
  Log().Debugf("Registry file updated. {} states written.", count);
  M().writes_success->Inc();
  return Status::OK();
}

platform::Result<std::string> Registrar::WriteTmpFile(int count) {
  Log().Debugf("Write registry file: {} ({})", registry_file_, count);
  // Lies beside the registry, for example data.json.new, and so in the same directory as the file
  // it will replace.
  std::string tmp = registry_file_ + ".new";
  // The text of the last write sets the capacity for this one: no growing copies on the way.
  text_.clear();
  EncodeStates(states_, &text_);
  Status st =
      platform::WriteFileDurable(fs_, tmp, text_, {.perm = file_mode_, .sync_writes = true});
  if (!st.ok()) {
    (void)fs_.Remove(tmp);
    torva::logp::Err("Failed to create tempfile ({}) for writing: {}", tmp, st.message());
    return st;
  }
  return tmp;
}

}  // namespace kestrup::registrar
