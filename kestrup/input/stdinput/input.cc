/*
 * Builds an input from one outlet and one log harvester, and runs that harvester through a
 * registry. New connects the outlet first, because the harvester is given a function that returns
 * it. Run sets the harvester up and starts it. Stop, Wait and the destructor all end in the same
 * one-time shutdown, which closes the outlet before it stops the registry.
 */
#include "kestrup/input/stdinput/input.h"

#include <fmt/format.h>

#include "libtorva/logp/logger.h"

namespace kestrup::input::stdinput {

namespace {

const torva::logp::Logger& Log() {
  static const torva::logp::Logger log("input");
  return log;
}

// Runs the harvester in a task of its own: a read of standard input waits in the system until
// data arrives, which must not hold a thread of the harvesters' shared step pool.
class Dedicated final : public harvester::Harvester {
 public:
  explicit Dedicated(std::shared_ptr<harvester::log::Harvester> h) : h_(std::move(h)) {}
  torva::UUID ID() const override { return h_->ID(); }
  platform::Status Run() override { return h_->Run(); }
  void Stop() override { h_->Stop(); }

 private:
  // Shared with the Input, so the harvester stays alive for as long as the registry still holds
  // this wrapper.
  std::shared_ptr<harvester::log::Harvester> h_;
};

}  // namespace

platform::Result<std::unique_ptr<Input>> Input::New(const torva::cfg::Config& settings,
                                                    std::shared_ptr<channel::Connector> connector,
                                                    const Context& context) {
  torva::publisher::ClientConfig client;
  client.processing.dynamic_fields = context.dynamic_fields;
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet,
                           connector->ConnectWith(settings, std::move(client)));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Input> in(new Input());
  // Must be set before any return that destroys the new object, because the destructor runs Stop,
  // which dereferences outlet_.
  in->outlet_ = outlet;
  // No state collection and no state publisher: standard input has no file state.
  auto h = harvester::log::Harvester::New(
      settings, nullptr, nullptr, [outlet] { return outlet; }, input::file::State{});
  if (!h.ok()) {
    (void)outlet->Close();
    return platform::Status(h.status().code(), fmt::format("Error initializing stdin harvester: {}",
                                                           h.status().message()));
  }
  in->harvester_ = std::move(*h);
  return in;
}

Input::~Input() { Stop(); }

void Input::Run() {
  std::lock_guard lock(mu_);
  if (started_) return;
  // Set before Setup, so a failed setup is not tried again by later calls. The lock is held to the
  // end, so a concurrent caller returns only once the first attempt is over.
  started_ = true;
  platform::Status st = harvester_->Setup();
  if (!st.ok()) {
    Log().Errorf("Error setting up stdin harvester: {}", st.message());
    return;
  }
  st = harvesters_.Start(std::make_shared<Dedicated>(harvester_));
  if (!st.ok()) Log().Errorf("Error starting the harvester: {}", st.message());
}

void Input::Stop() {
  // Stop may be called directly, then by Wait and again by the destructor, yet the body runs once.
  // A concurrent caller blocks until that run has finished.
  std::call_once(stop_once_, [this] {
    (void)outlet_->Close();
    harvesters_.Stop();
  });
}

void Input::Wait() {
  harvesters_.WaitForCompletion();
  Stop();
}

platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  // Input here is the class of this namespace. The return below converts its pointer to the base
  // type that the factory signature asks for.
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<Input> in,
                           Input::New(settings, std::move(connector), context));
  return std::unique_ptr<input::Input>(std::move(in));
}

platform::Status Register(input::TypeRegistry& types) { return types.Register("stdin", NewInput); }

}  // namespace kestrup::input::stdinput
