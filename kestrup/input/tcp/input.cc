/*
 * Builds the tcp input by joining an outlet from the pipeline, a ServerInput that sends events to
 * it, and a Listener that turns connections into messages. Settings, splitter and TLS material are
 * checked while the input is made, but the port is opened by the factory handed to the listener,
 * so a busy port shows up only at run time, through `start_failed`. A message travels from the
 * listener's callback through MakeEvent to the input's Send.
 */
#include "kestrup/input/tcp/input.h"

#include "kestrup/inputsource/listener.h"
#include "kestrup/inputsource/server_input.h"
#include "kestrup/inputsource/settings.h"
#include "libtorva/common/time.h"

namespace kestrup::input::tcp {

using platform::Status;
namespace inputsource = kestrup::inputsource;
namespace transport = torva::common::transport;
using torva::common::MapStr;

namespace {

torva::Event MakeEvent(std::string_view message, const inputsource::NetworkMetadata& metadata) {
  torva::Event event;
  event.timestamp = torva::common::Time::Now();
  event.fields.reserve(2);
  event.fields.AppendOrdered("log") = MapStr{{"source", MapStr{{"address", metadata.remote_addr}}}};
  event.fields.AppendOrdered("message") = std::string(message);
  return event;
}

}  // namespace

platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet,
                           inputsource::ServerInput::Connect(settings, *connector, context));
  // The outlet is connected from here on, so the error returns below go through this helper, which
  // closes it first; a plain return would skip that Close.
  auto fail = [&](Status st) {
    (void)outlet->Close();
    return st;
  };
  inputsource::TCPSettings config;
  if (Status st = inputsource::Unpack(settings, &config); !st.ok()) return fail(st);
  auto splitter = inputsource::Splitter::ForDelimiter(config.line_delimiter);
  if (!splitter.ok()) return fail(splitter.status());
  std::shared_ptr<transport::ServerTLS> tls;
  // A missing `ssl` section and a disabled one both leave `tls` null, and the listener then serves
  // plain TCP.
  if (config.ssl.has_value() && config.ssl->IsEnabled()) {
    auto loaded = transport::ServerTLS::New(*config.ssl, config.host);
    if (!loaded.ok()) return fail(loaded.status());
    tls = std::move(*loaded);
  }

  inputsource::InputTexts texts;
  texts.log = torva::logp::Logger("input.tcp").With({{"address", config.host}});
  texts.starting = "Starting TCP input";
  texts.stopping = "Stopping TCP input";
  texts.start_failed = [](const torva::logp::Logger& log, const Status& st) {
    log.Errorw("Error starting the TCP server", {torva::logp::ErrorField(st)});
  };
  auto in = std::make_unique<inputsource::ServerInput>(std::move(texts), outlet);
  // The callback needs the input before the input owns the listener. The raw pointer stays good
  // when `in` is moved out at the end, since the move hands over the object without relocating it.
  auto* sink = in.get();
  auto listener = std::make_unique<inputsource::Listener>(
      "tcp", torva::logp::Logger("tcp").With({{"address", config.host}}),
      inputsource::ListenerSettings{config.timeout, config.max_message_size.bytes,
                                    config.max_connections},
      [host = config.host] { return transport::ListenTCP(host); }, std::move(tls),
      std::move(*splitter),
      [sink](std::string_view message, const inputsource::NetworkMetadata& metadata) {
        return sink->Send(MakeEvent(message, metadata));
      },
      in->Hooks());
  // Comes last because the listener is built from the input's own hooks and sink.
  in->SetServer(
      std::make_unique<inputsource::ServerOf<inputsource::Listener>>(std::move(listener)));
  return std::unique_ptr<input::Input>(std::move(in));
}

Status Register(input::TypeRegistry& types) { return types.Register("tcp", NewInput); }

}  // namespace kestrup::input::tcp
