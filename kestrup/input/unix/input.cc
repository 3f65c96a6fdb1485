/*
 * Builds the unix input from the same parts as a stream server over TCP: an outlet, a ServerInput,
 * and a Listener that cuts connections into messages. The differences are that TLS is off, events
 * carry no sender address, and the release hook is extended to remove the socket file. The file is
 * created by the listener's factory when the server starts, and the hook runs when a started
 * server stops.
 */
#include "kestrup/input/unix/input.h"

#include "kestrup/inputsource/listener.h"
#include "kestrup/inputsource/server_input.h"
#include "kestrup/inputsource/settings.h"
#include "kestrup/inputsource/unix_socket.h"
#include "libtorva/common/time.h"

namespace kestrup::input::unix {

using platform::Status;
namespace inputsource = kestrup::inputsource;

platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  // Logged before anything can fail, so the warning appears for a refused input as well.
  inputsource::WarnBeta("Unix socket support is beta.");
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet,
                           inputsource::ServerInput::Connect(settings, *connector, context));
  // The outlet is already connected, so errors after this point have to close it on the way out.
  auto fail = [&](Status st) {
    (void)outlet->Close();
    return st;
  };
  inputsource::UnixSettings config;
  if (Status st = inputsource::Unpack(settings, &config); !st.ok()) return fail(st);
  auto splitter = inputsource::Splitter::ForDelimiter(config.line_delimiter);
  if (!splitter.ok()) return fail(splitter.status());

  inputsource::InputTexts texts;
  texts.log = torva::logp::Logger("input.unix").With({{"path", config.path}});
  texts.starting = "Starting Unix socket input";
  texts.stopping = "Stopping Unix socket input";
  texts.start_failed = [](const torva::logp::Logger& log, const Status& st) {
    log.Errorw("Error starting the Unix socket server", {torva::logp::ErrorField(st)});
  };
  auto in = std::make_unique<inputsource::ServerInput>(std::move(texts), outlet);
  auto* sink = in.get();
  inputsource::ServerHooks hooks = in->Hooks();
  // Takes a copy of the input's own release step before the hook is replaced; the new hook runs it
  // first and then removes the file. Dropping that call would leave a callback blocked on a full
  // pipeline while the listener waits for its server.
  auto release = hooks.release;
  hooks.release = [release, path = config.path] {
    release();
    inputsource::RemoveUnixSocket(path);
  };
  auto listener = std::make_unique<inputsource::Listener>(
      "unix", torva::logp::Logger("unix").With({{"address", config.path}}),
      inputsource::ListenerSettings{config.timeout, config.max_message_size.bytes,
                                    config.max_connections},
      [config] { return inputsource::ListenUnixSocket(config); }, nullptr, std::move(*splitter),
      [sink](std::string_view message, const inputsource::NetworkMetadata&) {
        // Only `message` is set: the metadata is ignored because a Unix socket peer has no address
        // to report.
        torva::Event event;
        event.timestamp = torva::common::Time::Now();
        event.fields.AppendOrdered("message") = std::string(message);
        return sink->Send(std::move(event));
      },
      std::move(hooks));
  in->SetServer(
      std::make_unique<inputsource::ServerOf<inputsource::Listener>>(std::move(listener)));
  return std::unique_ptr<input::Input>(std::move(in));
}

Status Register(input::TypeRegistry& types) { return types.Register("unix", NewInput); }

}  // namespace kestrup::input::unix
