#include "libtorva/logp/core.h"

#include <fmt/format.h>

#include <mutex>

#include "libtorva/logp/observer.h"

namespace torva::logp {
namespace {

// Guards only the pointer swap; records hold their own snapshot while they are written. Never
// destroyed: a thread that outlives main (a forwarding task handing on its last events and
// closing its pipeline client) may still log while the exit handlers run.
std::atomic<std::shared_ptr<const CoreState>>& Installed() {
  static auto* state =
      new std::atomic<std::shared_ptr<const CoreState>>(std::make_shared<CoreState>());
  return *state;
}

bool PassesSelectors(const CoreState& core, std::string_view name) {
  if (!core.filter_debug) return true;
  return core.selectors.contains("*") || core.selectors.contains(name);
}

// Failures of the destination are reported on standard error and never reach the caller.
void ReportWriteError(const platform::Status& st) {
  std::string line = fmt::format("{} write error: {}\n",
                                 FormatTime(std::chrono::system_clock::now()), st.message());
  StderrOutput()->Write(Severity::kError, line).ok();
}

}  // namespace

std::shared_ptr<const CoreState> LoadCore() { return Installed().load(std::memory_order_acquire); }

void InstallCore(std::shared_ptr<const CoreState> state) {
  static std::mutex install_mu;  // installations are rare; keep them in order
  std::lock_guard lock(install_mu);
  std::shared_ptr<const CoreState> previous = Installed().load();
  if (previous && previous->output) previous->output->Sync().ok();
  int min_rank = state->min_rank;
  Installed().store(std::move(state), std::memory_order_release);
  detail::g_min_rank.store(min_rank, std::memory_order_relaxed);
  detail::g_generation.fetch_add(1, std::memory_order_release);
}

bool DebugEnabledFor(std::string_view name) {
  std::shared_ptr<const CoreState> core = LoadCore();
  return core->min_rank <= static_cast<int>(Level::kDebug) && PassesSelectors(*core, name);
}

void WriteRecord(int rank, Severity severity, std::string_view logger,
                 const std::source_location& caller, std::string_view message,
                 std::span<const Field> context, std::span<const Field> fields) {
  std::shared_ptr<const CoreState> core = LoadCore();
  if (rank < core->min_rank) return;
  if (severity == Severity::kDebug && !PassesSelectors(*core, logger)) return;
  if (!core->output && !core->observer) return;
  Entry entry{.time = std::chrono::system_clock::now(),
              .severity = severity,
              .logger = logger,
              .caller_file = caller.line() > 0 ? CallerPath(caller.file_name()) : "",
              .caller_line = static_cast<int>(caller.line()),
              .message = message,
              .context = context,
              .fields = fields};
  std::string line = Encode(entry, core->layout);
  if (core->observer) core->observer->Record(entry, line);
  if (core->output) {
    if (platform::Status st = core->output->Write(severity, line); !st.ok()) ReportWriteError(st);
  }
}

platform::Status Sync() {
  std::shared_ptr<const CoreState> core = LoadCore();
  return core->output ? core->output->Sync() : platform::Status::OK();
}

}  // namespace torva::logp
