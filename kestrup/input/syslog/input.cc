/*
 * Creates the syslog input, which receives messages over UDP, TCP or a Unix socket and publishes
 * them as events. NewInput connects the outlet, checks the settings and creates a ServerInput;
 * MakeServer then builds the server for the chosen protocol. The two refer to each other: the
 * server's callback turns each message into an event and sends it through the ServerInput, which
 * is handed the server last. Any failure after the outlet is connected closes it again.
 */
#include "kestrup/input/syslog/input.h"

#include <fmt/format.h>

#include "kestrup/input/syslog/event.h"
#include "kestrup/inputsource/listener.h"
#include "kestrup/inputsource/server_input.h"
#include "kestrup/inputsource/settings.h"
#include "kestrup/inputsource/udp_server.h"
#include "kestrup/inputsource/unix_socket.h"

namespace kestrup::input::syslog {

using platform::Status;
namespace inputsource = kestrup::inputsource;
namespace transport = torva::common::transport;

namespace {

// Replaces the splitter's own error with one that names the configured delimiter. Both stream
// protocols use it; UDP needs no splitting.
platform::Result<inputsource::Splitter> MakeSplitter(const std::string& delimiter) {
  auto s = inputsource::Splitter::ForDelimiter(delimiter);
  if (!s.ok()) {
    return Status::Invalid(fmt::format("error creating splitFunc from delimiter {}", delimiter));
  }
  return s;
}

// Expects a protocol name that NewInput has already checked: whatever is neither "udp" nor "tcp"
// is treated as a Unix socket. The sink is kept as a plain pointer in the callback, so it must
// outlive the server's use of it.
platform::Result<std::unique_ptr<inputsource::Server>> MakeServer(
    const torva::cfg::ConfigNamespace& protocol, inputsource::ServerInput* sink) {
  inputsource::MessageCallback callback = [sink](std::string_view message,
                                                 const inputsource::NetworkMetadata& metadata) {
    return sink->Send(NewEvent(message, metadata));
  };
  const std::string& name = protocol.Name();
  if (name == "udp") {
    inputsource::UDPSettings config;
    // Cleared before Unpack, so a host given in the settings still takes effect and a missing one
    // stays empty.
    config.host.clear();  // no default address for syslog
    SKARVEL_RETURN_IF_ERROR(inputsource::Unpack(protocol.Config(), &config));
    return std::unique_ptr<inputsource::Server>(
        std::make_unique<inputsource::ServerOf<inputsource::UDPServer>>(
            std::make_unique<inputsource::UDPServer>(config, std::move(callback), sink->Hooks())));
  }
  if (name == "tcp") {
    inputsource::TCPSettings config;
    SKARVEL_RETURN_IF_ERROR(inputsource::Unpack(protocol.Config(), &config));
    SKARVEL_ASSIGN_OR_RETURN(inputsource::Splitter splitter, MakeSplitter(config.line_delimiter));
    // Stays null unless the settings contain an enabled ssl section; the listener is then created
    // without TLS.
    std::shared_ptr<transport::ServerTLS> tls;
    if (config.ssl.has_value() && config.ssl->IsEnabled()) {
      SKARVEL_ASSIGN_OR_RETURN(tls, transport::ServerTLS::New(*config.ssl, config.host));
    }
    // The listen function runs after this scope may have ended, so it holds its own copy of the
    // host instead of a reference to config.
    return std::unique_ptr<inputsource::Server>(
        std::make_unique<inputsource::ServerOf<inputsource::Listener>>(
            std::make_unique<inputsource::Listener>(
                "tcp", torva::logp::Logger("input.syslog.tcp").With({{"address", config.host}}),
                inputsource::ListenerSettings{config.timeout, config.max_message_size.bytes,
                                              config.max_connections},
                [host = config.host] { return transport::ListenTCP(host); }, std::move(tls),
                std::move(splitter), std::move(callback), sink->Hooks())));
  }
  // unix
  inputsource::WarnBeta("Syslog Unix socket support is beta.");
  inputsource::UnixSettings config;
  SKARVEL_RETURN_IF_ERROR(inputsource::Unpack(protocol.Config(), &config));
  SKARVEL_ASSIGN_OR_RETURN(inputsource::Splitter splitter, MakeSplitter(config.line_delimiter));
  inputsource::ServerHooks hooks = sink->Hooks();
  // Wraps the sink's release hook: the original runs first, then the socket file is removed. The
  // old hook is copied into the capture before the assignment, so the new one does not call
  // itself.
  hooks.release = [release = hooks.release, path = config.path] {
    release();
    inputsource::RemoveUnixSocket(path);
  };
  // The listen function takes a copy of the whole settings, since config is local to this call.
  // The null argument means no TLS on a Unix socket.
  return std::unique_ptr<inputsource::Server>(
      std::make_unique<inputsource::ServerOf<inputsource::Listener>>(
          std::make_unique<inputsource::Listener>(
              "unix", torva::logp::Logger("input.syslog.unix").With({{"path", config.path}}),
              inputsource::ListenerSettings{config.timeout, config.max_message_size.bytes,
                                            config.max_connections},
              [config] { return inputsource::ListenUnixSocket(config); }, nullptr,
              std::move(splitter), std::move(callback), std::move(hooks))));
}

}  // namespace

platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  inputsource::WarnExperimental("Syslog input type is used");
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet,
                           inputsource::ServerInput::Connect(settings, *connector, context));
  // The outlet is already connected at this point, so each later error return has to pass through
  // here to close it.
  auto fail = [&](Status st) {
    (void)outlet->Close();
    return st;
  };
  Config config;
  if (Status st = settings.Unpack(&config); !st.ok()) return fail(st);
  const std::string& name = config.protocol.Name();
  // MakeServer has no error for an unknown name, so this check is what keeps other names from
  // being taken for a Unix socket.
  if (!config.protocol.IsSet() || (name != "udp" && name != "tcp" && name != "unix")) {
    return fail(Status::Invalid("you must choose between TCP or UDP"));
  }

  inputsource::InputTexts texts;
  texts.log = torva::logp::Logger("input.syslog").With({{"protocol", name}});
  texts.starting = "Starting Syslog input";
  texts.stopping = "Stopping Syslog input";
  texts.start_failed = [](const torva::logp::Logger& log, const Status& st) {
    log.Errorw("Error starting the server", {torva::logp::ErrorField(st)});
  };
  texts.started_on_failure = false;
  texts.stopping_only_when_started = true;
  // The outlet is copied, not moved, because fail still needs it if the server cannot be built.
  auto in = std::make_unique<inputsource::ServerInput>(std::move(texts), outlet);
  // The ServerInput has to exist first, since the server's callback and hooks are made from its
  // address. Moving the unique_ptr at the end does not move the object, so that address stays
  // valid.
  auto server = MakeServer(config.protocol, in.get());
  if (!server.ok()) return fail(server.status());
  in->SetServer(std::move(*server));
  return std::unique_ptr<input::Input>(std::move(in));
}

Status Register(input::TypeRegistry& types) { return types.Register("syslog", NewInput); }

}  // namespace kestrup::input::syslog
