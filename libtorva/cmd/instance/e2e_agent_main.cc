// Test-only program: the agent's child role (command tree with the instance's actions) with a
// collector that runs until it is stopped and a pipeline without outputs, so that the lifecycle
// and the commands can be driven end to end before the real collector and pipeline are wired in.
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "kestrup/cmd/root.h"
#include "libtorva/cmd/instance/actions.h"
#include "libtorva/cmd/normalize.h"
#include "libtorva/logp/logger.h"
#include "platform/signals.h"

namespace {

using platform::Status;

// Run blocks its thread until Stop is called, so Stop has to come from another thread or before
// Run. The mutex guards `stopped_`, which stays true once set.
class WaitingCollector : public torva::cmd::instance::Torvaer {
 public:
  Status Run(torva::cmd::instance::Torva&) override {
    torva::logp::Info("test collector running");
    std::unique_lock<std::mutex> l(mu_);
    // The predicate covers spurious wake-ups and a Stop that came before Run: the flag is already
    // true then, and the wait returns at once.
    cv_.wait(l, [this] { return stopped_; });
    torva::logp::Info("test collector stopped");
    return Status::OK();
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Refuses each client with Unsupported but accepts an ACK handler, so setup steps that install one
// succeed.
class NoOutputPipeline : public torva::publisher::Pipeline {
 public:
  platform::Result<std::unique_ptr<torva::publisher::Client>> Connect() override {
    return Status::Unsupported("test pipeline takes no clients");
  }
  platform::Result<std::unique_ptr<torva::publisher::Client>> ConnectWith(
      torva::publisher::ClientConfig) override {
    return Connect();
  }
  Status SetACKHandler(torva::publisher::PipelineACKHandler) override { return Status::OK(); }
};

}  // namespace

// Stop signals are blocked first, because threads started later inherit the signal mask. The hooks
// must be installed before Execute, which runs the actions through them.
int main(int argc, char** argv) {
  (void)platform::BlockStopSignals();
  std::vector<std::string> args =
      torva::cmd::NormalizeArgs(std::vector<std::string>(argv + 1, argv + argc));
  auto& tree = kestrup::cmd::RootCmd();
  torva::cmd::instance::ActionEnv env;
  env.argv0 = argv[0];
  // Copied, not moved, since Execute needs the same normalised arguments below.
  env.args = args;
  env.creator = [](torva::cmd::instance::Torva&, const torva::cfg::Config&)
      -> platform::Result<std::unique_ptr<torva::cmd::instance::Torvaer>> {
    return std::unique_ptr<torva::cmd::instance::Torvaer>(new WaitingCollector());
  };
  env.pipeline_loader = [](const torva::cfg::ConfigNamespace&, const torva::Info&,
                           const torva::cmd::instance::PipelineSettings&)
      -> platform::Result<torva::cmd::instance::LoadedPipeline> {
    return torva::cmd::instance::LoadedPipeline{
        std::shared_ptr<torva::publisher::Pipeline>(new NoOutputPipeline()), nullptr};
  };
  torva::cmd::instance::InstallActions(*tree.hooks, std::move(env));
  torva::cmd::Streams io{std::cout, std::cerr};
  torva::cmd::Outcome outcome = tree.Execute(args, io);
  // Flushed so that regular output appears before the error text on the other stream.
  std::cout.flush();
  // An error ends the program with 1, whatever exit code the outcome carries.
  if (!outcome.error.ok()) {
    std::cerr << outcome.error.message() << "\n";
    return 1;
  }
  return outcome.exit_code;
}
