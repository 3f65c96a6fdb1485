/*
 * Carries one server's slow log into the pipeline: Run takes a pooled connection, sends the read
 * and the reset as a pair, checks both replies and only then passes the entries through EntryEvent
 * to the forwarder. A failed reset therefore ends the pass before any event is sent. Stop may come
 * from another thread while Run waits; the two share stopped_ and conn_, both guarded by mu_.
 */
#include "kestrup/input/redis/harvester.h"

#include <fmt/format.h>

#include "libtorva/logp/logger.h"

namespace kestrup::input::redis {

using platform::Status;
using torva::common::MapStr;
using torva::common::Value;
namespace resp = torva::common::redis;

platform::Result<torva::Event> EntryEvent(const resp::Reply& entry, torva::common::Time created) {
  // Elements past the fourth are ignored, so the six-element entries that also hold the client's
  // address and name are accepted.
  if (entry.type != resp::ReplyType::kArray || entry.elements.size() < 4) {
    return Status::Invalid(
        fmt::format("slowlog entry {} is not an array of id, timestamp, duration and arguments",
                    entry.DebugString()));
  }
  SKARVEL_ASSIGN_OR_RETURN(int64_t id, resp::AsInteger(entry.elements[0]));
  SKARVEL_ASSIGN_OR_RETURN(int64_t timestamp, resp::AsInteger(entry.elements[1]));
  SKARVEL_ASSIGN_OR_RETURN(int64_t duration, resp::AsInteger(entry.elements[2]));
  SKARVEL_ASSIGN_OR_RETURN(std::vector<std::string> args, resp::AsTexts(entry.elements[3]));

  std::string message;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message += ' ';
    message += args[i];
  }
  MapStr slowlog;
  (void)slowlog.Put("id", Value(id));
  (void)slowlog.Put("cmd", Value(args.empty() ? std::string() : args[0]));
  (void)slowlog.Put("key", Value(args.size() > 1 ? args[1] : std::string()));
  (void)slowlog.Put("duration", Value(MapStr{{"us", Value(duration)}}));
  if (args.size() > 2) {
    (void)slowlog.Put("args",
                      Value::Strings(std::vector<std::string>(args.begin() + 2, args.end())));
  }
  torva::Event event;
  event.timestamp = torva::common::Time::FromUnix(timestamp);
  (void)event.fields.Put("message", Value(std::move(message)));
  (void)event.fields.Put("redis", Value(MapStr{{"slowlog", Value(std::move(slowlog))}}));
  (void)event.fields.Put("event", Value(MapStr{{"created", Value(created)}}));
  return event;
}

// forwarder_ is built from the member outlet_, as the parameter is already moved from by then;
// outlet_ must stay declared before forwarder_.
Harvester::Harvester(torva::UUID id, std::shared_ptr<resp::Pool> pool,
                     std::shared_ptr<channel::Outleter> outlet)
    : id_(id),
      pool_(std::move(pool)),
      outlet_(std::move(outlet)),
      forwarder_(outlet_, /*bursts=*/true) {}

Harvester::~Harvester() { (void)outlet_->Close(); }

bool Harvester::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Harvester::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Detach in Run needs the same lock before conn can be released, so the connection can't vanish
  // during this call.
  if (conn_ != nullptr) conn_->Interrupt();
  // Releases a send that waits for a full pipeline.
  (void)outlet_->Close();
}

Status Harvester::Run() {
  if (stopped()) return Status::OK();
  auto taken = pool_->Get();
  if (!taken.ok()) {
    return Status::Error("error receiving slowlog data: " + taken.status().message());
  }
  resp::PooledConn conn = std::move(*taken);
  {
    std::lock_guard lock(mu_);
    // Stop may have come during Get, when conn_ was still null and nothing could be interrupted.
    // Check and assignment share one lock, so a later Stop finds the connection.
    if (stopped_) return Status::OK();
    conn_ = conn.get();
  }
  // Declared after conn and so destroyed before it: conn_ is null again by the time the connection
  // is released, on every return below.
  struct Detach {
    Harvester* h;
    ~Detach() {
      std::lock_guard lock(h->mu_);
      h->conn_ = nullptr;
    }
  } detach{this};

  // Replies come in command order: the first Receive answers GET, the second RESET.
  conn->Send({"SLOWLOG", "GET"});
  conn->Send({"SLOWLOG", "RESET"});
  auto entries = conn->Receive();
  Status st = entries.ok() ? entries->AsStatus() : entries.status();
  if (st.ok() && entries->type != resp::ReplyType::kArray) {
    st = Status::Invalid("unexpected reply " + entries->DebugString());
  }
  if (!st.ok()) return Status::Error("error receiving slowlog data: " + st.message());
  auto reset = conn->Receive();
  st = reset.ok() ? reset->AsStatus() : reset.status();
  if (!st.ok()) return Status::Error("error receiving reset data: " + st.message());

  for (const resp::Reply& entry : entries->elements) {
    if (stopped()) break;
    auto event = EntryEvent(entry, torva::common::Time::Now());
    if (!event.ok()) {
      torva::logp::Err("Error loading slowlog values: {}", event.status().message());
      continue;
    }
    if (!forwarder_.Send(std::move(*event)).ok()) break;  // the input is closing
  }
  forwarder_.Flush();
  return Status::OK();
}

}  // namespace kestrup::input::redis
