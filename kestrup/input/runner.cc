/*
 * Drives one input from a worker thread. New looks up the type's factory and lets it build the
 * input; Start launches the worker, which scans at once and then repeats the scan after each
 * scan_frequency until Stop ends done_. With once set the worker makes a single pass and waits for
 * the input instead of stopping it, so once must be set before Start. RunnerFactory supplies New
 * with a connector and the registrar's states, and checks settings by building a runner that is
 * never started.
 */
#include "kestrup/input/runner.h"

#include <fmt/format.h>

#include <latch>

#include "kestrup/channel/signal.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"

namespace kestrup::input {
namespace {

namespace publisher = torva::publisher;

// The running-input list, published as "input" in the "state" namespace.
torva::monitoring::UniqueList& RunningInputs() {
  // Created at the first call and shared by every runner in the process, so the list is registered
  // once.
  static std::shared_ptr<torva::monitoring::UniqueList> list = torva::monitoring::NewUniqueList(
      torva::monitoring::GetNamespace("state")->GetRegistry(), "input");
  return *list;
}

// A pipeline that accepts and discards everything, for configuration checks.
class DiscardClient : public publisher::Client {
 public:
  platform::Status Close() override { return platform::Status::OK(); }
  void Publish(torva::Event) override {}
  void PublishAll(std::vector<torva::Event>) override {}
};
class DiscardPipeline : public publisher::PipelineConnector {
 public:
  platform::Result<std::unique_ptr<publisher::Client>> Connect() override {
    return std::unique_ptr<publisher::Client>(std::make_unique<DiscardClient>());
  }
  platform::Result<std::unique_ptr<publisher::Client>> ConnectWith(
      publisher::ClientConfig) override {
    return Connect();
  }
};

}  // namespace

platform::Result<std::unique_ptr<Runner>> Runner::New(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    std::stop_token torva_done, std::vector<input::file::State> states,
    std::shared_ptr<publisher::DynamicFields> dynamic_fields, const TypeRegistry& types) {
  std::unique_ptr<Runner> r(new Runner());
  r->torva_done_ = torva_done;
  SKARVEL_RETURN_IF_ERROR(settings.Unpack(&r->config_));
  // input_type wins even when type is set too: type defaults to "log", so an explicit "log" can't
  // be told from an absent one here. With type log and input_type redis the lookup below uses
  // redis.
  if (!r->config_.input_type.empty()) {
    torva::logp::Logger("cfgwarn").Warnf(
        "DEPRECATED: input_type input config is deprecated. Use type instead. Will be removed "
        "in version: 6.0.0");
    r->config_.type = r->config_.input_type;
  }
  const Factory* factory = types.Find(r->config_.type);
  if (factory == nullptr) {
    return platform::Status::Invalid(
        fmt::format("Error creating input. No such input type exist: '{}'", r->config_.type));
  }
  Context ctx;
  ctx.states = std::move(states);
  // done ends with this runner's Stop, torva_done with the agent's; an input gets both.
  ctx.done = r->done_.get_token();
  ctx.torva_done = torva_done;
  ctx.dynamic_fields = std::move(dynamic_fields);
  SKARVEL_ASSIGN_OR_RETURN(r->input_, (*factory)(settings, std::move(connector), ctx));
  return r;
}

Runner::~Runner() { Stop(); }

std::string Runner::String() const { return fmt::format("input [type={}]", config_.type); }

void Runner::Start() {
  if (started_) return;
  started_ = true;
  RunningInputs().Add(config_.type);
  // The latches are held by shared_ptr because Start may return, and drop its own first_pass,
  // before the worker has counted it down.
  auto first_pass = std::make_shared<std::latch>(1);
  finished_ = std::make_shared<std::latch>(1);
  worker_ = std::jthread([this, first_pass, finished = finished_](std::stop_token) {
    input_->Run();
    first_pass->count_down();
    Run(done_.get_token());
    if (once) {
      input_->Wait();
    } else {
      input_->Stop();
    }
    finished->count_down();
  });
  if (once) first_pass->wait();
}

void Runner::Run(std::stop_token done) {
  if (once) return;
  while (true) {
    // Taken after the previous pass has returned, so the wait comes on top of the pass: with a 10
    // s frequency and a pass of 3 s, passes start 13 s apart.
    auto deadline = std::chrono::steady_clock::now() + config_.scan_frequency;
    if (channel::WaitAny({done}, deadline) >= 0) {
      torva::logp::Info("input ticker stopped");
      return;
    }
    torva::logp::Debug("input", "Run input");
    input_->Run();
  }
}

void Runner::WaitFinished() {
  if (finished_) finished_->wait();
}

void Runner::Stop() {
  // Also covers a runner that New gave up on: its destructor calls Stop while input_ may still be
  // null.
  if (!started_ || stopped_) return;
  stopped_ = true;
  done_.request_stop();
  // Run once, the pass normally ends by itself (its harvesters close at their files' ends), but
  // a stop request of the agent must not wait for that: it stops the input at once.
  if (once && torva_done_.stop_requested()) input_->Stop();
  if (worker_.joinable()) worker_.join();
  RunningInputs().Remove(config_.type);
}

RunnerFactory::RunnerFactory(channel::Factory outlet, registrar::Registrar* registrar,
                             std::stop_token done, const TypeRegistry& types)
    : outlet_(std::move(outlet)), registrar_(registrar), done_(done), types_(types) {}

platform::Result<std::unique_ptr<Runner>> RunnerFactory::Create(
    std::shared_ptr<publisher::PipelineConnector> pipeline, const torva::cfg::Config& settings,
    std::shared_ptr<publisher::DynamicFields> dynamic_fields) const {
  auto connector = outlet_(std::move(pipeline));
  std::vector<input::file::State> states;
  if (registrar_ != nullptr) states = registrar_->GetStates();
  return Runner::New(settings, std::move(connector), done_, std::move(states),
                     std::move(dynamic_fields), types_);
}

platform::Status RunnerFactory::CheckConfig(const torva::cfg::Config& settings) const {
  // The type's factory really builds the input here; as the runner is never started, its Stop
  // returns early on destruction.
  return Create(std::make_shared<DiscardPipeline>(), settings).status();
}

}  // namespace kestrup::input
