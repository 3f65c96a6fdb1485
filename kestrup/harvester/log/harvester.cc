#include "kestrup/harvester/log/harvester.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "kestrup/channel/signal.h"
#include "kestrup/harvester/log/chain.h"
#include "kestrup/harvester/log/log_file.h"
#include "kestrup/harvester/log/logger.h"
#include "kestrup/harvester/log/message_event.h"
#include "kestrup/harvester/log/metrics.h"
#include "kestrup/harvester/log/open.h"
#include "kestrup/harvester/log/source.h"
#include "kestrup/harvester/log/stamp.h"
#include "kestrup/harvester/step_pool.h"
#include "kestrup/input/file/ack_progress.h"
#include "kestrup/input/file/state_os.h"
#include "libtorva/common/timer/timer_service.h"
#include "libtorva/logp/logger.h"
#include "libtorva/reader/message.h"
#include "libtorva/reader/multiline/multiline.h"
#include "libtorva/reader/readjson/merge.h"

namespace kestrup::harvester::log {

const torva::logp::Logger& Logger() {
  static const torva::logp::Logger log("harvester");
  return log;
}

namespace {

std::string PatternList(const std::vector<torva::common::match::Matcher>& patterns) {
  std::string out = "[";
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += ' ';
    out += patterns[i].String();
  }
  return out + "]";
}

constexpr auto kSizeRefresh = std::chrono::seconds(30);

// Lines one step on the shared pool reads before it lets other harvesters have the thread.
constexpr int kStepLines = 4096;

// Schedules on the process's shared timer service: a running harvester owns no timer thread.
torva::common::timer::NextFn Every(torva::common::timer::Clock::duration period) {
  return [period](torva::common::timer::Clock::time_point now) { return now + period; };
}
}  // namespace

struct Harvester::Impl {
  Config config;
  std::shared_ptr<input::file::States> states;
  StatePublisher publish_state;
  OutletFactory outlet_factory;
  torva::UUID id{};
  std::function<void()> on_terminate;

  mutable std::mutex state_mu;
  input::file::State state;  // written by the reading task only, read by anyone under state_mu

  std::unique_ptr<Source> source;  // open between a successful Setup and clean-up
  std::unique_ptr<Chain> chain;
  std::unique_ptr<Progress> progress;
  // What the output has acknowledged of this file (see ack_progress.h); set by Setup.
  std::shared_ptr<input::file::AckProgress> acks;
  uint64_t acks_id = 0;
  std::optional<ContentStamper> stamper;
  std::atomic<bool> stateful{false};  // the open source has a file state to report

  std::stop_source done;
  std::once_flag stop_once;
  std::mutex wg_mu;
  std::condition_variable wg_cv;
  bool running = false;
  std::thread::id run_thread;  // the task in Run (or running a step), while running

  // Held from the start of reading to its end, by Run or across the steps of RunShared.
  std::shared_ptr<channel::Outleter> outlet;
  std::optional<Forwarder> forwarder;
  std::optional<torva::common::timer::TimerId> timeout_timer;
  std::optional<torva::common::timer::TimerId> size_timer;
  std::optional<std::stop_callback<std::function<void()>>> close_log;
  std::string name;
  torva::reader::Message msg;
  // The events' log.file ({"path": name}), one map shared by all of them.
  torva::common::Value file_field;

  // RunShared only. A parked harvester waits for its wake-up task on the pool; the stop takes
  // that task back and runs the final step at once.
  std::mutex park_mu;
  bool parked = false;  // guarded by park_mu
  StepPool::TaskId wake_id = 0;
  std::weak_ptr<kestrup::harvester::Harvester> self_weak;
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;
  std::function<void(platform::Status)> finished;
  std::chrono::steady_clock::time_point last_size_refresh;

  input::file::State CopyState() const {
    std::lock_guard lock(state_mu);
    return state;
  }
  // Assigns in place: the strings of the same file keep their storage.
  void SetState(const input::file::State& s) {
    std::lock_guard lock(state_mu);
    state = s;
  }

  void InternalStop() {
    std::call_once(stop_once, [this] {
      done.request_stop();
      if (progress) progress->Remove();
    });
  }

  // Registers the acknowledgement progress of the file being read from `state`.
  void TrackAcks(input::file::State& s) {
    acks = std::make_shared<input::file::AckProgress>(s.ID(), s.offset);
    acks_id = input::file::AckProgressTable::Shared().Add(acks);
    s.progress_id = acks_id;
  }

  void SendStateUpdate() {
    if (stateful.load(std::memory_order_acquire)) PublishState();
  }
  void PublishState() {
    input::file::State copy = CopyState();
    if (publish_state) publish_state(copy);
    Logger().Debugf("Update state: {}, offset: {}", copy.source, copy.offset);
    if (states) states->Update(std::move(copy));
  }

  // Tears down the reader chain before the source it reads, then closes the source.
  void CloseSource() {
    chain.reset();
    source->Close();
    source.reset();
    Metrics().open_files->Dec();
  }

  bool ShouldExportLine(const std::string& line) const {
    if (!config.include_lines.empty()) {
      bool any = false;
      for (const auto& m : config.include_lines) {
        if (m.Match(line)) {
          any = true;
          break;
        }
      }
      if (!any) {
        Logger().Debugf("Drop line as it does not match any of the include patterns {}",
                        PatternList(config.include_lines));
        return false;
      }
    }
    for (const auto& m : config.exclude_lines) {
      if (m.Match(line)) {
        Logger().Debugf("Drop line as it does match one of the exclude patterns{}",
                        PatternList(config.exclude_lines));
        return false;
      }
    }
    return true;
  }

  // Sends one message with `copy` (the state just behind it). False once the outlet is closed.
  bool OnMessage(Forwarder& forwarder, const input::file::StateRef& copy,
                 torva::reader::Message& msg, int64_t start_offset) {
    if (stateful.load(std::memory_order_relaxed) && states) states->Update(*copy);
    torva::Event event;
    if (!msg.IsEmpty() && ShouldExportLine(msg.content)) {
      FillMessageEvent(config.json, file_field, start_offset, msg, &event);
    }
    event.private_data = copy;
    // The forwarder logs "Input outlet closed" itself.
    return forwarder.Send(std::move(event)).ok();
  }

  // Logs why reading ended; true when reading goes on (an unparsable line is skipped).
  bool OnReadError(const platform::Status& err) {
    const std::string& name = source->Name();
    if (IsError(err, ErrFileTruncate())) {
      Logger().Infof("File was truncated. Begin reading file from offset 0: {}", name);
      std::lock_guard lock(state_mu);
      state.offset = 0;
      state.content = {};
      Metrics().truncated->Inc();
    } else if (IsError(err, ErrRemoved())) {
      Logger().Infof("File was removed: {}. Closing because close_removed is enabled.", name);
    } else if (IsError(err, ErrRenamed())) {
      Logger().Infof("File was renamed: {}. Closing because close_renamed is enabled.", name);
    } else if (IsError(err, ErrClosed())) {
      Logger().Infof("Reader was closed: {}. Closing.", name);
    } else if (torva::reader::IsEndOfFile(err)) {
      Logger().Infof("End of file reached: {}. Closing because close_eof is enabled.", name);
    } else if (IsError(err, ErrInactive())) {
      Logger().Infof("File is inactive: {}. Closing because close_inactive of {} reached.", name,
                     torva::cfg::FormatDuration(config.close_inactive));
    } else if (torva::reader::IsLineUnparsable(err)) {
      Logger().Infof("Skipping unparsable line in file: {}", name);
      return true;
    } else {
      Logger().Errorf("Read line error: {}; File: {}", err.message(), name);
    }
    return false;
  }

  enum class Loop { kFinished, kParked, kYield };

  // Reads and sends until an end (kFinished), until the file has nothing new in parking mode
  // (kParked), or after `budget` messages when budget >= 0 (kYield).
  Loop ReadLoop(int budget) {
    while (!done.stop_requested()) {
      if (budget >= 0 && budget-- == 0) return Loop::kYield;
      platform::Status err = chain->top()->Next(&msg);
      // A message that consumed bytes counts even when an error comes with it.
      if (msg.bytes > 0) {
        input::file::State copy = CopyState();
        if (copy.fileinfo) copy.file_state_os = input::file::GetOSState(*copy.fileinfo);
        // The identity key is cached once and travels with every copy: the state collections
        // look each copy up by it.
        if (copy.id.empty()) copy.ID();
        int64_t start = copy.offset;
        copy.offset += msg.bytes;
        if (stamper) stamper->Stamp(copy.offset, &copy.content);
        // The event and the pipeline's bookkeeping share this one copy.
        const input::file::StateRef sent(std::move(copy));
        if (!OnMessage(*forwarder, sent, msg, start)) return Loop::kFinished;
        progress->read_offset->Set(sent->offset);
        acks->Read(start, sent->offset, msg.ts);
        progress->last_event_published_time->Set(std::chrono::system_clock::now());
        progress->last_event_timestamp->Set(msg.ts);
        SetState(*sent);
      }
      if (!err.ok()) {
        if (IsError(err, ErrWouldWait())) return Loop::kParked;
        if (!OnReadError(err)) return Loop::kFinished;
      }
    }
    return Loop::kFinished;
  }

  // Everything before the first read. False when stopped before starting (onTerminate has run).
  // `shared`: running in steps on the pool, which refresh the size themselves (a timer firing
  // costs a thread start, too much for a thousand idle files).
  bool Begin(bool shared) {
    outlet = channel::CloseOnSignal(outlet_factory(), done.get_token());
    // In steps, every step ends with a flush of the events it sent.
    forwarder.emplace(outlet, /*bursts=*/shared);
    {
      std::lock_guard lock(wg_mu);
      if (done.stop_requested()) {
        if (on_terminate) on_terminate();
        return false;
      }
      running = true;
      run_thread = std::this_thread::get_id();
    }
    Metrics().started->Inc();
    Metrics().running->Inc();
    name = CopyState().source;
    file_field = LogFileField(name);
    if (!chain) return true;
    // The internal stop closes the file reader, which ends a read waiting in back-off.
    close_log.emplace(done.get_token(), [this] { chain->log()->Close(); });
    torva::common::timer::TimerService& timers = torva::common::timer::TimerService::Shared();
    if (config.close_timeout > std::chrono::nanoseconds::zero()) {
      timeout_timer = timers.ScheduleOnce(
          std::chrono::duration_cast<torva::common::timer::Clock::duration>(config.close_timeout),
          [this, name = name](std::stop_token) {
            if (done.stop_requested()) return;
            Logger().Infof("Closing harvester because close_timeout was reached: {}", name);
            InternalStop();
          });
    }
    Logger().Infof("Harvester started for file: {}", name);
    if (shared) {
      last_size_refresh = std::chrono::steady_clock::now();
      return true;
    }
    size_timer = timers.Schedule(Every(kSizeRefresh), [this](std::stop_token) {
      if (!done.stop_requested()) UpdateSize();
    });
    return true;
  }

  // Everything after the last read: the final state, onTerminate, and the wake of Stop.
  void End() {
    InternalStop();
    torva::common::timer::TimerService& timers = torva::common::timer::TimerService::Shared();
    // Cancel waits for a firing in progress, so neither job outlives this point.
    if (timeout_timer) timers.Cancel(*timeout_timer);
    if (size_timer) timers.Cancel(*size_timer);
    timeout_timer.reset();
    size_timer.reset();
    close_log.reset();
    Cleanup();
    Metrics().running->Dec();
    // onTerminate runs before Stop may return, so whoever stops the harvester can rely on it
    // having finished.
    if (on_terminate) on_terminate();
    {
      std::lock_guard lock(wg_mu);
      running = false;
    }
    wg_cv.notify_all();
    forwarder.reset();
    outlet.reset();
  }

  // One step of RunShared on a pool thread.
  void Step(const std::shared_ptr<kestrup::harvester::Harvester>& self) {
    {
      std::lock_guard lock(wg_mu);
      run_thread = std::this_thread::get_id();
    }
    Loop r = chain ? ReadLoop(kStepLines) : Loop::kFinished;
    forwarder->Flush();
    if (r != Loop::kFinished) {
      // A parked harvester wakes at least every max_backoff, so the size stays about as fresh as
      // with a timer of its own.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_size_refresh >= kSizeRefresh) {
        last_size_refresh = now;
        UpdateSize();
      }
    }
    StepPool& pool = StepPool::Shared();
    if (r == Loop::kYield) {
      pool.Post([self] { Of(self).Step(self); });
      return;
    }
    if (r == Loop::kParked) {
      std::lock_guard lock(park_mu);
      if (!done.stop_requested()) {
        parked = true;
        wake_id = pool.PostAfter(chain->log()->parked_for(), [self] {
          Impl& h = Of(self);
          {
            std::lock_guard lock(h.park_mu);
            h.parked = false;
          }
          h.Step(self);
        });
        return;
      }
    }
    wake_on_stop.reset();
    End();
    auto f = std::move(finished);
    finished = nullptr;
    f(platform::Status::OK());
  }

  // Called by the stop: a parked harvester is taken off the pool's timer and finishes now.
  void WakeOnStop() {
    std::shared_ptr<kestrup::harvester::Harvester> self = self_weak.lock();
    if (!self) return;
    std::lock_guard lock(park_mu);
    // Not parked: a step runs or is about to, and it sees the stop.
    if (!parked || !StepPool::Shared().Cancel(wake_id)) return;
    parked = false;
    StepPool::Shared().Post([self] { Of(self).Step(self); });
  }

  static Impl& Of(const std::shared_ptr<kestrup::harvester::Harvester>& self) {
    return *static_cast<Harvester&>(*self).impl_;
  }

  void UpdateSize() {
    auto info = source->Stat();
    if (!info.ok()) {
      Logger().Errorf("Error updating file size: {}; File: {}", info.status().message(),
                      source->Name());
      return;
    }
    progress->size->Set(info->size);
    acks->SawSize(info->size);
  }

  void Cleanup() {
    std::string name;
    {
      std::lock_guard lock(state_mu);
      state.finished = true;
      name = state.source;
      // The marks of the last position that reading reached, as exact as they get: the final
      // state is what a restart resumes from.
      if (stamper && state.offset > 0) stamper->Stamp(state.offset, &state.content);
    }
    stamper.reset();
    Logger().Debugf("Stopping harvester for file: {}", name);
    if (source) {
      CloseSource();
      Logger().Debugf("Closing file: {}", name);
      SendStateUpdate();
    } else {
      Logger().Warnf("Stopping harvester, NOT closing file as file info not available: {}", name);
    }
    if (acks_id != 0) input::file::AckProgressTable::Shared().Close(acks_id);
    Metrics().closed->Inc();
    Logger().Debugf("harvester cleanup finished for file: {}", name);
  }
};

Harvester::Harvester(Config config, std::shared_ptr<input::file::States> states,
                     StatePublisher publish_state, OutletFactory outlet_factory,
                     input::file::State state)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->states = std::move(states);
  impl_->publish_state = std::move(publish_state);
  impl_->outlet_factory = std::move(outlet_factory);
  impl_->state = std::move(state);
  impl_->id = torva::NewRandomUUID();
}

Harvester::~Harvester() {
  impl_->InternalStop();
  // Set up but never run: nobody else will release the file.
  if (impl_->source) impl_->CloseSource();
  if (impl_->acks_id != 0) input::file::AckProgressTable::Shared().Close(impl_->acks_id);
}

platform::Result<std::shared_ptr<Harvester>> Harvester::New(
    const torva::cfg::Config& input_subtree, std::shared_ptr<input::file::States> states,
    StatePublisher publish_state, OutletFactory outlet_factory, input::file::State state) {
  SKARVEL_ASSIGN_OR_RETURN(Config config, UnpackConfig(input_subtree));
  if (config.clean_inactive > std::chrono::nanoseconds::zero()) state.ttl = config.clean_inactive;
  return std::shared_ptr<Harvester>(new Harvester(std::move(config), std::move(states),
                                                  std::move(publish_state),
                                                  std::move(outlet_factory), std::move(state)));
}

platform::Status Harvester::Setup() {
  Impl& h = *impl_;
  input::file::State state = h.CopyState();
  auto opened = OpenSource(h.config, &state);
  if (!opened.ok()) {
    return platform::Status(
        opened.status().code(),
        "Harvester setup failed. Unexpected file opening error: " + opened.status().message());
  }
  h.source = std::move(opened->source);
  h.stateful.store(h.source->HasState(), std::memory_order_release);
  h.SetState(state);

  auto chain = Chain::New(h.source.get(), std::move(opened->encoding), h.config);
  if (!chain.ok()) {
    h.source->Close();
    h.source.reset();
    Metrics().open_files->Dec();
    return platform::Status(chain.status().code(),
                            "Harvester setup failed. Unexpected encoding line reader error: " +
                                chain.status().message());
  }
  h.chain = std::move(*chain);
  if (h.stateful.load(std::memory_order_relaxed)) {
    h.chain->log()->Seed(opened->head, opened->tail);
    h.stamper.emplace(h.chain->log());
    if (state.offset > 0) h.stamper->Stamp(state.offset, &state.content);
  }
  h.TrackAcks(state);
  h.SetState(state);

  h.progress = std::make_unique<Progress>(torva::UUIDString(h.id), h.acks);
  h.progress->name->Set(state.source);
  h.progress->start_time->Set(StartTimeText(std::chrono::system_clock::now()));
  h.progress->read_offset->Set(state.offset);
  auto info = h.source->Stat();
  if (!info.ok()) return info.status();
  h.progress->size->Set(info->size);
  h.acks->SawSize(info->size);

  Logger().Debugf("Harvester setup successful. Line terminator: {}",
                  static_cast<int>(h.chain->terminator()));
  return platform::Status::OK();
}

platform::Status Harvester::Run() {
  Impl& h = *impl_;
  if (!h.Begin(false)) return platform::Status::OK();
  if (h.chain) h.ReadLoop(-1);
  h.End();
  return platform::Status::OK();
}

bool Harvester::RunsShared() const {
  // A multi-line reader reads below through a time-out task of its own and must not see the end
  // of the data as an error, and the container-log reader must not hand on half of a split line
  // when the rest is not written yet; such harvesters keep a task each.
  return !impl_->config.multiline.has_value() && impl_->config.docker_json.IsNil();
}

void Harvester::RunShared(std::shared_ptr<kestrup::harvester::Harvester> self,
                          std::function<void(platform::Status)> finished) {
  Impl& h = *impl_;
  if (!h.Begin(true)) {
    finished(platform::Status::OK());
    return;
  }
  h.finished = std::move(finished);
  h.self_weak = self;
  if (h.chain) h.chain->log()->SetParking(true);
  h.wake_on_stop.emplace(h.done.get_token(), [&h] { h.WakeOnStop(); });
  StepPool::Shared().Post([self = std::move(self)] { Impl::Of(self).Step(self); });
}

void Harvester::Stop() {
  impl_->InternalStop();
  std::unique_lock lock(impl_->wg_mu);
  // Called from Run's own task (from onTerminate): waiting would never end.
  if (impl_->running && impl_->run_thread == std::this_thread::get_id()) return;
  impl_->wg_cv.wait(lock, [this] { return !impl_->running; });
}

torva::UUID Harvester::ID() const { return impl_->id; }

void Harvester::SendStateUpdate() { impl_->SendStateUpdate(); }

input::file::State Harvester::GetState() const { return impl_->CopyState(); }

void Harvester::SetOnTerminate(std::function<void()> f) { impl_->on_terminate = std::move(f); }

}  // namespace kestrup::harvester::log
