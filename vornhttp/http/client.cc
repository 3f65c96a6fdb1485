#include "vornhttp/http/client.h"

#include <iterator>

#include "libtorva/common/json_encoder.h"

namespace vornhttp::http {

using torva::outputs::Batch;

Client::Client(const Settings& settings, const torva::Info& info,
               std::shared_ptr<torva::outputs::Observer> observer, std::shared_ptr<SendPacer> pacer)
    : settings_(settings),
      info_(info),
      observer_(std::move(observer)),
      pacer_(pacer ? std::move(pacer) : NewPacer()) {}

std::shared_ptr<SendPacer> Client::NewPacer() {
  return std::make_shared<SendPacer>(kBackoffInit, kBackoffMax);
}

platform::Result<std::unique_ptr<Client>> Client::Create(
    const Settings& settings, const torva::Info& info,
    std::shared_ptr<torva::outputs::Observer> observer, std::shared_ptr<SendPacer> pacer) {
  std::unique_ptr<Client> c(new Client(settings, info, std::move(observer), std::move(pacer)));
  torva::logp::Logger log = c->log_;
  SKARVEL_ASSIGN_OR_RETURN(
      c->transport_,
      Transport::Create(settings, [log](std::string_view message) { log.Errorf("{}", message); }));
  return c;
}

platform::Status Client::Connect() { return platform::Status::OK(); }

platform::Status Client::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  pacer_->Wake();
  transport_->Abort();
  return platform::Status::OK();
}

platform::Status Client::Encode(std::span<torva::publisher::Event> events) {
  buffer_.clear();
  ends_.clear();
  for (const torva::publisher::Event& e : events) {
    // A plain top-level lookup: a key "json" only, never a dotted path.
    if (const torva::common::Value* v = e.content.fields.Find("json")) {
      SKARVEL_RETURN_IF_ERROR(torva::common::AppendJson(&buffer_, *v));
    } else if (!e.content.fields.empty()) {
      // A line that was not decoded as JSON (a plain text log) is sent as its whole field map,
      // message included, rather than as a null that would lose it.
      SKARVEL_RETURN_IF_ERROR(torva::common::AppendJson(&buffer_, e.content.fields));
    }
    ends_.push_back(buffer_.size());
  }
  // Views are taken only now: the buffer may have moved while it grew.
  views_.clear();
  size_t start = 0;
  for (size_t end : ends_) {
    views_.emplace_back(buffer_.data() + start, end - start);
    start = end;
  }
  return platform::Status::OK();
}

void Client::Pause() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, settings_.RetryInterval(), [this] { return closed_.load(); });
}

platform::Status Client::Publish(Batch* batch) {
  std::span<torva::publisher::Event> events = batch->Events();
  const int n = static_cast<int>(events.size());
  observer_->NewBatch(n);
  if (n == 0) {
    batch->ACK();
    return platform::Status::OK();
  }

  // Without a pause of its own (retry_interval 0) a down collector would have every client
  // retrying in a tight loop: the clients take turns instead (see Publish in client.h).
  const bool paced = settings_.retry_interval <= 0;
  bool probe = false;
  if (paced && !pacer_->AwaitTurn([this] { return closed_.load(); }, &probe)) {
    observer_->Cancelled(n);
    batch->Cancelled();
    return platform::Status::OK();
  }

  if (platform::Status st = Encode(events); !st.ok()) {
    if (paced) pacer_->Skipped(probe);
    log_.Errorf("Failed to json serialize the event: {}", st.message());
    observer_->Failed(n);
    observer_->Dropped(n);
    batch->Drop();
    return st;
  }

  platform::Status st = transport_->Send(views_);
  if (st.ok()) {
    if (paced) pacer_->Succeeded(probe);
    observer_->Acked(n);
    batch->ACK();
    return platform::Status::OK();
  }
  log_.Errorf("{}", st.message());
  if (paced) {
    pacer_->Failed(probe);
  } else {
    Pause();
  }
  observer_->Failed(n);
  batch->RetryEvents(std::vector<torva::publisher::Event>(std::make_move_iterator(events.begin()),
                                                          std::make_move_iterator(events.end())));
  return platform::Status::OK();
}

}  // namespace vornhttp::http
