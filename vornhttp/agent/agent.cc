#include "vornhttp/agent/agent.h"

#include <memory>
#include <utility>

#include "kestrup/cmd/root.h"
#include "kestrup/input/input.h"
#include "kestrup/input/log/register.h"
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
class Collector final : public torva::instance::Torvaer {
 public:
  explicit Collector(std::unique_ptr<kestrup::torvaer::Kestrup> k) : k_(std::move(k)) {}
  Status Run(torva::instance::Torva&) override { return k_->Run(); }
  void Stop() override { k_->Stop(); }

 private:
  std::unique_ptr<kestrup::torvaer::Kestrup> k_;
};

Result<std::unique_ptr<torva::instance::Torvaer>> CreateCollector(
    torva::instance::Torva& t, const torva::cfg::Config& section) {
  kestrup::torvaer::Agent agent;
  agent.Info = t.info;
  agent.Pipeline = t.publisher;
  const auto& run_flags = kestrup::cmd::RunFlags();
  agent.Once = run_flags.once && run_flags.once->value();
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<kestrup::torvaer::Kestrup> k,
                           kestrup::torvaer::Kestrup::New(agent, section));
  return std::unique_ptr<torva::instance::Torvaer>(new Collector(std::move(k)));
}

Result<std::shared_ptr<torva::publisher::Pipeline>> LoadPipeline(
    const torva::cfg::ConfigNamespace& output, const torva::Info& info,
    const torva::instance::PipelineSettings& settings) {
  torva::pipeline::SetPublishDisabled(settings.disable_publishing);
  torva::pipeline::Monitors monitors;
  monitors.Metrics = torva::monitoring::Default()->GetRegistry("libtorva");
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<torva::pipeline::Supporter> processing,
                           torva::processing::NewSupporter(info, settings.raw));
  SKARVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<torva::pipeline::Pipeline> p,
      torva::pipeline::Pipeline::Load(info, monitors, settings.raw, std::move(processing),
                                      torva::pipeline::OutputFromNamespace(output, info)));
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
  SKARVEL_RETURN_IF_ERROR(kestrup::input::log::Register(kestrup::input::TypeRegistry::Global()));
  return Status::OK();
}

torva::instance::ActionEnv MakeActionEnv(std::string argv0, std::vector<std::string> args) {
  torva::instance::ActionEnv env;
  env.argv0 = std::move(argv0);
  env.args = std::move(args);
  env.creator = CreateCollector;
  env.pipeline_loader = LoadPipeline;
  return env;
}

}  // namespace vornhttp::agent
