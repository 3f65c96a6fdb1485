/*
 * Small blocking Kafka clients for tests: write records, read a topic back, count what its
 * partitions hold and look up a group's committed offsets. Every call makes its own librdkafka
 * client from the bootstrap address and destroys it on return through Handle, so calls share no
 * state. Consume, PartitionSizes and Committed get their client from New; Produce configures its
 * own because it also needs a Delivery as the client's opaque pointer. Failures come back as a
 * Status, except in Consume, which just returns the records it has.
 */
#include "tools/kafka_broker/testing.h"

#include <librdkafka/rdkafka.h>

#include <memory>

namespace tools::kafka_broker::testing {

using platform::Status;

namespace {

// Owns a client so that every return path destroys it. Objects made from the client, such as
// topics, metadata and lists, are not covered and are freed by hand.
struct Handle {
  rd_kafka_t* rk = nullptr;
  ~Handle() {
    if (rk != nullptr) rd_kafka_destroy(rk);
  }
};

// Makes a client with the common settings followed by `extra`; a key given in both takes the value
// from `extra`, as it is set later. The result is a bare pointer that the caller must put into a
// Handle.
platform::Result<rd_kafka_t*> New(rd_kafka_type_t type, const std::string& bootstrap,
                                  const std::vector<std::pair<std::string, std::string>>& extra,
                                  void (*dr)(rd_kafka_t*, const rd_kafka_message_t*, void*)) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::vector<std::pair<std::string, std::string>> all = {{"bootstrap.servers", bootstrap},
                                                          {"log_level", "3"}};
  all.insert(all.end(), extra.begin(), extra.end());
  for (const auto& [k, v] : all) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      // Until rd_kafka_new succeeds the configuration is still owned here, so both failure paths
      // free it.
      rd_kafka_conf_destroy(conf);
      return Status::Error(err);
    }
  }
  if (dr != nullptr) rd_kafka_conf_set_dr_msg_cb(conf, dr);
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof(err));
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Status::Error(err);
  }
  return rk;
}

// Needs no lock: delivery reports run inside rd_kafka_poll, on the thread that called Produce.
struct Delivery {
  int pending = 0;
  std::string first_error;
};

void OnDelivery(rd_kafka_t* rk, const rd_kafka_message_t* m, void*) {
  auto* d = static_cast<Delivery*>(rd_kafka_opaque(rk));
  // Failed records count down as well, so `pending` reaches 0 once each queued record has an
  // outcome. Only the first error is kept.
  --d->pending;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR && d->first_error.empty()) {
    d->first_error = rd_kafka_err2str(m->err);
  }
}

}  // namespace

// Queues the records, then polls until each has been reported or the time is up. With 3 records,
// `pending` rises as they are queued and falls with each report; OK means that it came back to 0
// and no report carried an error.
Status Produce(const std::string& bootstrap, const std::vector<Record>& records,
               std::chrono::milliseconds timeout) {
  // Declared before the Handle, so it is destroyed after the client that holds a pointer to it.
  Delivery delivery;
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_opaque(conf, &delivery);
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"bootstrap.servers", bootstrap}, {"log_level", "3"}, {"linger.ms", "5"}}) {
    rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err));
  }
  Handle h;
  h.rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (h.rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Status::Error(err);
  }
  for (const Record& r : records) {
    rd_kafka_headers_t* headers = nullptr;
    if (!r.headers.empty()) {
      headers = rd_kafka_headers_new(r.headers.size());
      for (const auto& [k, v] : r.headers) {
        rd_kafka_header_add(headers, k.data(), static_cast<ssize_t>(k.size()), v.data(),
                            static_cast<ssize_t>(v.size()));
      }
    }
    rd_kafka_resp_err_t e;
    // A full local queue is not a failure: polling serves delivery reports, which makes room, and
    // the same record is tried again.
    for (;;) {
      // A negative partition leaves the choice to the partitioner. A missing key is sent as null,
      // unlike an empty one, and a timestamp of 0 makes librdkafka use the current time.
      e = rd_kafka_producev(
          h.rk, RD_KAFKA_V_TOPIC(r.topic.c_str()),
          RD_KAFKA_V_PARTITION((r.partition >= 0 ? r.partition : RD_KAFKA_PARTITION_UA)),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(const_cast<char*>(r.value.data()), r.value.size()),
          RD_KAFKA_V_KEY((r.key ? r.key->data() : nullptr), (r.key ? r.key->size() : 0)),
          RD_KAFKA_V_TIMESTAMP(r.timestamp.value_or(0)), RD_KAFKA_V_HEADERS(headers),
          RD_KAFKA_V_END);
      if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) break;
      rd_kafka_poll(h.rk, 10);
    }
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The message takes over the headers only if producev succeeds. This is also why the retry
      // above can pass the same headers again.
      if (headers != nullptr) rd_kafka_headers_destroy(headers);
      return Status::Error(std::string("produce: ") + rd_kafka_err2str(e));
    }
    // Counting after the call is early enough, since the report for this record cannot run before
    // the next poll.
    ++delivery.pending;
    rd_kafka_poll(h.rk, 0);
  }
  // The time-out starts once everything is queued, so it measures only the wait for the remaining
  // reports.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (delivery.pending > 0 && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_poll(h.rk, 50);
  }
  // Checked first, so records still open give a time-out even if another record has already
  // failed.
  if (delivery.pending > 0) return Status::Timeout("records not delivered in time");
  if (!delivery.first_error.empty()) return Status::Error(delivery.first_error);
  return Status::OK();
}

// Reads until `count` records are there or the time is up, and returns what it has. Callers must
// check the size, as a client that cannot be created and a topic without records both give an
// empty list. Records of one partition keep their offset order; partitions may be mixed.
std::vector<Record> Consume(const std::string& bootstrap, const std::string& topic, size_t count,
                            std::chrono::milliseconds timeout) {
  std::vector<Record> out;
  // librdkafka wants a group id for this kind of consumer even though partitions are assigned by
  // hand. With automatic commits off, reading leaves no offsets behind that could affect a later
  // call.
  auto rk = New(RD_KAFKA_CONSUMER, bootstrap,
                {{"enable.partition.eof", "false"},
                 {"group.id", "skarvel-test-reader"},
                 {"enable.auto.commit", "false"}},
                nullptr);
  if (!rk.ok()) return out;
  Handle h{*rk};
  // The topic's partitions, each read from its beginning without a group.
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(h.rk, topic.c_str(), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A topic may not be visible with its partitions at once, so the request is repeated. After the
  // loop `md` is either a usable answer or null, because each unusable answer is freed and reset.
  while (std::chrono::steady_clock::now() < deadline) {
    if (rd_kafka_metadata(h.rk, 0, rkt, &md, 5000) == RD_KAFKA_RESP_ERR_NO_ERROR &&
        md->topic_cnt == 1 && md->topics[0].partition_cnt > 0) {
      break;
    }
    if (md != nullptr) rd_kafka_metadata_destroy(md);
    md = nullptr;
  }
  rd_kafka_topic_destroy(rkt);
  if (md == nullptr) return out;
  rd_kafka_topic_partition_list_t* parts =
      rd_kafka_topic_partition_list_new(md->topics[0].partition_cnt);
  for (int i = 0; i < md->topics[0].partition_cnt; ++i) {
    // The start is set explicitly because the default for a group without committed offsets is the
    // end of the partition, which would miss records written before this call.
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), md->topics[0].partitions[i].id)
        ->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_metadata_destroy(md);
  // The consumer keeps its own copy of the list, so it can be freed straight away.
  rd_kafka_assign(h.rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  // Uses the same deadline as the metadata loop, so time spent there is no longer available here.
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(h.rk, 100);
    if (m == nullptr) continue;
    // Errors also arrive as messages. They are not returned as records, but are freed below like
    // the others.
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      Record r;
      r.topic = rd_kafka_topic_name(m->rkt);
      r.partition = m->partition;
      r.offset = m->offset;
      // A null key leaves the field unset, while an empty key becomes an empty string. For the
      // value there is no such difference: null and empty both give "".
      if (m->key != nullptr) r.key = std::string(static_cast<const char*>(m->key), m->key_len);
      if (m->payload != nullptr) r.value.assign(static_cast<const char*>(m->payload), m->len);
      rd_kafka_timestamp_type_t type;
      const int64_t ts = rd_kafka_message_timestamp(m, &type);
      if (type != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE && ts >= 0) r.timestamp = ts;
      rd_kafka_headers_t* headers = nullptr;
      // The headers belong to the message, so names and values are copied before it is destroyed.
      // The inner loop ends when the index passes the last header and the call returns an error.
      if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* name;
        const void* value;
        size_t size;
        for (size_t i = 0; rd_kafka_header_get_all(headers, i, &name, &value, &size) ==
                           RD_KAFKA_RESP_ERR_NO_ERROR;
             ++i) {
          r.headers.emplace_back(name, std::string(static_cast<const char*>(value), size));
        }
      }
      out.push_back(std::move(r));
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(h.rk);
  return out;
}

// Takes the distance between the low and high watermarks of each partition. The high one is the
// offset the next record will get, so ten records from offset 0 give 10 - 0 = 10.
platform::Result<std::map<int32_t, int64_t>> PartitionSizes(const std::string& bootstrap,
                                                            const std::string& topic) {
  // A producer client is enough for metadata and watermark queries and needs no group id.
  SKARVEL_ASSIGN_OR_RETURN(rd_kafka_t * rk, New(RD_KAFKA_PRODUCER, bootstrap, {}, nullptr));
  Handle h{rk};
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(h.rk, topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t e = rd_kafka_metadata(h.rk, 0, rkt, &md, 10000);
  rd_kafka_topic_destroy(rkt);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Error(rd_kafka_err2str(e));
  std::map<int32_t, int64_t> sizes;
  for (int i = 0; i < md->topics[0].partition_cnt; ++i) {
    const int32_t p = md->topics[0].partitions[i].id;
    int64_t lo = 0;
    int64_t hi = 0;
    e = rd_kafka_query_watermark_offsets(h.rk, topic.c_str(), p, &lo, &hi, 10000);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The metadata is outside the Handle's care and has to be freed on this path too.
      rd_kafka_metadata_destroy(md);
      return Status::Error(rd_kafka_err2str(e));
    }
    sizes[p] = hi - lo;
  }
  rd_kafka_metadata_destroy(md);
  return sizes;
}

// Asks for the offsets of partitions 0 to partitions - 1 as stored for the group, without joining
// it. A committed offset is the next one to read: a group that finished offsets 0 to 4 shows 5.
platform::Result<std::map<int32_t, int64_t>> Committed(const std::string& bootstrap,
                                                       const std::string& group,
                                                       const std::string& topic, int partitions) {
  SKARVEL_ASSIGN_OR_RETURN(rd_kafka_t * rk,
                           New(RD_KAFKA_CONSUMER, bootstrap,
                               {{"group.id", group}, {"enable.auto.commit", "false"}}, nullptr));
  Handle h{rk};
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int32_t p = 0; p < partitions; ++p)
    rd_kafka_topic_partition_list_add(list, topic.c_str(), p);
  const rd_kafka_resp_err_t e = rd_kafka_committed(h.rk, list, 10000);
  std::map<int32_t, int64_t> committed;
  Status st;
  // If the whole request failed, the loop body never runs. An error of a single partition is kept
  // in `st` instead of being returned at once, so that the list is freed on every path.
  for (int i = 0; i < list->cnt && e == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
    const rd_kafka_topic_partition_t& tp = list->elems[i];
    if (tp.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      st = Status::Error(rd_kafka_err2str(tp.err));
      break;
    }
    // librdkafka marks a partition without a commit by a negative special offset; callers see a
    // plain -1, distinct from a commit at offset 0.
    committed[tp.partition] = tp.offset < 0 ? -1 : tp.offset;
  }
  rd_kafka_topic_partition_list_destroy(list);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Error(rd_kafka_err2str(e));
  if (!st.ok()) return st;
  return committed;
}

}  // namespace tools::kafka_broker::testing
