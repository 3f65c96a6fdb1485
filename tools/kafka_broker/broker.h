// KafkaBroker: a local Kafka cluster for tests, the demo and benchmarks, on librdkafka's mock
// cluster. It listens on real TCP ports of 127.0.0.1 and speaks the Kafka protocol (produce,
// fetch, metadata, consumer groups with committed offsets), keeps everything in memory and can be
// told to misbehave: brokers down and up again, errors answered to chosen requests, latency.
//
// The cluster lives as long as the object. All methods are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_mock_cluster_s rd_kafka_mock_cluster_t;

namespace tools::kafka_broker {

class KafkaBroker {
 public:
  // Starts `brokers` brokers (ids 1 .. brokers) on free ports.
  static platform::Result<std::unique_ptr<KafkaBroker>> Start(int brokers);
  ~KafkaBroker();
  KafkaBroker(const KafkaBroker&) = delete;
  KafkaBroker& operator=(const KafkaBroker&) = delete;

  // "127.0.0.1:port,127.0.0.1:port,...", one address per broker.
  std::string Bootstrap() const;
  int brokers() const { return brokers_; }

  // Creates a topic with `partitions` partitions (leaders spread over the brokers).
  platform::Status CreateTopic(std::string_view topic, int partitions);
  // Closes a broker's connections and refuses new ones (-1: every broker); its partitions keep
  // their leader, so their records wait until it is up again.
  platform::Status BrokerDown(int32_t broker);
  platform::Status BrokerUp(int32_t broker);
  // Delays every answer of a broker (-1: every broker) by `ms` milliseconds.
  platform::Status SetLatency(int32_t broker, int ms);
  // The next `count` requests of the API `api_key` (0 produce, 1 fetch, 3 metadata, 8 offset
  // commit, 11 join group, ...) are answered with the Kafka error code `error`.
  void PushRequestErrors(int16_t api_key, int16_t error, int count);
  // Every request about `topic` is answered with `error` (0 clears it).
  void SetTopicError(std::string_view topic, int16_t error);
  // Moves the leadership of a partition to `broker`.
  platform::Status SetLeader(std::string_view topic, int32_t partition, int32_t broker);

  // Runs one control command, as read from the program's standard input:
  //   topic <name> <partitions>        down <broker|-1>         up <broker|-1>
  //   rtt <broker|-1> <ms>             error <api key> <kafka error code> [count]
  //   topic-error <name> <code>        leader <topic> <partition> <broker>
  // Returns the answer line without its line end: "ok" or "error: <why>".
  std::string Command(std::string_view line);

 private:
  KafkaBroker() = default;
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  int brokers_ = 0;
};

}  // namespace tools::kafka_broker
