/*
 * Runs a stream server whose connections each get a SplitReceiver, which feeds incoming bytes to a
 * MessageReader and passes the finished messages to the callback with the peer's metadata. Start
 * opens the socket and hands it to the server with the shared Handler. Errors from reading or from
 * the callback return through Guard, which adds the family prefix, and end up in Closed for
 * logging. Stop depends on its order: request, release, then wait.
 */
#include "kestrup/inputsource/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace kestrup::inputsource {

using platform::Status;
namespace transport = torva::common::transport;

namespace {

std::string Upper(std::string s) {
  // The lambda takes an unsigned char because toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace

// Serves the connections of one listener: every connection gets a receiver that cuts its bytes
// into messages. Runs on the server's task, except for the atomic count of clients.
class Listener::Handler : public transport::StreamHandler {
 public:
  // Reads `family_` from the listener still under construction, which works because `handler_` is
  // declared, and so initialised, after it.
  explicit Handler(Listener* l) : l_(l), unix_(l->family_ == "unix") {}

  std::unique_ptr<transport::StreamReceiver> Accepted(const transport::Peer& peer) override {
    // fetch_add returns the old count, so with two clients connected the third logs a total of 3.
    // Relaxed order is enough, as the count is used only in log entries.
    const int total = clients_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (l_->log_.IsDebug()) {
      if (unix_) {
        l_->log_.Debugw("New client", {{"total", total}});
      } else {
        l_->log_.Debugw("New client", {{"remote_address", peer.remote_address}, {"total", total}});
      }
    }
    return std::make_unique<SplitReceiver>(this, peer);
  }

  void AcceptFailed(const Status& error) override {
    l_->log_.Debugw("Can not accept the connection", {torva::logp::ErrorField(error)});
  }

  void RoundDone() override {
    if (l_->hooks_.flush) l_->hooks_.flush();
  }

 private:
  // The split handler of one connection.
  class SplitReceiver : public transport::StreamReceiver {
   public:
    // The reader belongs to one connection, so unfinished messages of different peers do not mix.
    // The splitter and the size limit come from the listener.
    SplitReceiver(Handler* h, const transport::Peer& peer)
        : h_(h),
          reader_(h->l_->splitter_, h->l_->settings_.max_message_size),
          log_(h->unix_ ? h->l_->log_.With({{"handler", "split_client"}})
                        : h->l_->log_.With({{"handler", "split_client"},
                                            {"remote_addr", peer.remote_address}})) {
      metadata_.remote_addr = peer.remote_address;
    }

    void Secured(const transport::TLSInfo& info) override { metadata_.tls = info; }

    // Hands one message to the callback.
    auto Emitter() {
      // `metadata_` is read when a message is emitted, so messages sent after Secured carry the
      // TLS details. The callback's status goes back to the reader.
      return [this](std::string_view message) { return h_->l_->callback_(message, metadata_); };
    }

    Status Receive(std::string_view bytes) override {
      return Guard([&] { return reader_.Feed(bytes, Emitter()); });
    }
    // Passes on what the reader still holds when the stream ends, so text after the last delimiter
    // is not lost.
    Status End() override {
      return Guard([&] { return reader_.Finish(Emitter()); });
    }

    void Closed(const Status& reason) override {
      Listener* l = h_->l_;
      if (!reason.ok()) {
        // Errors of this receiver carry the family already; those of the connection get it here.
        std::string text =
            wrapped_ ? reason.message()
                     : fmt::format("{} split_client error: {}", l->family_, reason.message());
        l->log_.Debugw("client error", {{"error", text}});
      }
      // Read before the decrement below, so the total still includes the closing connection: the
      // last client logs 1.
      const int total = h_->clients_.load(std::memory_order_relaxed);
      if (l->log_.IsDebug()) {
        if (h_->unix_) {
          l->log_.Debugw("client disconnected", {{"total", total}});
        } else {
          l->log_.Debugw("client disconnected",
                         {{"remote_address", metadata_.remote_addr}, {"total", total}});
        }
      }
      h_->clients_.fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    // Runs a reader step and turns a std::exception from it or from the callback into an error
    // status, so one connection's failure does not unwind into the server's task. An error "x" on
    // a tcp listener comes back as "tcp split_client error: x", with its code kept.
    template <typename F>
    Status Guard(F&& f) {
      Status st;
      try {
        st = f();
      } catch (const std::exception&) {
        h_->l_->log_.Recover(fmt::format("recovering from a {} client crash", h_->l_->upper_));
        st = Status::Error("client crash");
      }
      if (st.ok()) return st;
      if (st.message() == kMaxReadBufferReached) {
        log_.Errorw("split_client error", {{"error", st.message()}});
      }
      // Tells Closed that the text already has its prefix; without this the prefix would appear
      // twice.
      wrapped_ = true;
      return Status(st.code(),
                    fmt::format("{} split_client error: {}", h_->l_->family_, st.message()));
    }

    Handler* h_;
    MessageReader reader_;
    torva::logp::Logger log_;
    NetworkMetadata metadata_;
    bool wrapped_ = false;
  };

  Listener* l_;
  const bool unix_;
  std::atomic<int> clients_{0};
};

// Members are initialised in the order of the header, so `upper_` can be computed from `family_`
// once the argument has been moved into it.
Listener::Listener(std::string family, torva::logp::Logger log, ListenerSettings settings,
                   ListenerFactory factory, std::shared_ptr<transport::ServerTLS> tls,
                   Splitter splitter, MessageCallback callback, ServerHooks hooks)
    : family_(std::move(family)),
      upper_(Upper(family_)),
      log_(std::move(log)),
      settings_(settings),
      factory_(std::move(factory)),
      tls_(std::move(tls)),
      splitter_(std::move(splitter)),
      callback_(std::move(callback)),
      hooks_(std::move(hooks)),
      handler_(std::make_unique<Handler>(this)) {}

Listener::~Listener() { Stop(); }

// Does nothing when already running. `server_` is set only after the server has started, so a
// failed start leaves it null and a later call tries again with a new socket from the factory.
Status Listener::Start() {
  if (server_) return Status::OK();
  SKARVEL_ASSIGN_OR_RETURN(transport::Socket socket, factory_());
  transport::StreamServerSettings s;
  s.idle_timeout = settings_.timeout;
  s.max_connections = settings_.max_connections;
  s.tls = tls_;
  auto server = std::make_unique<transport::StreamServer>(std::move(socket), s, handler_.get());
  SKARVEL_RETURN_IF_ERROR(server->Start());
  server_ = std::move(server);
  log_.Infof("Started listening for {} connection", upper_);
  return Status::OK();
}

void Listener::Stop() {
  // With no server the release hook is skipped as well, so stopping a unix input whose start
  // failed leaves whatever lies at its path.
  if (!server_) return;
  log_.Infof("Stopping{}server", upper_);
  server_->RequestStop();
  // Must stand between the request and the wait: a callback may be blocked on a full pipeline in
  // the server's task, and Wait could not return until this hook lets it go.
  if (hooks_.release) hooks_.release();
  server_->Wait();
  server_.reset();
  log_.Infof("{} server stopped", upper_);
}

}  // namespace kestrup::inputsource
