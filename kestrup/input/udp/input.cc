/*
 * Builds the udp input: a UDPServer receives datagrams and its callback turns each into an event
 * that goes out through ServerInput's Send. There is no splitter, as a datagram is already one
 * message. The outlet is connected first, so settings that fail to unpack must close it before the
 * error is returned. The input is created before the server, which needs its hooks and its
 * address, and takes ownership of the server at the end.
 */
#include "kestrup/input/udp/input.h"

#include "kestrup/inputsource/server_input.h"
#include "kestrup/inputsource/settings.h"
#include "kestrup/inputsource/udp_server.h"
#include "libtorva/common/time.h"

namespace kestrup::input::udp {

using platform::Status;
namespace inputsource = kestrup::inputsource;
using torva::common::MapStr;

platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet,
                           inputsource::ServerInput::Connect(settings, *connector, context));
  inputsource::UDPSettings config;
  if (Status st = inputsource::Unpack(settings, &config); !st.ok()) {
    (void)outlet->Close();
    return st;
  }
  inputsource::InputTexts texts;
  texts.log = torva::logp::Logger("input.udp").With({{"address", config.host}});
  texts.starting = "Starting UDP input";
  texts.stopping = "Stopping UDP input";
  texts.start_failed = [](const torva::logp::Logger& log, const Status& st) {
    log.Errorf("Error running harvester: {}", st.message());
  };
  auto in = std::make_unique<inputsource::ServerInput>(std::move(texts), outlet);
  // The input owns the server whose callback uses this pointer, and moving `in` on return does not
  // change the object's address.
  auto* sink = in.get();
  auto server = std::make_unique<inputsource::UDPServer>(
      config,
      [sink](std::string_view message, const inputsource::NetworkMetadata& metadata) {
        torva::Event event;
        event.timestamp = torva::common::Time::Now();
        // Set for whole datagrams too, as false, so a consumer can rely on the key being there.
        event.meta = MapStr{{"truncated", metadata.truncated}};
        event.fields.reserve(2);
        event.fields.AppendOrdered("log") =
            MapStr{{"source", MapStr{{"address", metadata.remote_addr}}}};
        event.fields.AppendOrdered("message") = std::string(message);
        return sink->Send(std::move(event));
      },
      in->Hooks());
  in->SetServer(std::make_unique<inputsource::ServerOf<inputsource::UDPServer>>(std::move(server)));
  return std::unique_ptr<input::Input>(std::move(in));
}

Status Register(input::TypeRegistry& types) { return types.Register("udp", NewInput); }

}  // namespace kestrup::input::udp
