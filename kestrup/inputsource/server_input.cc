/*
 * Ties one server to one pipeline client and takes both through a single start and stop. mu_
 * serialises Run and Stop, and stopped_ is final: a Run after Stop does nothing. SetServer has to
 * come before Run, which otherwise returns without starting.
 */
#include "kestrup/inputsource/server_input.h"

namespace kestrup::inputsource {

using platform::Status;

platform::Result<std::shared_ptr<channel::Outleter>> ServerInput::Connect(
    const torva::cfg::Config& settings, channel::Connector& connector,
    const input::Context& context) {
  torva::publisher::ClientConfig client;
  client.processing.dynamic_fields = context.dynamic_fields;
  return connector.ConnectWith(settings, std::move(client));
}

ServerInput::ServerInput(InputTexts texts, std::shared_ptr<channel::Outleter> outlet)
    : texts_(std::move(texts)),
      outlet_(std::move(outlet)),
      sub_(channel::BufferedSubOutlet(outlet_)),
      forwarder_(sub_, /*bursts=*/true) {}

ServerInput::~ServerInput() { Stop(); }

ServerHooks ServerInput::Hooks() {
  // The hooks share ownership of the sub-outlet, so they stay usable without referring to this
  // object.
  return ServerHooks{[sub = sub_] { sub->Flush(); }, [sub = sub_] { (void)sub->Close(); }};
}

void ServerInput::Run() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_ || !server_) return;
  texts_.log.Infof("{}", texts_.starting);
  Status st = server_->Start();
  if (!st.ok()) {
    texts_.start_failed(texts_.log, st);
    // When this stays false, a later Run tries again and Stop leaves the server alone.
    started_ = texts_.started_on_failure;
    return;
  }
  started_ = true;
}

void ServerInput::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (started_ || !texts_.stopping_only_when_started) texts_.log.Infof("{}", texts_.stopping);
  if (started_ && server_) server_->Stop();
  started_ = false;
  if (sub_) (void)sub_->Close();
  if (outlet_) (void)outlet_->Close();
}

}  // namespace kestrup::inputsource
