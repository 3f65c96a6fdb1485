#include "vornhttp/agent/agent.h"

#include <memory>
#include <utility>

#include "kestrup/cmd/root.h"
#include "kestrup/input/input.h"
#include "kestrup/input/log/register.h"
#include "kestrup/input/syslog/input.h"
#include "kestrup/input/tcp/input.h"
#include "kestrup/input/udp/input.h"
#include "kestrup/input/unix/input.h"
#include "kestrup/torvaer/kestrup.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/console/console.h"
#include "libtorva/outputs/fileout/fileout.h"
#include "libtorva/processors/builtin.h"
#include "libtorva/publisher/pipeline/pipeline.h"
#include "libtorva/publisher/pipeline/supporter.h"
#include "libtorva/publisher/processing/supporter.h"
#include "vornhttp/http/output.h"

namespace vornhttp::agent {

namespace {

using platform::Result;
using platform::Status;

// Runs kestrup's collector as the instance's collector.
class Collector final : public torva::cmd::instance::Torvaer {
 public:
  explicit Collector(std::unique_ptr<kestrup::torvaer::Kestrup> k) : k_(std::move(k)) {}
  Status Run(torva::cmd::instance::Torva&) override { return k_->Run(); }
  void Stop() override { k_->Stop(); }

 private:
  std::unique_ptr<kestrup::torvaer::Kestrup> k_;
};

Result<std::unique_ptr<torva::cmd::instance::Torvaer>> CreateCollector(
    torva::cmd::instance::Torva& t, const torva::cfg::Config& section) {
  kestrup::torvaer::Agent agent;
  agent.info = t.info;
  agent.pipeline = t.publisher;
  const auto& run_flags = kestrup::cmd::RunFlags();
  agent.once = run_flags.once && run_flags.once->value();
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<kestrup::torvaer::Kestrup> k,
                           kestrup::torvaer::Kestrup::New(agent, section));
  return std::unique_ptr<torva::cmd::instance::Torvaer>(new Collector(std::move(k)));
}

Result<std::shared_ptr<torva::publisher::Pipeline>> LoadPipeline(
    const torva::cfg::ConfigNamespace& output, const torva::Info& info,
    const torva::cmd::instance::PipelineSettings& settings) {
  torva::publisher::pipeline::SetPublishDisabled(settings.disable_publishing);
  torva::publisher::pipeline::Monitors monitors;
  monitors.metrics = torva::monitoring::Default()->GetRegistry("libtorva");
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<torva::publisher::pipeline::Supporter> processing,
                           torva::publisher::processing::NewSupporter(info, settings.raw));
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<torva::publisher::pipeline::Pipeline> p,
                           torva::publisher::pipeline::Pipeline::Load(
                               info, monitors, settings.raw, std::move(processing),
                               torva::publisher::pipeline::OutputFromNamespace(output, info)));
  return std::shared_ptr<torva::publisher::Pipeline>(std::move(p));
}

}  // namespace

Status RegisterPlugins() {
  SKARVEL_RETURN_IF_ERROR(torva::outputs::codec::RegisterBuiltinCodecs());
  SKARVEL_RETURN_IF_ERROR(vornhttp::http::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(
      torva::outputs::console::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(
      torva::outputs::fileout::RegisterOutput(torva::outputs::GlobalRegistry()));
  SKARVEL_RETURN_IF_ERROR(torva::processors::RegisterBuiltinProcessors());
  kestrup::input::TypeRegistry& inputs = kestrup::input::TypeRegistry::Global();
  SKARVEL_RETURN_IF_ERROR(kestrup::input::log::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::tcp::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::udp::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::unix::Register(inputs));
  SKARVEL_RETURN_IF_ERROR(kestrup::input::syslog::Register(inputs));
  return Status::OK();
}

torva::cmd::instance::ActionEnv MakeActionEnv(std::string argv0, std::vector<std::string> args) {
  torva::cmd::instance::ActionEnv env;
  env.argv0 = std::move(argv0);
  env.args = std::move(args);
  env.creator = CreateCollector;
  env.pipeline_loader = LoadPipeline;
  return env;
}

}  // namespace vornhttp::agent
