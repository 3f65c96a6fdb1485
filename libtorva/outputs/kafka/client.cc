/*
 * Sends batches through librdkafka's asynchronous producer and folds the results of the records
 * into one ending per batch. Publish builds a Message per event and gives it to Produce; from then
 * on it belongs to librdkafka until OnDelivery takes it back, or to retries_ while it waits for
 * another attempt. A record that is finished, well or badly, is counted off in Done, and the last
 * one ends the batch. Serve polls for reports and sends due retries on its own task, while Publish
 * and Close run on their callers' threads.
 */
#include "libtorva/outputs/kafka/client.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cmath>

#include "libtorva/common/mapstr_format.h"

namespace torva::outputs::kafka {

using platform::Status;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Shared by the messages of one batch. The batch and its events must stay in place until Done has
// counted the last result, since messages point into them.
struct Client::BatchRef {
  // count is initialised from total, so total has to stay declared first.
  BatchRef(Batch* b, std::span<publisher::Event> e)
      : batch(b), events(e), total(static_cast<int>(e.size())), count(total) {}
  Batch* const batch;
  const std::span<publisher::Event> events;
  const int total;
  std::atomic<int> count;  // records without a result yet
  std::mutex mu;
  std::vector<size_t> resend;      // indexes into events
  std::optional<std::string> err;  // the last delivery error
};

struct Client::Topic {
  Topic(std::string n, const PartitionSettings& settings, std::unique_ptr<Strategy> strategy)
      : name(std::move(n)), partitioner(settings, std::move(strategy)) {}
  const std::string name;
  rd_kafka_topic_t* rkt = nullptr;
  Partitioner partitioner;
};

// Lives on the heap at a fixed address until its result is known: librdkafka holds a pointer to it
// and to the bytes of value, and part.key is a view into key.
struct Client::Message {
  std::shared_ptr<BatchRef> ref;
  size_t index = 0;
  Topic* topic = nullptr;
  std::optional<std::string> key;
  std::string value;
  int64_t timestamp_ms = 0;  // 0: none
  PartitionInput part;
  int retries = 0;
};

namespace {

// librdkafka hands the partitioner the record's opaque and the topic's opaque.
int32_t PartitionCallback(const rd_kafka_topic_t* rkt, const void*, size_t, int32_t count,
                          void* topic_opaque, void* msg_opaque) {
  auto* topic = static_cast<Client::Topic*>(topic_opaque);
  auto* m = static_cast<Client::Message*>(msg_opaque);
  // With no partitions known there is nothing to choose from, so the record stays unassigned.
  if (count <= 0) return RD_KAFKA_PARTITION_UA;
  PartitionInput scratch;
  PartitionInput& part = m != nullptr ? m->part : scratch;
  // A consistent choice must be made over the full partition count; if it followed availability,
  // the same key would move whenever a partition lost its leader.
  if (topic->partitioner.RequiresConsistency()) return topic->partitioner.Partition(part, count);
  std::vector<int32_t> available;
  for (int32_t p = 0; p < count; ++p) {
    // librdkafka permits this query only from inside a partitioner callback.
    if (rd_kafka_topic_partition_available(rkt, p)) available.push_back(p);
  }
  return topic->partitioner.Partition(part, count, std::span<const int32_t>(available));
}

bool IsTooLarge(int err) {
  return err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE || err == RD_KAFKA_RESP_ERR_INVALID_MSG_SIZE;
}

bool IsPurged(int err) {
  return err == RD_KAFKA_RESP_ERR__PURGE_QUEUE || err == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT;
}

}  // namespace

// Doubles the base until it reaches max, then draws from its upper half. With init 100 ms and max
// 1000 ms, n is ceil(log2(10)) = 4: r = 0 gives 50 to 100 ms, r = 3 gives 400 to 800 ms, and r = 4
// or more gives 500 to 1000 ms. A zero or negative bound means no wait.
milliseconds RetryBackoff(int r, milliseconds init, milliseconds max, std::mt19937_64& rng) {
  if (init.count() <= 0 || max.count() <= 0) return milliseconds(0);
  const double ratio = static_cast<double>(max.count()) / static_cast<double>(init.count());
  const int n = ratio <= 1 ? 0 : static_cast<int>(std::ceil(std::log2(ratio)));
  int64_t base = max.count();
  // The cap on r keeps the shift count below the width of the integer.
  if (r < n) base = std::min<int64_t>(max.count(), init.count() << std::min(r, 40));
  const int64_t half = base / 2;
  return milliseconds(half + std::uniform_int_distribution<int64_t>(0, base - half)(rng));
}

Client::Client(ClientParts parts)
    : hosts_(std::move(parts.hosts)),
      settings_(std::move(parts.settings)),
      partition_(std::move(parts.partition)),
      topic_(std::move(parts.topic)),
      codec_(std::move(parts.codec)),
      index_(std::move(parts.index)),
      properties_(std::move(parts.properties)),
      observer_(std::move(parts.observer)),
      timestamps_(settings_.ParsedVersion().HasTimestamps()),
      max_retries_(settings_.max_retries < 0 ? 1000 : static_cast<int>(settings_.max_retries)),
      rng_(std::random_device{}()) {
  if (parts.counters) stats_ = std::make_unique<common::kafka::StatsReader>(parts.counters);
}

// Does nothing further when Close has already run, as rk_ is then null.
Client::~Client() { (void)Close(); }

std::string Client::String() const {
  std::string s = "kafka(";
  for (size_t i = 0; i < hosts_.size(); ++i) s += (i ? "," : "") + hosts_[i];
  return s + ")";
}

Status Client::Connect() {
  std::lock_guard lock(connect_mu_);
  log_.Debugf("connect: {}", String());
  if (rk_ != nullptr) return Status::OK();
  auto conf = common::kafka::NewConf(properties_);
  if (!conf.ok()) {
    log_.Errorf("Kafka connect fails with: {}", conf.status().message());
    return conf.status();
  }
  // The static callbacks get back to the client through this pointer, so the client must outlive
  // the producer; Close sees to that.
  rd_kafka_conf_set_opaque(*conf, this);
  rd_kafka_conf_set_dr_msg_cb(*conf, &Client::DeliveryCallback);
  if (stats_) rd_kafka_conf_set_stats_cb(*conf, &Client::StatsCallback);
  common::kafka::SetLogger(*conf);
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, *conf, err, sizeof(err));
  if (rk == nullptr) {
    // rd_kafka_new takes over the configuration only when it succeeds.
    rd_kafka_conf_destroy(*conf);
    log_.Errorf("Kafka connect fails with: {}", err);
    return Status::Error(err);
  }
  {
    // Publish reads rk_ under the shared side of this lock, so it sees either no producer or a
    // finished one.
    std::unique_lock producer(producer_mu_);
    rk_ = rk;
    closing_ = false;
  }
  // Started only after rk_ is set, because Serve polls it without a check. Delivery reports are
  // run from that poll.
  task_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  return Status::OK();
}

Status Client::Close() {
  std::lock_guard lock(connect_mu_);
  if (rk_ == nullptr) return Status::OK();
  log_.Debugf("closed kafka client");
  // Set before asking for producer_mu_: a Publish waiting for queue room holds that lock and
  // leaves its wait only when it sees the flag.
  closing_ = true;
  room_.notify_all();
  std::unique_lock producer(producer_mu_);  // a running Publish leaves soon
  // Records already on their way get a moment to be delivered; waiting retries end now.
  std::vector<std::unique_ptr<Message>> waiting;
  {
    // The messages are moved out first because Fail can take mu_ itself, and the mutex is not
    // recursive.
    std::lock_guard l(mu_);
    for (auto& [when, m] : retries_) waiting.push_back(std::move(m));
    retries_.clear();
  }
  // Can end batches on this thread with connect_mu_ and producer_mu_ held, so a batch's
  // RetryEvents must not call Publish, Connect or Close from here.
  for (auto& m : waiting) Fail(std::move(m), RD_KAFKA_RESP_ERR__PURGE_QUEUE, true);
  const auto grace = Clock::now() + std::chrono::seconds(1);
  while (outstanding_.load() > 0 && Clock::now() < grace) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Purged records still produce delivery reports, carrying a purge error, which is how their
  // events get back to the batch.
  rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  const auto drain = Clock::now() + std::chrono::seconds(5);
  // The task is kept running through this wait, since it is the one that serves those reports.
  while (outstanding_.load() > 0 && Clock::now() < drain) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  task_.request_stop();
  task_.join();
  // Picks up reports that arrived after the task's last poll.
  rd_kafka_poll(rk_, 0);
  {
    std::lock_guard l(mu_);
    // Topic handles are released before the producer they belong to.
    for (auto& [name, t] : topics_) rd_kafka_topic_destroy(t->rkt);
    topics_.clear();
  }
  rd_kafka_destroy(rk_);
  rk_ = nullptr;
  // Allows a later Connect to start afresh.
  closing_ = false;
  return Status::OK();
}

// Creates each topic on first use and keeps it until Close. Messages and librdkafka hold the raw
// pointer, which stays valid because the map owns the Topic through a unique_ptr.
Client::Topic* Client::TopicFor(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = topics_.find(name);
  if (it != topics_.end()) return it->second.get();
  auto topic = std::make_unique<Topic>(name, partition_, NewStrategy(partition_, rng_));
  rd_kafka_topic_conf_t* tc = rd_kafka_default_topic_conf_dup(rk_);
  rd_kafka_topic_conf_set_partitioner_cb(tc, PartitionCallback);
  rd_kafka_topic_conf_set_opaque(tc, topic.get());
  // Takes over tc. The partitioner and its opaque have to be set before this call.
  topic->rkt = rd_kafka_topic_new(rk_, name.c_str(), tc);
  if (topic->rkt == nullptr) return nullptr;
  Topic* raw = topic.get();
  topics_.emplace(name, std::move(topic));
  return raw;
}

platform::Result<std::unique_ptr<Client::Message>> Client::BuildMessage(
    publisher::Event& event, std::shared_ptr<BatchRef> ref) {
  auto m = std::make_unique<Message>();
  m->ref = std::move(ref);
  m->part.event = &event;
  std::string topic;
  if (auto p = event.cache.GetValue("partition"); p.ok()) {
    // A value that is not an integer or does not fit 32 bits is ignored, leaving the partitioner
    // to work without it.
    if (const int64_t* i = (*p)->AsInt(); i != nullptr && *i >= INT32_MIN && *i <= INT32_MAX) {
      m->part.partition = static_cast<int32_t>(*i);
      log_.Debugf("got event.Meta[\"partition\"] = {}", *i);
    }
  }
  if (auto t = event.cache.GetValue("topic"); t.ok() && (*t)->AsString() != nullptr) {
    topic = *(*t)->AsString();
    log_.Debugf("got event.Meta[\"topic\"] = {}", topic);
  }
  if (topic.empty()) {
    if (Status st = topic_.SelectInto(event.content, &topic); !st.ok()) {
      return Status::Error("setting kafka topic failed with " + st.message());
    }
    if (topic.empty()) return Status::Error("no topic could be selected");
    // Stored with the event, so that an event handed back and published again goes to the same
    // topic without a new selection.
    if (auto put = event.cache.Put("topic", topic); !put.ok()) {
      return Status::Error("setting kafka topic in publisher event failed: " +
                           put.status().message());
    }
  }
  if (Status st = codec_->Encode(index_, event.content, &m->value); !st.ok()) {
    log_.Debugf("failed event: {}", event.content.fields);
    return st;
  }
  // Whole milliseconds; the remainder is cut off, so 1'999'999 ns becomes 1 ms.
  if (timestamps_) m->timestamp_ms = event.content.timestamp.UnixNanos() / 1'000'000;
  if (settings_.key.has_value()) {
    std::string k;
    // A key that cannot be evaluated does not drop the event; the record goes out without one.
    if (settings_.key->Eval(event.content, &k).ok()) m->key = std::move(k);
  }
  // Taken only once key has its final value, as the view points into that string.
  if (m->key.has_value()) m->part.key = std::string_view(*m->key);
  m->topic = TopicFor(topic);
  if (m->topic == nullptr) return Status::Error("cannot open kafka topic " + topic);
  return m;
}

Status Client::Publish(Batch* batch) {
  std::span<publisher::Event> events = batch->Events();
  const int n = static_cast<int>(events.size());
  observer_->NewBatch(n);
  if (n == 0) {
    // Nothing will ever report on an empty batch.
    batch->ACK();
    return Status::OK();
  }
  std::shared_lock producer(producer_mu_);
  // Without a usable producer the batch is given back unsent.
  if (rk_ == nullptr || closing_) {
    batch->Cancelled();
    return Status::OK();
  }
  // count starts at the full batch size, so early reports cannot end the batch while later events
  // are still being built. Once the last record is handed over the batch may end on the report
  // task, hence nothing after the loop touches it.
  auto ref = std::make_shared<BatchRef>(batch, events);
  for (size_t i = 0; i < events.size(); ++i) {
    auto m = BuildMessage(events[i], ref);
    if (!m.ok()) {
      log_.Errorf("Dropping event: {}", m.status().message());
      observer_->Dropped(1);
      // A dropped event counts as a result without asking for a resend, so the batch can still
      // finish.
      Done(*ref);
      continue;
    }
    (*m)->index = i;
    // Counted before Produce, because the report can arrive and count it down before Produce
    // returns.
    ++outstanding_;
    Produce(std::move(*m), true);
  }
  return Status::OK();
}

void Client::Produce(std::unique_ptr<Message> m, bool wait) {
  for (;;) {
    if (closing_) {
      Fail(std::move(m), RD_KAFKA_RESP_ERR__PURGE_QUEUE, true);
      return;
    }
    Message* raw = m.get();
    // With no message flags librdkafka neither copies nor frees the value, so the Message has to
    // live until its report. The partition is left unassigned so that PartitionCallback chooses
    // it.
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_, RD_KAFKA_V_RKT(raw->topic->rkt), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
        RD_KAFKA_V_MSGFLAGS(0), RD_KAFKA_V_VALUE(raw->value.data(), raw->value.size()),
        RD_KAFKA_V_KEY((raw->key ? raw->key->data() : nullptr), (raw->key ? raw->key->size() : 0)),
        RD_KAFKA_V_TIMESTAMP(raw->timestamp_ms), RD_KAFKA_V_OPAQUE(raw), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The report may already have freed the record on the other task; release() only forgets the
      // pointer and does not touch it.
      m.release();  // the delivery report hands it back
      return;
    }
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      Fail(std::move(m), err, false);
      return;
    }
    std::unique_lock lock(mu_);
    if (!wait) {
      // The report task must not wait for room that only it can make.
      retries_.emplace(Clock::now() + milliseconds(10), std::move(m));
      return;
    }
    // Serve notifies without holding mu_, so a wake-up can be missed; the time limit bounds that,
    // and the loop simply tries again after any wake-up.
    room_.wait_for(lock, milliseconds(50));
  }
}

void Client::Fail(std::unique_ptr<Message> m, int err, bool closing) {
  // The conditional yields a temporary copy whose life the reference extends, so the name does not
  // depend on the message.
  const std::string& topic = m->topic != nullptr ? m->topic->name : std::string();
  if (err == RD_KAFKA_RESP_ERR_INVALID_MSG) {
    log_.Errorf("Kafka (topic={}): dropping invalid message", topic);
    observer_->Dropped(1);
  } else if (IsTooLarge(err)) {
    log_.Errorf("Kafka (topic={}): dropping too large message of size {}.", topic,
                m->value.size() + (m->key ? m->key->size() : 0));
  } else if (!closing && !closing_ && m->retries < max_retries_) {
    std::lock_guard lock(mu_);
    const milliseconds wait =
        RetryBackoff(m->retries, settings_.backoff.init, settings_.backoff.max, rng_);
    // Raised after the wait is drawn, so the first retry uses r = 0. The record stays in
    // outstanding_ while it waits.
    ++m->retries;
    retries_.emplace(Clock::now() + wait, std::move(m));
    return;
  } else {
    std::lock_guard lock(m->ref->mu);
    m->ref->resend.push_back(m->index);
    // The last error wins. Its presence is what makes Done hand events back, so it is always set
    // together with an entry in resend.
    m->ref->err = rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err));
  }
  // The reference is taken out before the message is freed, and the message goes before the batch
  // can end, since it points at one of the batch's events.
  std::shared_ptr<BatchRef> ref = std::move(m->ref);
  m.reset();
  --outstanding_;
  Done(*ref);
}

// Counts one result; only the caller that brings count from 1 to 0 goes on, so a batch ends
// exactly once.
void Client::Done(BatchRef& ref) {
  if (ref.count.fetch_sub(1) != 1) return;
  log_.Debugf("finished kafka batch");
  std::vector<size_t> resend;
  std::optional<std::string> err;
  {
    std::lock_guard lock(ref.mu);
    resend = std::move(ref.resend);
    err = std::move(ref.err);
  }
  if (!err.has_value()) {
    observer_->Acked(ref.total);
    ref.batch->ACK();
    return;
  }
  // Reports come in any order; sorting restores the batch order. With 5 events and resend {3, 1},
  // events 1 and 3 go back, 2 count as failed and 3 as acknowledged.
  std::sort(resend.begin(), resend.end());
  std::vector<publisher::Event> events;
  events.reserve(resend.size());
  // Moving out of the batch is possible now because no message refers to its events any more.
  for (size_t i : resend) events.push_back(std::move(ref.events[i]));
  const int failed = static_cast<int>(events.size());
  observer_->Failed(failed);
  if (ref.total - failed > 0) observer_->Acked(ref.total - failed);
  log_.Debugf("Kafka publish failed with: {}", *err);
  ref.batch->RetryEvents(std::move(events));
}

void Client::OnDelivery(const rd_kafka_message_t* rm) {
  // Takes back the ownership that Produce released.
  std::unique_ptr<Message> m(static_cast<Message*>(rm->_private));
  if (m == nullptr) return;
  if (rm->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::shared_ptr<BatchRef> ref = std::move(m->ref);
    m.reset();
    --outstanding_;
    Done(*ref);
    return;
  }
  const int err = rm->err;
  // A purge happens only in Close, so a purged record is not retried but returned to its batch.
  Fail(std::move(m), err, IsPurged(err));
}

void Client::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int timeout_ms = 100;
    {
      std::lock_guard lock(mu_);
      if (!retries_.empty()) {
        auto until =
            std::chrono::duration_cast<milliseconds>(retries_.begin()->first - Clock::now());
        // An overdue retry makes the poll return at once; otherwise 100 ms is the longest a stop
        // request or a newly added retry goes unnoticed.
        timeout_ms = static_cast<int>(std::clamp<int64_t>(until.count(), 0, 100));
      }
    }
    rd_kafka_poll(rk_, timeout_ms);
    // Serving reports frees places in the producer's queue, which a waiting Publish can now use.
    room_.notify_all();
    std::vector<std::unique_ptr<Message>> due;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      while (!retries_.empty() && retries_.begin()->first <= now) {
        due.push_back(std::move(retries_.begin()->second));
        retries_.erase(retries_.begin());
      }
    }
    // Runs without mu_, which Produce and Fail lock themselves. Waiting for room here would stall,
    // as only this task's poll makes any.
    for (auto& m : due) Produce(std::move(m), false);
  }
}

void Client::DeliveryCallback(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  static_cast<Client*>(opaque)->OnDelivery(m);
}

int Client::StatsCallback(rd_kafka_t*, char* json, size_t len, void* opaque) {
  // Registered only when stats_ exists, hence no null check.
  static_cast<Client*>(opaque)->stats_->OnStats(std::string_view(json, len));
  // Zero tells librdkafka to free the JSON itself, so OnStats must not keep the view.
  return 0;
}

}  // namespace torva::outputs::kafka
