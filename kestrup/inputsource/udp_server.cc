/*
 * Receives datagrams on a bound UDP socket and hands each to a callback together with its sender
 * and a truncation mark. UDPServer owns the socket's receiver, and the receiver reports to the
 * Handler, which counts, fills the metadata and calls the callback and the hooks. The counters
 * belong to the process, not to one server.
 */
#include "kestrup/inputsource/udp_server.h"

#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"

namespace kestrup::inputsource {

using platform::Status;
namespace monitoring = torva::monitoring;
namespace transport = torva::common::transport;

namespace {

// A counter of the default registry, shared with whoever else counts under the same name.
std::shared_ptr<monitoring::Uint> SharedCounter(std::string_view name) {
  // Get finds a counter made earlier. If Add fails because another thread registered the name in
  // between, the second Get picks up that one. As a last resort the new counter is returned
  // unregistered, so callers need no null check.
  monitoring::Registry* reg = monitoring::Default();
  if (auto v = std::dynamic_pointer_cast<monitoring::Uint>(reg->Get(name))) return v;
  auto v = std::make_shared<monitoring::Uint>();
  if (reg->Add(name, v, monitoring::Mode::kReported).ok()) return v;
  if (auto other = std::dynamic_pointer_cast<monitoring::Uint>(reg->Get(name))) return other;
  return v;
}

struct Counters {
  std::shared_ptr<monitoring::Uint> received =
      SharedCounter("kestrup.input.udp.datagrams.received");
  std::shared_ptr<monitoring::Uint> truncated =
      SharedCounter("kestrup.input.udp.datagrams.truncated");
  std::shared_ptr<monitoring::Uint> dropped = SharedCounter("kestrup.input.udp.datagrams.dropped");
};
const Counters& Metrics() {
  static const Counters counters;
  return counters;
}

}  // namespace

// Holds plain pointers to the server's hooks and logger, so it must not be called after they are
// gone. It is built before the hooks member, which is fine as the constructor only stores the
// address.
class UDPServer::Handler : public transport::DatagramHandler {
 public:
  Handler(MessageCallback callback, ServerHooks* hooks, torva::logp::Logger* log)
      : callback_(std::move(callback)), hooks_(hooks), log_(log) {}

  void Received(std::string_view bytes, std::string_view sender, bool truncated) override {
    Metrics().received->Inc();
    if (truncated) Metrics().truncated->Inc();
    // The metadata object is reused for each datagram to keep the string's capacity, so a callback
    // that needs it later must copy it. The callback's status is ignored: a refused message does
    // not stop the receiving.
    metadata_.remote_addr.assign(sender);
    metadata_.truncated = truncated;
    (void)callback_(bytes, metadata_);
  }
  void Dropped(uint64_t count) override { Metrics().dropped->Add(count); }
  void RoundDone() override {
    if (hooks_->flush) hooks_->flush();
  }
  void ReceiveFailed(const Status& error) override {
    log_->Errorf("Error reading from the socket {}", error.message());
  }

 private:
  MessageCallback callback_;
  ServerHooks* hooks_;
  torva::logp::Logger* log_;
  NetworkMetadata metadata_;
};

UDPServer::UDPServer(UDPSettings settings, MessageCallback callback, ServerHooks hooks)
    : settings_(std::move(settings)),
      handler_(std::make_unique<Handler>(std::move(callback), &hooks_, &log_)),
      hooks_(std::move(hooks)) {
  (void)Metrics();  // the counters show from the start
}

UDPServer::~UDPServer() { Stop(); }

Status UDPServer::Start() {
  if (receiver_) return Status::OK();
  SKARVEL_ASSIGN_OR_RETURN(transport::Socket socket,
                           transport::BindUDP(settings_.host, settings_.read_buffer.bytes));
  log_.Infow("Started listening for UDP connection", {{"address", settings_.host}});
  auto receiver = std::make_unique<transport::DatagramReceiver>(
      std::move(socket), settings_.max_message_size.bytes, settings_.timeout, handler_.get());
  SKARVEL_RETURN_IF_ERROR(receiver->Start());
  // Set only after the receiver runs: after a failed start Port() is still 0, Stop does nothing
  // and Start can be tried again.
  receiver_ = std::move(receiver);
  return Status::OK();
}

void UDPServer::Stop() {
  if (!receiver_) return;
  log_.Infof("Stopping UDP server");
  // The order matters: the stop request comes first so that no new round is begun, then the
  // release hook can free a callback that is blocked, and only then is it possible to wait without
  // hanging on that callback.
  receiver_->RequestStop();
  if (hooks_.release) hooks_.release();
  receiver_->Wait();
  receiver_.reset();
  log_.Infof("Connection has been closed");
  log_.Infof("UDP server stopped");
}

}  // namespace kestrup::inputsource
