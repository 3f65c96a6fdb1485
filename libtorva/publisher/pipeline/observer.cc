/*
 * Turns the pipeline's reports into counters under the child registry "pipeline". Two of them,
 * clients and events.active, rise and fall, while the others only grow. NewEvent raises
 * events.active, and filtering, a failed publish or the queue's acknowledgement lowers it: after 5
 * new events, 1 filtered and 4 acknowledged, it is back at 0.
 */
#include "libtorva/publisher/pipeline/observer.h"

namespace torva::publisher::pipeline {

namespace {
std::shared_ptr<monitoring::Uint> Counter(monitoring::Registry* reg, const char* name) {
  // A counter left by an earlier observer is taken over with its value, so counts go on instead of
  // starting at 0.
  if (auto v = std::dynamic_pointer_cast<monitoring::Uint>(reg->Get(name))) return v;
  return monitoring::NewUint(reg, name);
}
}  // namespace

MetricsObserver::MetricsObserver(std::shared_ptr<monitoring::Registry> metrics)
    : metrics_(std::move(metrics)) {
  std::shared_ptr<monitoring::Registry> reg = metrics_->GetRegistry("pipeline");
  if (reg == nullptr) reg = metrics_->NewRegistry("pipeline");
  clients_ = Counter(reg.get(), "clients");
  total_ = Counter(reg.get(), "events.total");
  filtered_ = Counter(reg.get(), "events.filtered");
  published_ = Counter(reg.get(), "events.published");
  failed_ = Counter(reg.get(), "events.failed");
  dropped_ = Counter(reg.get(), "events.dropped");
  retry_ = Counter(reg.get(), "events.retry");
  queue_acked_ = Counter(reg.get(), "queue.acked");
  active_ = Counter(reg.get(), "events.active");
}

void MetricsObserver::ClientConnected() { clients_->Inc(); }
void MetricsObserver::ClientClosed() { clients_->Dec(); }
void MetricsObserver::NewEvent() {
  total_->Inc();
  active_->Inc();
}
void MetricsObserver::FilteredEvent() {
  filtered_->Inc();
  active_->Dec();
}
void MetricsObserver::PublishedEvent() { published_->Inc(); }
void MetricsObserver::FailedPublishEvent() {
  failed_->Inc();
  active_->Dec();
}
void MetricsObserver::QueueACKed(int n) {
  queue_acked_->Add(static_cast<uint64_t>(n));
  active_->Sub(static_cast<uint64_t>(n));
}
// events.active is left alone, since events the output gives up are still acknowledged through the
// queue and come off it there.
void MetricsObserver::EventsDropped(int n) { dropped_->Add(static_cast<uint64_t>(n)); }
void MetricsObserver::EventsRetry(int n) { retry_->Add(static_cast<uint64_t>(n)); }
void MetricsObserver::Cleanup() { metrics_->Remove("pipeline"); }

}  // namespace torva::publisher::pipeline
