// One membership of the consumer group on librdkafka, and the acknowledgement rule.
//
// A record's offset is committed only once the output acknowledged its events: every event
// carries an EventMeta (its private value), and the pipeline client's acknowledgement callback
// (OnACKs) marks the record's next offset in its session, once the record's last event is
// acknowledged. Acknowledgements arrive in publish order, and each partition is published in
// order, so a mark never passes an unacknowledged record. The consumption task commits the marks
// every second, and synchronously when partitions are revoked and when it stops. A session is one
// assignment of partitions: when it is revoked its marks are committed and later acknowledgements
// of its events mark nothing; whoever gets the partitions next reads them again from the committed
// offset. A record that yields no event is never marked; its offset is committed with the next
// marked record of its partition.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrup/channel/outleter.h"
#include "libtorva/common/kafka/client_config.h"
#include "libtorva/common/kafka/version.h"
#include "libtorva/logp/logger.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_topic_partition_list_s rd_kafka_topic_partition_list_t;
typedef struct rd_kafka_message_s rd_kafka_message_t;

namespace kestrup::input::kafka {

// The marks of one assignment of partitions. Marks come from the pipeline's acknowledgement
// tasks; everything else runs on the consumption task.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The slot of a topic's partition, made on first use.
  uint32_t Slot(std::string_view topic, int32_t partition);
  // Records that everything before `next` in the slot's partition was acknowledged; nothing once
  // the session ended. Marks only move forward.
  void Mark(uint32_t slot, int64_t next);
  // The partitions whose marks moved since they were last taken, with their marks as offsets;
  // null when none did.
  rd_kafka_topic_partition_list_t* TakeCommit();
  // Takes the partitions of a failed commit again at the next TakeCommit.
  void CommitFailed(const rd_kafka_topic_partition_list_t* offsets);
  // Later marks are ignored.
  void End();
  // The mark of a partition, -1 when none (for tests).
  int64_t Marked(std::string_view topic, int32_t partition) const;

 private:
  struct Partition {
    std::string topic;
    int32_t partition;
    int64_t marked = -1;
    int64_t taken = -1;  // the mark handed to the last commit
  };
  mutable std::mutex mu_;
  bool active_ = true;
  std::vector<Partition> partitions_;
  uint32_t last_ = UINT32_MAX;  // the slot found last, tried first (consumption task only)
};

// The private value of every event of the input.
struct EventMeta {
  std::shared_ptr<Session> session;
  uint32_t slot = 0;
  int64_t offset = 0;
  bool last = true;  // the record's last event: its acknowledgement marks the record
};

// Events handed to the pipeline and not yet acknowledged, shared by the input's consumer groups.
class Outstanding {
 public:
  void Add(int64_t n);
  // Waits up to `timeout` until no event is outstanding; false at the time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> count_{0};
};

// The acknowledgement callback of the input's pipeline client: marks the records whose last event
// is among `privates` (values that are no EventMeta are skipped).
void OnACKs(const std::vector<torva::Private>& privates, Outstanding& outstanding);

struct GroupOptions {
  torva::common::kafka::Properties properties;
  std::vector<std::string> topics;
  torva::common::kafka::Version version;
  std::string expand_event_list_from_field;
  std::chrono::milliseconds wait_close{2000};
  std::chrono::milliseconds commit_interval{1000};
  // How long New waits for a broker to answer.
  std::chrono::milliseconds connect_timeout{10'000};
  std::shared_ptr<torva::common::kafka::ByteCounters> counters;  // may be null
};

class Group {
 public:
  // Creates the consumer, subscribes to the topics and waits until a broker answers; fails when
  // none does within `connect_timeout` (or `stop` is requested meanwhile).
  static platform::Result<std::unique_ptr<Group>> New(GroupOptions options,
                                                      std::shared_ptr<Outstanding> outstanding,
                                                      torva::logp::Logger log,
                                                      std::stop_token stop);
  // Leaves the group (when Run did not) and frees the client.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Consumes until `stop` (then OK) or a fatal client error (returned). On the way out it waits
  // up to `wait_close` for outstanding acknowledgements, commits the marks and leaves the group.
  platform::Status Run(channel::Outleter& out, std::stop_token stop);

 private:
  Group(GroupOptions options, std::shared_ptr<Outstanding> outstanding, torva::logp::Logger log);
  static void OnRebalance(rd_kafka_t* rk, int err, rd_kafka_topic_partition_list_t* partitions,
                          void* opaque);
  static void OnCommit(rd_kafka_t* rk, int err, rd_kafka_topic_partition_list_t* offsets,
                       void* opaque);
  static void OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  static int OnStats(rd_kafka_t* rk, char* json, size_t len, void* opaque);

  void Publish(channel::Outleter& out, const rd_kafka_message_t& m);
  void Commit(bool sync);
  // Ends the session: optionally waits for outstanding acknowledgements, then commits its marks.
  void EndSession(bool wait);
  void Close();

  const GroupOptions options_;
  const std::shared_ptr<Outstanding> outstanding_;
  const torva::logp::Logger log_;
  std::unique_ptr<torva::common::kafka::StatsReader> stats_;
  rd_kafka_t* rk_ = nullptr;
  std::shared_ptr<Session> session_;  // the current assignment's; consumption task only
  bool closing_ = false;
  bool closed_ = false;
  std::atomic<bool> fatal_{false};
};

}  // namespace kestrup::input::kafka
