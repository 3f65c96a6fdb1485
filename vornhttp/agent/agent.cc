/*
 * Wires the program's parts together for the command tree. RegisterPlugins fills the process-wide
 * registries, and MakeActionEnv hands out two factories that the command actions call later.
 * LoadPipeline builds the publishing pipeline from the settings and the output section, with a
 * reloader that can swap the output while the pipeline lives. CreateCollector builds the kestrup
 * collector around the publisher of the instance it is given. Registration has to come before
 * either factory runs, since both work from configuration that names registered types.
 */
#include "vornhttp/agent/agent.h"

#include <memory>
#include <utility>

#include "kestrup/cmd/root.h"
#include "kestrup/input/container/input.h"
#include "kestrup/input/input.h"
#include "kestrup/input/kafka/input.h"
#include "kestrup/input/log/register.h"
#include "kestrup/input/mqtt/input.h"
#include "kestrup/input/redis/input.h"
#include "kestrup/input/stdinput/input.h"
#include "kestrup/input/syslog/input.h"
#include "kestrup/input/tcp/input.h"
#include "kestrup/input/udp/input.h"
#include "kestrup/input/unix/input.h"
#include "kestrup/torvaer/kestrup.h"
#include "libtorva/cfgfile/reload_runner.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/console/console.h"
#include "libtorva/outputs/ferrow/output.h"
#include "libtorva/outputs/fileout/fileout.h"
#include "libtorva/outputs/kafka/output.h"
#include "libtorva/outputs/redis/output.h"
#include "libtorva/processors/builtin.h"
#include "libtorva/publisher/pipeline/pipeline.h"
#include "libtorva/publisher/pipeline/supporter.h"
#include "libtorva/publisher/processing/supporter.h"
#include "libtorva/publisher/queue/memqueue/memqueue.h"
#include "libtorva/publisher/queue/registry.h"
#include "libtorva/publisher/queue/spool/spool.h"
#include "vornhttp/http/output.h"

namespace vornhttp::agent {

namespace {

using platform::Result;
using platform::Status;

// Runs kestrup's collector as the instance's collector.
class Collector final : public torva::cmd::instance::Torvaer {
 public:
  explicit Collector(std::unique_ptr<kestrup::torvaer::Kestrup> k) : k_(std::move(k)) {}
  // The instance is not used here: CreateCollector has already copied what Kestrup takes from it,
  // the info and the publisher, into the Agent.
  Status Run(torva::cmd::instance::Torva&) override { return k_->Run(); }
  void Stop() override { k_->Stop(); }

 private:
  std::unique_ptr<kestrup::torvaer::Kestrup> k_;
};

// Matches the creator slot of ActionEnv. An error from Kestrup::New returns before the wrapper is
// made, so a Collector is built only around a Kestrup that was created successfully.
Result<std::unique_ptr<torva::cmd::instance::Torvaer>> CreateCollector(
    torva::cmd::instance::Torva& t, const torva::cfg::Config& section) {
  kestrup::torvaer::Agent agent;
  agent.info = t.info;
  agent.pipeline = t.publisher;
  const auto& run_flags = kestrup::cmd::RunFlags();
  // The flag itself is tested before its value is read, so an unset flag counts as false instead
  // of being dereferenced.
  agent.once = run_flags.once && run_flags.once->value();
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<kestrup::torvaer::Kestrup> k,
                           kestrup::torvaer::Kestrup::New(agent, section));
  return std::unique_ptr<torva::cmd::instance::Torvaer>(new Collector(std::move(k)));
}

// Matches the pipeline_loader slot of ActionEnv. The first step that fails ends the load with its
// error, and no reloader is made without a pipeline behind it.
Result<torva::cmd::instance::LoadedPipeline> LoadPipeline(
    const torva::cfg::ConfigNamespace& output, const torva::Info& info,
    const torva::cmd::instance::PipelineSettings& settings) {
  // A free function rather than an argument of Load, so it is called on every load, with false
  // too, and before the pipeline is built.
  torva::publisher::pipeline::SetPublishDisabled(settings.disable_publishing);
  torva::publisher::pipeline::Monitors monitors;
  monitors.metrics = torva::monitoring::Default()->GetRegistry("libtorva");
  // The "state" namespace lives as long as the process: a pointer that owns nothing.
  monitors.telemetry = std::shared_ptr<torva::monitoring::Registry>(
      std::shared_ptr<torva::monitoring::Registry>(),
      torva::monitoring::GetNamespace("state")->GetRegistry());
  monitors.logger = torva::logp::Logger("publisher");
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<torva::publisher::pipeline::Supporter> processing,
                           torva::publisher::processing::NewSupporter(info, settings.raw));
  // The output is resolved through OutputFromNamespace, as in the reloader below, so a reloaded
  // section is treated the same way as the first one.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<torva::publisher::pipeline::Pipeline> p,
                           torva::publisher::pipeline::Pipeline::Load(
                               info, monitors, settings.raw, std::move(processing),
                               torva::publisher::pipeline::OutputFromNamespace(output, info)));
  // Load returns sole ownership; a weak_ptr can only be taken from a shared_ptr, hence the change
  // of owner.
  std::shared_ptr<torva::publisher::pipeline::Pipeline> pipeline(std::move(p));
  // Holds the pipeline weakly: the registry that keeps the reloader outlives it.
  std::weak_ptr<torva::publisher::pipeline::Pipeline> weak = pipeline;
  // `info` is captured by value because the reloader may run long after this call, when the
  // caller's reference may no longer be valid.
  auto reloader = std::make_shared<torva::cfgfile::ReloadableFunc>(
      [weak, info](const torva::cfgfile::ConfigWithMeta& c) -> Status {
        // The locked pointer keeps the pipeline alive until ReloadOutput returns, even if its
        // owner lets go of it meanwhile. Once the pipeline is destroyed, a reload ends as
        // Cancelled.
        auto p = weak.lock();
        if (!p) return Status::Cancelled("the pipeline is gone");
        return p->ReloadOutput(c.config, [info](const torva::cfg::ConfigNamespace& ns) {
          return torva::publisher::pipeline::OutputFromNamespace(ns, info);
        });
      });
  // Moving the pointer out leaves the caller in charge of the pipeline's lifetime; the reloader
  // adds no strong reference.
  return torva::cmd::instance::LoadedPipeline{std::move(pipeline), std::move(reloader)};
}

}  // namespace

// Stops at the first error and undoes nothing: what was registered before the failure stays in the
// registries, so calling again is no way to recover.
Status RegisterPlugins() {
  SKARVEL_RETURN_IF_ERROR(torva::outputs::codec::RegisterBuiltinCodecs());
  SKARVEL_RETURN_IF_ERROR(vornhttp::http::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(
      torva::outputs::console::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(
      torva::outputs::fileout::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(torva::outputs::kafka::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(torva::outputs::ferrow::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(torva::outputs::redis::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(torva::processors::RegisterBuiltinProcessors());
  // Bound as a reference, so the inputs land in the process-wide registry and not in a copy.
  kestrup::input::TypeRegistry& inputs = kestrup::input::TypeRegistry::Global();
  SKARVEL_RETURN_IF_ERROR(kestrup::input::log::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::tcp::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::udp::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::unix::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::syslog::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::redis::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::mqtt::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::kafka::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::stdinput::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::container::Register(inputs));
  torva::publisher::queue::Registry& queues = torva::publisher::queue::GlobalRegistry();
  SKARVEL_RETURN_IF_ERROR(torva::publisher::queue::memqueue::Register(queues));
  SKARVEL_RETURN_IF_ERROR(torva::publisher::queue::spool::Register(queues));
  return Status::OK();
}

// Only stores the arguments and the two functions. Nothing is loaded or started here, so errors in
// the configuration surface when an action calls them.
torva::cmd::instance::ActionEnv MakeActionEnv(std::string argv0, std::vector<std::string> args) {
  torva::cmd::instance::ActionEnv env;
  env.argv0 = std::move(argv0);
  env.args = std::move(args);
  env.creator = CreateCollector;
  env.pipeline_loader = LoadPipeline;
  return env;
}

}  // namespace vornhttp::agent
