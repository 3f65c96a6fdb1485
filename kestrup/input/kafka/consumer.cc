/*
 * Reads topics as a member of a Kafka consumer group, publishes each record as one or more events
 * and commits offsets only after the output has acknowledged them. Each event carries its Session,
 * a partition slot and the record's offset; OnACKs uses these to mark progress in the Session, and
 * Group::Commit sends the new marks to Kafka. A rebalance ends the Session, so late
 * acknowledgements cannot touch a new assignment. Polling, publishing and rebalance callbacks
 * share one task, while marks arrive through the Session's mutex and Outstanding counts the events
 * still on their way.
 */
#include "kestrup/input/kafka/consumer.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <thread>

#include "kestrup/input/kafka/events.h"

namespace kestrup::input::kafka {

using platform::Status;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using torva::common::Time;
using torva::common::Value;

// Returns the position of a partition in the list, adding it on first sight. Events store this
// number and the list is only appended to here, so a slot keeps its meaning for the whole session.
// The last hit is tried first because records tend to come in runs from one partition.
uint32_t Session::Slot(std::string_view topic, int32_t partition) {
  // Read without the lock: only this task changes the list.
  if (last_ < partitions_.size() && partitions_[last_].partition == partition &&
      partitions_[last_].topic == topic) {
    return last_;
  }
  for (uint32_t i = 0; i < partitions_.size(); ++i) {
    if (partitions_[i].partition == partition && partitions_[i].topic == topic) return last_ = i;
  }
  // Appending can move the elements, and Mark or Marked may be reading them for another thread.
  std::lock_guard lock(mu_);
  partitions_.push_back(Partition{std::string(topic), partition});
  return last_ = static_cast<uint32_t>(partitions_.size() - 1);
}

void Session::Mark(uint32_t slot, int64_t next) {
  std::lock_guard lock(mu_);
  // After End the partition may belong to another group member, so a late acknowledgement is
  // dropped.
  if (!active_ || slot >= partitions_.size()) return;
  Partition& p = partitions_[slot];
  // The mark never goes back: 8 followed by 6 stays 8.
  p.marked = std::max(p.marked, next);
}

// Collects the marks that moved since they were last taken. Returns null when there are none;
// otherwise the caller must destroy the list.
rd_kafka_topic_partition_list_t* Session::TakeCommit() {
  std::lock_guard lock(mu_);
  rd_kafka_topic_partition_list_t* list = nullptr;
  for (Partition& p : partitions_) {
    // With marked 12 and taken 10, offset 12 is listed and taken becomes 12; the next call skips
    // the partition until the mark passes 12.
    if (p.marked <= p.taken) continue;
    if (list == nullptr) list = rd_kafka_topic_partition_list_new(4);
    rd_kafka_topic_partition_list_add(list, p.topic.c_str(), p.partition)->offset = p.marked;
    p.taken = p.marked;
  }
  return list;
}

void Session::CommitFailed(const rd_kafka_topic_partition_list_t* offsets) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < offsets->cnt; ++i) {
    const rd_kafka_topic_partition_t& o = offsets->elems[i];
    if (o.err == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    for (Partition& p : partitions_) {
      // Resetting taken makes the next TakeCommit offer the mark again. If a newer commit has
      // already taken 15, a failure reported for 12 is out of date and changes nothing.
      if (p.partition == o.partition && p.topic == o.topic && p.taken <= o.offset) p.taken = -1;
    }
  }
}

void Session::End() {
  std::lock_guard lock(mu_);
  // Only new marks are stopped. Those made earlier can still be taken, which EndSession relies on
  // for its last commit.
  active_ = false;
}

int64_t Session::Marked(std::string_view topic, int32_t partition) const {
  std::lock_guard lock(mu_);
  for (const Partition& p : partitions_) {
    if (p.partition == partition && p.topic == topic) return p.marked;
  }
  return -1;
}

void Outstanding::Add(int64_t n) {
  // A waiter tests the count under the mutex, so a notification under it cannot slip past.
  if (count_.fetch_add(n, std::memory_order_acq_rel) + n > 0) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool Outstanding::WaitIdle(milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns at once when nothing is outstanding, and false if events remain when the time is up.
  return cv_.wait_for(lock, timeout, [&] { return count_.load(std::memory_order_acquire) <= 0; });
}

void OnACKs(const std::vector<torva::Private>& privates, Outstanding& outstanding) {
  int64_t n = 0;
  for (const torva::Private& p : privates) {
    // The pointer form of any_cast gives null for private data of another type, so such events are
    // neither marked nor counted.
    const EventMeta* m = std::any_cast<EventMeta>(&p);
    if (m == nullptr) continue;
    ++n;
    // A committed offset in Kafka names the next record to read, so finishing record 41 marks 42.
    // Only the last event of a record marks it.
    if (m->last && m->session) m->session->Mark(m->slot, m->offset + 1);
  }
  // The count drops after the marks are set, so a Close woken by WaitIdle finds them ready to
  // commit.
  if (n > 0) outstanding.Add(-n);
}

Group::Group(GroupOptions options, std::shared_ptr<Outstanding> outstanding,
             torva::logp::Logger log)
    : options_(std::move(options)), outstanding_(std::move(outstanding)), log_(std::move(log)) {
  if (options_.counters) {
    stats_ = std::make_unique<torva::common::kafka::StatsReader>(options_.counters);
  }
}

platform::Result<std::unique_ptr<Group>> Group::New(GroupOptions options,
                                                    std::shared_ptr<Outstanding> outstanding,
                                                    torva::logp::Logger log, std::stop_token stop) {
  std::unique_ptr<Group> g(new Group(std::move(options), std::move(outstanding), std::move(log)));
  SKARVEL_ASSIGN_OR_RETURN(rd_kafka_conf_t * conf,
                           torva::common::kafka::NewConf(g->options_.properties));
  // The callbacks get this raw pointer back, so the Group has to stay at its heap address for as
  // long as the client exists.
  rd_kafka_conf_set_opaque(conf, g.get());
  rd_kafka_conf_set_rebalance_cb(
      conf, [](rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions,
               void* opaque) { OnRebalance(rk, err, partitions, opaque); });
  rd_kafka_conf_set_offset_commit_cb(
      conf, [](rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* offsets,
               void* opaque) { OnCommit(rk, err, offsets, opaque); });
  rd_kafka_conf_set_error_cb(conf, [](rd_kafka_t* rk, int err, const char* reason, void* opaque) {
    OnError(rk, err, reason, opaque);
  });
  rd_kafka_conf_set_stats_cb(conf, &Group::OnStats);
  torva::common::kafka::SetLogger(conf);
  char err[512];
  g->rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  if (g->rk_ == nullptr) {
    // rd_kafka_new takes over conf only when it succeeds; on failure it is still ours to free.
    rd_kafka_conf_destroy(conf);
    return Status::Invalid(err);
  }
  // Sends the client's main queue to the consumer queue, so the one poll in Run also serves the
  // callbacks.
  rd_kafka_poll_set_consumer(g->rk_);

  // Wait for a broker, so that unreachable brokers fail here and are tried again after a wait.
  const auto deadline = Clock::now() + g->options_.connect_timeout;
  rd_kafka_resp_err_t e = RD_KAFKA_RESP_ERR__TIMED_OUT;
  while (!stop.stop_requested()) {
    const rd_kafka_metadata_t* md = nullptr;
    // Each try is limited to 500 ms so that a stop request is noticed soon. A flag of 0 with no
    // topic asks only about topics known locally, which is enough to learn whether a broker
    // answers.
    e = rd_kafka_metadata(g->rk_, 0, nullptr, &md, 500);
    if (md != nullptr) rd_kafka_metadata_destroy(md);
    if (e == RD_KAFKA_RESP_ERR_NO_ERROR || Clock::now() >= deadline) break;
    // Other errors can come back immediately, and without the pause the loop would spin until the
    // deadline.
    if (e != RD_KAFKA_RESP_ERR__TIMED_OUT) std::this_thread::sleep_for(milliseconds(100));
  }
  if (stop.stop_requested()) return Status::Cancelled("stopped");
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Status::Error(fmt::format("no broker answered: {}",
                                     rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(e))));
  }

  rd_kafka_topic_partition_list_t* topics =
      rd_kafka_topic_partition_list_new(static_cast<int>(g->options_.topics.size()));
  for (const std::string& t : g->options_.topics) {
    // The partition is left unassigned because the group decides who reads which one.
    rd_kafka_topic_partition_list_add(topics, t.c_str(), RD_KAFKA_PARTITION_UA);
  }
  e = rd_kafka_subscribe(g->rk_, topics);
  // Subscribing copies the list, so it is freed before the result is looked at.
  rd_kafka_topic_partition_list_destroy(topics);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Invalid(rd_kafka_err2str(e));
  return g;
}

Group::~Group() {
  if (rk_ == nullptr) return;
  if (!closed_) {
    // Never ran: nothing was consumed or joined that a close would have to settle.
    rd_kafka_destroy_flags(rk_, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  } else {
    rd_kafka_destroy(rk_);
  }
}

// Runs until a stop is requested or the client reports a fatal error, and closes the consumer in
// both cases. Other read errors are logged and polling goes on.
Status Group::Run(channel::Outleter& out, std::stop_token stop) {
  auto next_commit = Clock::now() + options_.commit_interval;
  Status result;
  while (!stop.stop_requested()) {
    if (fatal_.load()) {
      char why[512];
      const rd_kafka_resp_err_t e = rd_kafka_fatal_error(rk_, why, sizeof(why));
      result = Status::Error(fmt::format("{}: {}", rd_kafka_err2str(e), why));
      break;
    }
    // The 100 ms limit bounds how late a stop, a fatal error or a due commit is noticed when no
    // records arrive. Rebalance and commit callbacks run inside this call.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
    if (m != nullptr) {
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        Publish(out, *m);
      } else {
        log_.Errorw("Error reading from kafka",
                    {{"error", std::string(rd_kafka_message_errstr(m))}});
      }
      rd_kafka_message_destroy(m);
    }
    if (Clock::now() >= next_commit) {
      Commit(false);
      next_commit = Clock::now() + options_.commit_interval;
    }
  }
  Close();
  return result;
}

// Turns one record into events. The key, value and headers in the RecordView point into the
// message, so it must not be destroyed before this returns.
void Group::Publish(channel::Outleter& out, const rd_kafka_message_t& m) {
  const Time received = Time::Now();
  RecordView r;
  r.topic = rd_kafka_topic_name(m.rkt);
  r.partition = m.partition;
  r.offset = m.offset;
  if (m.key != nullptr) r.key = std::string_view(static_cast<const char*>(m.key), m.key_len);
  if (m.payload != nullptr) {
    r.value = std::string_view(static_cast<const char*>(m.payload), m.len);
  }
  rd_kafka_timestamp_type_t type = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
  const int64_t ts = rd_kafka_message_timestamp(&m, &type);
  if (type != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE && ts >= 0) r.timestamp_ms = ts;
  r.log_append_time = type == RD_KAFKA_TIMESTAMP_LOG_APPEND_TIME;
  if (options_.version.HasHeaders()) {
    rd_kafka_headers_t* headers = nullptr;
    if (rd_kafka_message_headers(&m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* name;
      const void* value;
      size_t size;
      for (size_t i = 0;
           rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
           ++i) {
        r.headers.emplace_back(name, value == nullptr
                                         ? std::string_view()
                                         : std::string_view(static_cast<const char*>(value), size));
      }
    }
  }
  std::vector<std::string> messages =
      Messages(r.value, options_.expand_event_list_from_field, log_);
  // Without messages there is no event to acknowledge, so the mark moves past this record only
  // when a later one of the partition is acknowledged.
  if (messages.empty()) return;
  // Usually OnRebalance has already made the session; this keeps events from carrying a null one.
  if (!session_) session_ = std::make_shared<Session>();
  const uint32_t slot = session_->Slot(r.topic, r.partition);
  const Time timestamp = EventTime(r, options_.version, received);
  // The events of one record read one `kafka` map.
  Value kafka = messages.size() == 1 ? Value(KafkaFields(r, options_.version))
                                     : Value::Shared(KafkaFields(r, options_.version));
  for (size_t i = 0; i < messages.size(); ++i) {
    torva::Event e;
    e.timestamp = timestamp;
    (void)e.fields.Put("message", Value(std::move(messages[i])));
    (void)e.fields.Put("kafka", i + 1 == messages.size() ? std::move(kafka) : kafka);
    // For three messages at offset 7, only the third event has the last flag, and its
    // acknowledgement marks 8.
    e.private_data = EventMeta{session_, slot, r.offset, i + 1 == messages.size()};
    // Counted before sending, because the acknowledgement may arrive before OnEvent returns.
    outstanding_->Add(1);
    // A closed outlet takes no more events: the rest of this run is read again by whoever
    // consumes the partition next.
    if (!out.OnEvent(std::move(e))) return;
  }
}

void Group::Commit(bool sync) {
  if (!session_) return;
  rd_kafka_topic_partition_list_t* offsets = session_->TakeCommit();
  if (offsets == nullptr) return;
  // The last argument is the async flag. An asynchronous commit returns at once, and its outcome
  // arrives later in OnCommit.
  const rd_kafka_resp_err_t e = rd_kafka_commit(rk_, offsets, sync ? 0 : 1);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (sync) {
      log_.Warnw("Committing kafka offsets failed", {{"error", std::string(rd_kafka_err2str(e))}});
    }
    // The error concerns the whole call, but CommitFailed looks at each partition's own error, so
    // it is copied to all of them.
    for (int i = 0; i < offsets->cnt; ++i) offsets->elems[i].err = e;
    session_->CommitFailed(offsets);
  }
  rd_kafka_topic_partition_list_destroy(offsets);
}

void Group::EndSession(bool wait) {
  if (!session_) return;
  if (wait && !outstanding_->WaitIdle(options_.wait_close)) {
    log_.Debugf("kafka input: revoking partitions with events not yet acknowledged");
  }
  // Ending first fixes the set of marks. If it came after the commit, a mark made in between would
  // be accepted and then never committed.
  session_->End();
  Commit(true);
  session_.reset();
}

void Group::Close() {
  if (closed_) return;
  // What the output acknowledges in the next moments is still committed.
  outstanding_->WaitIdle(options_.wait_close);
  // Passes false because the wait has just taken place.
  EndSession(false);
  // Closing triggers the revoke callback, which reads this flag and does not wait again.
  closing_ = true;
  const rd_kafka_resp_err_t e = rd_kafka_consumer_close(rk_);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    log_.Warnw("Closing the kafka consumer failed", {{"error", std::string(rd_kafka_err2str(e))}});
  }
  closed_ = true;
}

void Group::OnRebalance(rd_kafka_t* rk, int err, rd_kafka_topic_partition_list_t* partitions,
                        void* opaque) {
  auto* g = static_cast<Group*>(opaque);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    // Does nothing if a revocation already cleared the session.
    g->EndSession(false);
    // A new object for each assignment keeps acknowledgements of older events away from the new
    // marks.
    g->session_ = std::make_shared<Session>();
    for (int i = 0; i < partitions->cnt; ++i) {
      (void)g->session_->Slot(partitions->elems[i].topic, partitions->elems[i].partition);
    }
    g->log_.Debugf("kafka input: {} partition(s) assigned", partitions->cnt);
    // Once a rebalance callback is set, librdkafka leaves applying the assignment to it; without
    // this call nothing would be fetched.
    rd_kafka_assign(rk, partitions);
    return;
  }
  // Revoked (or a failed assignment): commit what was acknowledged, then let go.
  g->EndSession(!g->closing_);
  g->log_.Debugf("kafka input: partitions revoked");
  // The empty assignment confirms the revocation, which the client needs before the rebalance can
  // go on.
  rd_kafka_assign(rk, nullptr);
}

void Group::OnCommit(rd_kafka_t*, int err, rd_kafka_topic_partition_list_t* offsets, void* opaque) {
  auto* g = static_cast<Group*>(opaque);
  // No offset means there was nothing to commit, which is not a failure.
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) return;
  if (offsets == nullptr) return;
  for (int i = 0; i < offsets->cnt; ++i) {
    // A partition's own error is kept; the others take the error of the whole call so that
    // CommitFailed does not skip them.
    if (offsets->elems[i].err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      offsets->elems[i].err = static_cast<rd_kafka_resp_err_t>(err);
    }
  }
  g->log_.Debugf("kafka input: committing offsets failed: {}",
                 rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)));
  // Taken again by the next commit of the same session; an ended session commits no more.
  if (g->session_) g->session_->CommitFailed(offsets);
}

void Group::OnError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* g = static_cast<Group*>(opaque);
  // Only sets the flag; Run sees it before its next poll, fetches the underlying reason and stops.
  if (err == RD_KAFKA_RESP_ERR__FATAL) g->fatal_.store(true);
  g->log_.Errorw("Error reading from kafka", {{"error", std::string(reason)}});
}

int Group::OnStats(rd_kafka_t*, char* json, size_t len, void* opaque) {
  auto* g = static_cast<Group*>(opaque);
  if (g->stats_) g->stats_->OnStats(std::string_view(json, len));
  return 0;  // the client frees the text
}

}  // namespace kestrup::input::kafka
