#include "vornhttp/http/client.h"

#include <iterator>

#include "libtorva/common/json_encoder.h"

namespace vornhttp::http {

using torva::outputs::Batch;

Client::Client(const Settings& settings, const torva::Info& info,
               std::shared_ptr<torva::outputs::Observer> observer)
    : settings_(settings), info_(info), observer_(std::move(observer)) {}

platform::Result<std::unique_ptr<Client>> Client::Create(
    const Settings& settings, const torva::Info& info,
    std::shared_ptr<torva::outputs::Observer> observer) {
  std::unique_ptr<Client> c(new Client(settings, info, std::move(observer)));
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
  if (settings_.retry_interval <= 0) return;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, settings_.RetryInterval(), [this] { return closed_; });
}

platform::Status Client::Publish(Batch* batch) {
  std::span<torva::publisher::Event> events = batch->Events();
  const int n = static_cast<int>(events.size());
  observer_->NewBatch(n);
  if (n == 0) {
    batch->ACK();
    return platform::Status::OK();
  }

  if (platform::Status st = Encode(events); !st.ok()) {
    log_.Errorf("Failed to json serialize the event: {}", st.message());
    observer_->Failed(n);
    observer_->Dropped(n);
    batch->Drop();
    return st;
  }

  platform::Status st = transport_->Send(views_);
  if (st.ok()) {
    observer_->Acked(n);
    batch->ACK();
    return platform::Status::OK();
  }
  log_.Errorf("{}", st.message());
  Pause();
  observer_->Failed(n);
  batch->RetryEvents(std::vector<torva::publisher::Event>(std::make_move_iterator(events.begin()),
                                                          std::make_move_iterator(events.end())));
  return platform::Status::OK();
}

}  // namespace vornhttp::http
