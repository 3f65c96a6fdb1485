#include "kestrup/harvester/log/harvester.h"

namespace kestrup::harvester::log {

// TODO: reading loop, close conditions and the reader chain.
struct Harvester::Impl {
  Config config;
  std::shared_ptr<file::States> states;
  StatePublisher publish_state;
  OutletFactory outlet_factory;
  file::State state;
  torva::UUID id{};
  std::function<void()> on_terminate;
};

Harvester::Harvester(Config config, std::shared_ptr<file::States> states,
                     StatePublisher publish_state, OutletFactory outlet_factory, file::State state)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->states = std::move(states);
  impl_->publish_state = std::move(publish_state);
  impl_->outlet_factory = std::move(outlet_factory);
  impl_->state = std::move(state);
  impl_->id = torva::NewRandomUUID();
}

Harvester::~Harvester() = default;

platform::Result<std::shared_ptr<Harvester>> Harvester::New(const torva::cfg::Config& input_subtree,
                                                            std::shared_ptr<file::States> states,
                                                            StatePublisher publish_state,
                                                            OutletFactory outlet_factory,
                                                            file::State state) {
  SKARVEL_ASSIGN_OR_RETURN(Config config, UnpackConfig(input_subtree));
  if (config.clean_inactive > std::chrono::nanoseconds::zero()) state.TTL = config.clean_inactive;
  return std::shared_ptr<Harvester>(new Harvester(std::move(config), std::move(states),
                                                  std::move(publish_state),
                                                  std::move(outlet_factory), std::move(state)));
}

platform::Status Harvester::Setup() { return platform::Status::Unsupported("not yet"); }
platform::Status Harvester::Run() {
  if (impl_->on_terminate) impl_->on_terminate();
  return platform::Status::OK();
}
void Harvester::Stop() {}
torva::UUID Harvester::ID() const { return impl_->id; }
void Harvester::SendStateUpdate() {}
file::State Harvester::GetState() const { return impl_->state; }
void Harvester::SetOnTerminate(std::function<void()> f) { impl_->on_terminate = std::move(f); }

}  // namespace kestrup::harvester::log
