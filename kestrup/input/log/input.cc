/*
 * Turns the configured path patterns into running harvesters and keeps the stored file states in
 * step with the disk. Run scans once: a file found gets a fresh state, is looked up in states_,
 * and is then ignored, started, resumed, restarted or recorded as renamed; cleaning of states
 * follows. States the input changes itself go through UpdateState, which writes states_ and sends
 * a state-only event on outlet_, while harvesters publish theirs on state_outlet_. New must
 * succeed before Run, and Stop takes effect once, whether the owner, Wait, the watcher or the
 * destructor gets there first.
 */
#include "kestrup/input/log/input.h"

#include <fmt/format.h>

#include "kestrup/channel/signal.h"
#include "kestrup/harvester/log/harvester.h"
#include "kestrup/input/log/files.h"
#include "kestrup/input/log/glob.h"
#include "libtorva/common/time.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"

namespace kestrup::input::log {

using platform::Status;
namespace monitoring = torva::monitoring;

namespace {

const torva::logp::Logger& Log() {
  static const torva::logp::Logger log("input");
  return log;
}

// A counter of the default registry, shared with whoever else counts under the same name.
std::shared_ptr<monitoring::Int> SharedCounter(std::string_view name) {
  monitoring::Registry* reg = monitoring::Default();
  if (auto v = std::dynamic_pointer_cast<monitoring::Int>(reg->Get(name))) return v;
  auto v = std::make_shared<monitoring::Int>();
  if (reg->Add(name, v, monitoring::Mode::kReported).ok()) return v;
  // Add also fails when another thread registered the name after the Get above; the second look
  // picks up that counter, so both count in one place.
  if (auto other = std::dynamic_pointer_cast<monitoring::Int>(reg->Get(name))) return other;
  return v;  // the name is taken by another kind of variable: count unseen rather than fail
}

struct Counters {
  std::shared_ptr<monitoring::Int> skipped = SharedCounter("kestrup.harvester.skipped");
  std::shared_ptr<monitoring::Int> renamed = SharedCounter("kestrup.input.log.files.renamed");
  std::shared_ptr<monitoring::Int> truncated = SharedCounter("kestrup.input.log.files.truncated");
};
const Counters& Metrics() {
  static const Counters counters;
  return counters;
}

// A state without fileinfo counts as modified at the epoch, so its age is decades. A modification
// time in the future gives a negative age, which exceeds no limit.
int64_t SinceModified(const input::file::State& state) {
  const int64_t mtime = state.fileinfo ? state.fileinfo->mtime_ns : 0;
  return torva::common::Time::Now().UnixNanos() - mtime;
}

// Items are separated by one space, so "a" and "b" give "[a b]" and an empty list gives "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The state the way a failure message shows it.
std::string StateText(const input::file::State& s) {
  std::string meta;
  for (const auto& [k, v] : s.meta) meta += fmt::format("{}{}:{}", meta.empty() ? "" : " ", k, v);
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format(
      "{{Id:{} Finished:{} Source:{} Offset:{} TTL:{} Type:{} Meta:map[{}] FileStateOS:{}}}",
      s.ID(), s.finished, s.source, s.offset, s.ttl.count(), s.type, meta,
      s.file_state_os.String());
}

}  // namespace

// Unwraps the concrete pointer and wraps it again as the interface the factory must return; an
// error from Input::New passes through.
platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Input> in,
                           Input::New(settings, std::move(connector), context));
  return std::unique_ptr<input::Input>(std::move(in));
}

platform::Result<std::unique_ptr<Input>> Input::New(const torva::cfg::Config& settings,
                                                    std::shared_ptr<channel::Connector> connector,
                                                    const Context& context) {
  // A failed connect returns before an Input exists, so there is nothing to close on this path.
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet, connector->Connect(settings));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Input> in(new Input());
  in->cfg_ = settings;
  in->outlet_ = outlet;
  in->forwarder_ = std::make_shared<channel::SubOutletForwarder>(outlet);
  // Tied to torva_done and not to done: when only this input is to end, the state outlet stays
  // open until Stop has waited for the harvesters, whose last states go through it. A token that
  // can never be stopped is passed as no token.
  in->state_outlet_ = channel::CloseOnSignal(
      channel::SubOutlet(outlet), context.torva_done.stop_possible()
                                      ? std::optional<std::stop_token>(context.torva_done)
                                      : std::nullopt);
  in->done_ = context.done;
  in->meta_ = context.meta;

  // From here on a failure closes both outlets again (through the destructor's Stop).
  auto unpacked = UnpackConfig(settings);
  if (!unpacked.ok()) return unpacked.status();
  in->config_ = std::move(*unpacked);

  // The harvester settings are checked once here, so that a bad one refuses the input.
  auto trial = harvester::log::Harvester::New(
      settings, in->states_, [](const input::file::State&) { return false; },
      [] { return std::shared_ptr<channel::Outleter>(); }, input::file::State{});
  // The trial was built with a publisher that refuses events and a factory of null outlets,
  // because only the check of its settings matters here.
  if (!trial.ok()) return trial.status();

  if (in->config_.paths.empty()) {
    return Status::Invalid("each input must have at least one path defined");
  }
  // Needs config_, meta_ and outlet_ in place: states are matched against paths, exclusions and
  // meta, and claimed ones are sent through outlet_. It comes before any scan, so the first Run
  // finds the stored offsets instead of taking the files for new.
  SKARVEL_RETURN_IF_ERROR(in->LoadStates(context.states));
  Log().Infof("Configured paths: {}", ListText(in->config_.paths));

  // The input also ends when the collector closes its outlets.
  in->watcher_ = std::jthread([self = in.get(), done = in->done_, out = outlet->Done(),
                               state_out = in->state_outlet_->Done()](std::stop_token own) {
    // The result is the position of a stopped token in the list. Position 0 is the watcher's own
    // stop request, made by the destructor, which has already called Stop; the other three mean
    // that the input has to end from here.
    if (channel::WaitAny({own, done, out, state_out}) > 0) self->Wait();
  });
  return in;
}

// The watcher is joined while every member still exists, because its lambda holds a plain pointer
// to this input. It is not joinable when New failed before starting it.
Input::~Input() {
  Stop();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

// Several threads may arrive here; std::call_once holds later callers back until the first has
// finished, so the outlets are closed when Stop returns to anyone. Harvesters are stopped first,
// since they still send through the outlets that are closed next.
void Input::Stop() {
  std::call_once(stop_once_, [this] {
    harvesters_.Stop();
    if (state_outlet_) (void)state_outlet_->Close();
    if (outlet_) (void)outlet_->Close();
  });
}

void Input::Wait() {
  harvesters_.WaitForCompletion();
  Stop();
}

void Input::Run() {
  torva::logp::Debug("input", "Start next scan");
  if (config_.tail_files) {
    // On the first scan every file counts as too old: new files are recorded at their end.
    const auto ignore_older = config_.ignore_older;
    // One nanosecond is the smallest value that IsIgnoreOlder takes as enabled. A new file of 10
    // bytes, written a moment ago, is thus recorded as finished at offset 10, and only bytes added
    // later are read.
    config_.ignore_older = std::chrono::nanoseconds(1);
    Scan();
    // With the configured limit back and tail_files off, a file that first appears in a later scan
    // is read from its start unless ignore_older applies to it.
    config_.ignore_older = ignore_older;
    config_.tail_files = false;
  } else {
    Scan();
  }

  if (config_.clean_inactive.count() > 0 || config_.clean_removed) {
    const int before = states_->Count();
    auto [removed, pending] = states_->Cleanup();
    (void)removed;
    Log().Debugf("input states cleaned up. Before: {}, After: {}, Pending: {}", before,
                 states_->Count(), pending);
  }
  // Runs after Cleanup, so a state marked for dropping here stays in states_ until the Cleanup of
  // the next Run takes it out.
  if (config_.clean_removed) CleanRemoved();
}

void Input::CleanRemoved() {
  for (input::file::State& state : states_->GetStates()) {
    // A file the scan has just found still exists; only its identity needs comparing.
    if (auto seen = scanned_.find(state.source); seen != scanned_.end()) {
      // Another identity under the same path means that a different file took the place of the one
      // this state describes.
      if (seen->second != state.file_state_os) {
        Log().Debugf("Remove state for file as file removed or renamed: {}", state.source);
        RemoveState(std::move(state));
      }
      continue;
    }
    auto info = platform::StatPath(state.source);
    if (!info.ok()) {
      // Only a definite "not found" drops the state. Another error, such as a missing permission,
      // does not show that the file is gone, and dropping the state then would lose its offset and
      // have the file read again from the start.
      if (info.status().code() == platform::Code::kNotFound) {
        Log().Debugf("Remove state for file as file removed: {}", state.source);
        RemoveState(std::move(state));
      } else {
        Log().Errorf("input state for {} was not removed: {}", state.source,
                     info.status().message());
      }
      continue;
    }
    // Reached when the path exists although the scan did not record it; the identity decides here
    // as well.
    if (input::file::GetOSState(*info) != state.file_state_os) {
      Log().Debugf("Remove state for file as file removed or renamed: {}", state.source);
      RemoveState(std::move(state));
    }
  }
}

void Input::RemoveState(input::file::State state) {
  // An unfinished state belongs to a harvester that still works with it. It is left alone, and a
  // later scan can drop it once it is finished.
  if (!state.finished) {
    Log().Debugf("State for file not removed because harvester not finished: {}", state.source);
    return;
  }
  // The mark travels with the event, so the registry learns of the removal as well as states_.
  state.ttl = input::file::kTTLDropNow;
  Status st = UpdateState(std::move(state));
  if (!st.ok()) Log().Errorf("File cleanup state update error: {}", st.message());
}

void Input::Scan() {
  std::map<std::string, platform::FileInfo> files = GetFiles(config_);
  scanned_.clear();
  auto sorted = SortFiles(files, config_.scan_sort, config_.scan_order);
  if (!sorted.ok()) {
    Log().Errorf("Failed to sort files during scan due to error {}", sorted.status().message());
    sorted = SortFiles(files, "", "");
  }
  for (FileSortInfo& f : *sorted) {
    // Checked before each file, so a stop during a long scan starts no harvester for the files
    // that remain.
    if (done_.stop_requested()) {
      Log().Infof("Scan aborted because input stopped.");
      return;
    }
    auto path = AbsPath(f.path);
    if (!path.ok()) {
      Log().Errorf("Skipping file {} due to error {}", f.path, path.status().message());
      continue;
    }
    Log().Debugf("Check file for harvesting: {}", *path);
    // Keyed by the absolute, cleaned path, the same text that goes into the state's source,
    // because CleanRemoved looks entries up by source.
    scanned_[*path] = input::file::GetOSState(f.info);
    input::file::State new_state = input::file::NewState(f.info, *path, config_.type, meta_);
    // The match does not depend on the path: a renamed file finds its old state here, with the old
    // name still in its source, and HandleExistingFile relies on that.
    input::file::State last = states_->FindPrevious(new_state);

    // Tested before the new-file case, so an old file without a state is recorded at its end and
    // not read.
    if (IsIgnoreOlder(new_state)) {
      Status st = HandleIgnoreOlder(last, std::move(new_state));
      if (!st.ok()) Log().Errorf("Updating ignore_older state error: {}", st.message());
      continue;
    }
    if (last.IsEmpty()) {
      Log().Debugf("Start harvester for new file: {}", new_state.source);
      Status st = StartHarvester(new_state, 0);
      // A full limit is a normal condition and logged at debug level only. No state was stored for
      // the file, so the next scan finds it new again and makes another attempt.
      if (st.message() == kHarvesterLimitReached) {
        Log().Debugf("Harvester could not be started on new file: {}, Err: {}", new_state.source,
                     st.message());
      } else if (!st.ok()) {
        Log().Errorf("Harvester could not be started on new file: {}, Err: {}", new_state.source,
                     st.message());
      }
      continue;
    }
    HandleExistingFile(std::move(new_state), std::move(last));
  }
}

// Takes the first case that fits: grown, shrunk, renamed, unchanged. The size counts only for a
// finished state; otherwise a harvester still has the file. With offset 6, size 9 resumes at 6,
// size 2 starts again at 0, and size 6 under a new name only moves the state. A file both renamed
// and grown is resumed under its new name, because new_state carries the new source.
void Input::HandleExistingFile(input::file::State new_state, input::file::State old_state) {
  Log().Debugf("Update existing file for harvesting: {}, offset: {}", new_state.source,
               old_state.offset);
  const int64_t size = new_state.fileinfo ? new_state.fileinfo->size : 0;
  if (old_state.finished && size > old_state.offset) {
    Log().Debugf("Resuming harvesting of file: {}, offset: {}, new size: {}", new_state.source,
                 old_state.offset, size);
    // The harvester compares these with the file before it resumes.
    new_state.content = old_state.content;
    Status st = StartHarvester(new_state, old_state.offset);
    if (!st.ok()) {
      Log().Errorf("Harvester could not be started on existing file: {}, Err: {}", new_state.source,
                   st.message());
    }
    return;
  }
  if (old_state.finished && size < old_state.offset) {
    Log().Debugf(
        "Old file was truncated. Starting from the beginning: {}, offset: {}, new size: {} ",
        new_state.source, old_state.offset, size);
    Status st = StartHarvester(new_state, 0);
    if (!st.ok()) {
      Log().Errorf("Harvester could not be started on truncated file: {}, Err: {}",
                   new_state.source, st.message());
    }
    Metrics().truncated->Inc();
    return;
  }
  if (!old_state.source.empty() && old_state.source != new_state.source) {
    Log().Debugf("File rename was detected: {} -> {}, Current offset: {}", old_state.source,
                 new_state.source, old_state.offset);
    // While a harvester runs, the state keeps its old name; a scan after it has finished still
    // sees the two names differ and moves the state then.
    if (old_state.finished) {
      Log().Debugf("Updating state for renamed file: {} -> {}, Current offset: {}",
                   old_state.source, new_state.source, old_state.offset);
      old_state.source = new_state.source;
      Status st = UpdateState(old_state);
      if (!st.ok()) Log().Errorf("File rotation state update error: {}", st.message());
      Metrics().renamed->Inc();
    } else {
      Log().Debugf("File rename detected but harvester not finished yet.");
    }
  }
  if (old_state.finished) {
    Log().Debugf("File didn't change: {}", new_state.source);
  } else {
    Log().Debugf("Harvester for file is still running: {}", new_state.source);
  }
}

// Only a file without a state gets one. A known file keeps its stored offset, so if it is modified
// again, reading goes on from there and no unread part is skipped.
Status Input::HandleIgnoreOlder(const input::file::State& last, input::file::State new_state) {
  Log().Debugf("Ignore file because ignore_older reached: {}", new_state.source);
  if (last.IsEmpty()) {
    // With clean_inactive at 48h, a file last modified 72h ago gets no state, since a state for a
    // file idle that long is one the setting wants gone.
    if (IsCleanInactive(new_state)) {
      Log().Debugf("Do not write state for ignore_older because clean_inactive reached");
      return Status::OK();
    }
    // Recorded as read to its end, so that only what is appended later is read.
    new_state.offset = new_state.fileinfo ? new_state.fileinfo->size : 0;
    new_state.finished = true;
    return UpdateState(std::move(new_state));
  }
  if (!last.finished) {
    Log().Infof(
        "File is falling under ignore_older before harvesting is finished. Adjust your close_* "
        "settings: {}",
        new_state.source);
  }
  return Status::OK();
}

bool Input::IsIgnoreOlder(const input::file::State& state) const {
  // Zero switches the limit off. Both sides are nanoseconds and the comparison is strict, so a
  // file exactly at the limit is still read.
  return config_.ignore_older.count() > 0 && SinceModified(state) > config_.ignore_older.count();
}

bool Input::IsCleanInactive(const input::file::State& state) const {
  return config_.clean_inactive.count() > 0 &&
         SinceModified(state) > config_.clean_inactive.count();
}

Status Input::UpdateState(input::file::State state) {
  // The drop mark must survive this step, or a removal would turn into a state with a fresh
  // lifetime.
  if (config_.clean_inactive.count() > 0 && state.ttl != input::file::kTTLDropNow) {
    state.ttl = config_.clean_inactive;
  }
  // The input's own updates advance no harvester's acknowledged offset (lag metrics).
  state.progress_id = 0;
  // Must come before the move into the event below. It also means that states_ is up to date even
  // when the outlet refuses the event.
  states_->Update(state);
  torva::Event event;
  event.private_data = std::move(state);
  if (!outlet_->OnEvent(std::move(event))) {
    Log().Infof("input outlet closed");
    return Status::Cancelled("input outlet closed");
  }
  return Status::OK();
}

Status Input::StartHarvester(input::file::State state, int64_t offset) {
  // The place is taken first and checked afterwards, so two starts at once could not both get the
  // last one. With harvester_limit 1 and one harvester running, fetch_add returns 1, running is 2,
  // and the place is given back. A limit of 0 means no limit.
  const uint32_t running = num_harvesters_->fetch_add(1) + 1;
  if (config_.harvester_limit > 0 && running > config_.harvester_limit) {
    num_harvesters_->fetch_sub(1);
    Metrics().skipped->Inc();
    return Status(platform::Code::kExists, kHarvesterLimitReached);
  }
  // Takes this harvester off the count exactly once, whether it ran or failed before.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Both the terminate callback and the failure paths below may call this; exchange lets only the
  // first call subtract. It holds the shared counter and not the input, so it does not depend on
  // the input's lifetime.
  auto release = [num = num_harvesters_, released] {
    if (!released->exchange(true)) num->fetch_sub(1);
  };

  // Marks the file as being read: HandleExistingFile starts a harvester only for a finished state.
  state.finished = false;
  if (offset == 0) state.content = {};  // marks describe bytes before the offset only
  state.offset = offset;
  auto publish = [out = state_outlet_](const input::file::State& s) {
    torva::Event event;
    event.private_data = s;
    return out->OnEvent(std::move(event));
  };
  // The outlet is passed as a factory on the shared forwarder, so each call gives the harvester a
  // sub-outlet of its own.
  auto h = harvester::log::Harvester::New(
      cfg_, states_, std::move(publish), [f = forwarder_] { return f->NewSub(); },
      std::move(state));
  if (!h.ok()) {
    release();
    return h.status();
  }
  (*h)->SetOnTerminate(release);
  Status st = (*h)->Setup();
  if (!st.ok()) {
    release();
    return Status(st.code(), fmt::format("error setting up harvester: {}", st.message()));
  }
  (*h)->SendStateUpdate();
  // The starting state was sent on this thread before the harvester runs, so starting states leave
  // in scan order even though harvesters run side by side.
  st = harvesters_.Start(*h);
  if (!st.ok()) {
    (*h)->Stop();
    // Without this, a start that was refused before the terminate callback could run would hold
    // its place for good and count against harvester_limit.
    release();
  }
  return st;
}

// Works on the text of the path, so a stored state can be claimed even when its file is gone. The
// first pattern that matches settles the result: exclusions do not depend on the pattern, so
// trying further patterns could not change it.
bool Input::MatchesFile(const std::string& path) const {
  const std::string cleaned = CleanPath(path);
  for (const auto& pattern : config_.paths) {
    auto matched = MatchGlob(CleanPath(pattern), cleaned);
    if (!matched.ok()) {
      torva::logp::Debug("input", "Error matching glob: {}", matched.status().message());
      // One pattern that cannot be parsed must not keep the others from claiming the path.
      continue;
    }
    if (!*matched) continue;
    for (const auto& m : config_.exclude_files) {
      if (m.MatchString(cleaned)) return false;
    }
    return true;
  }
  return false;
}

bool Input::MatchesMeta(const input::file::MetaMap& meta) const {
  // Equal sizes and every own pair found in the other map together mean equal maps. Without the
  // size check, an input with no meta would claim a state that carries k:v.
  if (meta.size() != meta_.size()) return false;
  for (const auto& [k, v] : meta_) {
    auto it = meta.find(k);
    if (it == meta.end() || it->second != v) return false;
  }
  return true;
}

Status Input::LoadStates(const std::vector<input::file::State>& states) {
  std::vector<std::string> excludes;
  for (const auto& m : config_.exclude_files) excludes.push_back(m.String());
  Log().Debugf("exclude_files: {}. Number of states: {}", ListText(excludes), states.size());
  for (input::file::State state : states) {
    if (!MatchesFile(state.source) || !MatchesMeta(state.meta)) continue;
    // UpdateState replaces this value with clean_inactive when that is set.
    state.ttl = input::file::kTTLNever;  // claimed: managed by this input from now on
    // Checked only after the path and meta tests, so an unfinished state of some other input does
    // not refuse this one.
    if (!state.finished) {
      return Status::Invalid(fmt::format(
          "Can only start an input when all related states are finished: {}", StateText(state)));
    }
    Status st = UpdateState(state);
    if (!st.ok()) {
      Log().Errorf("Problem putting initial state: {}", st.message());
      return st;
    }
  }
  Log().Debugf("input with previous states loaded: {}", states_->Count());
  return Status::OK();
}

}  // namespace kestrup::input::log
