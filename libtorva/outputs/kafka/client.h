// Client: the Kafka output's network client. It turns every event of a batch into one record
// (topic from the selector, key from `key`, value from the codec), hands the records to
// librdkafka's asynchronous producer, and folds the per-record delivery reports back into one
// outcome per batch: acknowledged when every record was delivered (or given up as invalid or too
// large), otherwise the failed records' events are handed back with RetryEvents.
//
// Records that fail are retried by the client itself, up to `max_retries` times (without limit
// when negative), each after a wait drawn from the back-off: with r retries so far and
// n = ceil(log2(backoff.max / backoff.init)), the base is backoff.init * 2^r while r < n, else
// backoff.max, and the wait lies uniformly in [base/2, base]. librdkafka's own retries are off, so
// that these waits are the ones that happen.
//
// One task (started by Connect) serves the client's delivery reports and due retries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/common/kafka/client_config.h"
#include "libtorva/logp/logger.h"
#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/kafka/partitioner.h"
#include "libtorva/outputs/kafka/settings.h"
#include "libtorva/outputs/observer.h"
#include "libtorva/outputs/outil/selector.h"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_topic_s rd_kafka_topic_t;
typedef struct rd_kafka_message_s rd_kafka_message_t;

namespace torva::outputs::kafka {

// The wait before retry number r + 1 of a record (r retries so far); `rng` draws the jitter.
std::chrono::milliseconds RetryBackoff(int r, std::chrono::milliseconds init,
                                       std::chrono::milliseconds max, std::mt19937_64& rng);

// Everything a client is made of; built by the factory.
struct ClientParts {
  std::vector<std::string> hosts;
  Settings settings;
  PartitionSettings partition;
  outil::Selector topic;
  std::unique_ptr<codec::Codec> codec;
  std::string index;                     // handed to the codec
  common::kafka::Properties properties;  // the producer's configuration
  std::shared_ptr<Observer> observer;
  std::shared_ptr<common::kafka::ByteCounters> counters;  // may be null
};

class Client final : public NetworkClient {
 public:
  explicit Client(ClientParts parts);
  ~Client() override;

  // Creates the producer and starts the task that serves its reports. Errors (the producer could
  // not be made) are logged as "Kafka connect fails with: <error>" and returned.
  platform::Status Connect() override;
  // Ends a running Publish soon, fails the records not yet delivered (their events come back
  // through RetryEvents), stops the task and destroys the producer. Always OK.
  platform::Status Close() override;
  // Hands every record to the producer (waiting for room) and returns; the batch ends once every
  // record has a result. Never returns an error.
  platform::Status Publish(Batch* batch) override;
  // "kafka(<hosts joined by ,>)".
  std::string String() const override;

  struct BatchRef;
  struct Message;
  struct Topic;

 private:
  platform::Result<std::unique_ptr<Message>> BuildMessage(publisher::Event& event,
                                                          std::shared_ptr<BatchRef> ref);
  Topic* TopicFor(const std::string& name);
  // Hands one record to the producer. `wait`: wait for room while the queue is full (Publish);
  // otherwise a full queue reschedules the record shortly (the report task must never block).
  void Produce(std::unique_ptr<Message> m, bool wait);
  // A record failed with `err`: retried, dropped or put on its batch's resend list.
  void Fail(std::unique_ptr<Message> m, int err, bool closing);
  void Done(BatchRef& ref);
  void Serve(std::stop_token stop);
  void OnDelivery(const rd_kafka_message_t* m);

  static void DeliveryCallback(rd_kafka_t* rk, const rd_kafka_message_t* m, void* opaque);
  static int StatsCallback(rd_kafka_t* rk, char* json, size_t len, void* opaque);

  const std::vector<std::string> hosts_;
  const Settings settings_;
  const PartitionSettings partition_;
  const outil::Selector topic_;
  const std::unique_ptr<codec::Codec> codec_;
  const std::string index_;
  const common::kafka::Properties properties_;
  const std::shared_ptr<Observer> observer_;
  const bool timestamps_;
  const int max_retries_;  // -1: without limit
  logp::Logger log_{"kafka"};
  std::unique_ptr<common::kafka::StatsReader> stats_;

  // Connect and Close.
  std::mutex connect_mu_;
  // Held shared by Publish, exclusively by Close while it destroys the producer.
  std::shared_mutex producer_mu_;
  rd_kafka_t* rk_ = nullptr;
  std::atomic<bool> closing_{false};
  std::jthread task_;

  std::mutex mu_;  // topics_, retries_, rng_, the wait for room
  std::condition_variable room_;
  std::map<std::string, std::unique_ptr<Topic>, std::less<>> topics_;
  std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Message>> retries_;
  std::mt19937_64 rng_;
  std::atomic<int64_t> outstanding_{0};  // records handed to the producer or waiting for a retry
};

}  // namespace torva::outputs::kafka
