/*
 * Turns a Kafka output section into a group holding one client. MakeOutput unpacks the settings,
 * builds the topic selector and partition settings, reads the hosts, and has ProducerProperties
 * translate the settings into librdkafka name and value pairs. A short-lived producer tries those
 * pairs out before they are moved, with the other parts, into the Client. Every step that can fail
 * returns its error before the client is built. RegisterOutput makes MakeOutput reachable through
 * the registry.
 */
#include "libtorva/outputs/kafka/output.h"

#include <librdkafka/rdkafka.h>

#include <string>

#include "libtorva/logp/logger.h"
#include "libtorva/outputs/kafka/client.h"
#include "libtorva/outputs/outil/selector.h"

namespace torva::outputs::kafka {

using platform::Status;

namespace {

// Gives the bare count that librdkafka's `.ms` properties take; a duration of 2s converts to
// milliseconds on the call and yields "2000".
std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

}  // namespace

platform::Result<common::kafka::Properties> ProducerProperties(
    const Settings& s, const std::vector<std::string>& hosts) {
  common::kafka::Properties p;
  std::string bootstrap;
  // An empty list so far means no comma yet, so "a:9092" and "b:9092" become "a:9092,b:9092".
  for (const std::string& h : hosts) bootstrap += (bootstrap.empty() ? "" : ",") + h;
  p.emplace_back("bootstrap.servers", bootstrap);
  p.emplace_back("client.id", s.client_id);
  p.emplace_back("socket.timeout.ms", Ms(s.timeout));
  p.emplace_back("socket.connection.setup.timeout.ms", Ms(s.timeout));
  // librdkafka takes only whether to keep connections alive; the period is the system's.
  p.emplace_back("socket.keepalive.enable", s.keep_alive.count() > 0 ? "true" : "false");
  SKARVEL_RETURN_IF_ERROR(
      common::kafka::AddSecurity(s.ssl, s.kerberos, s.username, s.password, &p));
  // Metadata: refreshes (0 turns them off), waits between failed requests, all topics or the
  // used ones.
  p.emplace_back("topic.metadata.refresh.interval.ms", s.metadata.refresh_frequency.count() > 0
                                                           ? Ms(s.metadata.refresh_frequency)
                                                           : "-1");
  // librdkafka refuses values below 1 for this property and the next, so a backoff of 0 is raised
  // to 1 ms.
  p.emplace_back("retry.backoff.ms",
                 Ms(std::max(s.metadata.retry_backoff, std::chrono::milliseconds(1))));
  p.emplace_back("topic.metadata.refresh.fast.interval.ms",
                 Ms(std::max(s.metadata.retry_backoff, std::chrono::milliseconds(1))));
  p.emplace_back("topic.metadata.refresh.sparse", s.metadata.full ? "false" : "true");
  // An unset optional adds no pair, which leaves librdkafka's default in force; the same goes for
  // `acks`.
  if (s.max_message_bytes.has_value()) {
    p.emplace_back("message.max.bytes", std::to_string(*s.max_message_bytes));
  }
  if (s.required_acks.has_value()) p.emplace_back("acks", std::to_string(*s.required_acks));
  p.emplace_back("request.timeout.ms", Ms(s.broker_timeout));
  // One attempt of a record ends after the dial and the broker's wait; the client then retries.
  p.emplace_back("message.timeout.ms", Ms(s.timeout + s.broker_timeout));
  const std::string codec = s.CompressionCodec();
  p.emplace_back("compression.codec", codec);
  // The level is passed on only with gzip, and -1000 leaves it out so that the library's default
  // applies.
  if (codec == "gzip" && s.compression_level != -1000) {
    p.emplace_back("compression.level", std::to_string(s.compression_level));
  }
  p.emplace_back("message.send.max.retries", "0");
  // Idempotent production needs librdkafka's own retries, which the line before turns off, so
  // these two values belong together.
  p.emplace_back("enable.idempotence", "false");
  // Zero or a negative size adds no pair; larger sizes are capped at 1000000, the most librdkafka
  // accepts here.
  if (s.bulk_max_size > 0) {
    p.emplace_back("batch.num.messages",
                   std::to_string(std::min<int64_t>(s.bulk_max_size, 1000000)));
  }
  p.emplace_back("linger.ms", Ms(s.bulk_flush_frequency));
  // Room for the buffered records and two whole batches, so that one batch can be sent while
  // the next is handed over.
  const int64_t room = s.channel_buffer_size + 2 * std::max<int64_t>(s.bulk_max_size, 0);
  // With a channel buffer of 256 and batches of 2048, the queue holds 256 + 2 * 2048 = 4352
  // records.
  p.emplace_back("queue.buffering.max.messages", std::to_string(std::min<int64_t>(room, 10000000)));
  common::kafka::AddVersion(s.ParsedVersion(), &p);
  // Makes librdkafka produce its statistics once a second.
  p.emplace_back("statistics.interval.ms", "1000");
  return p;
}

// The order of the checks decides which error a section with several mistakes reports: unpacking
// comes first, then topic, partition and hosts, and only then the trial producer.
platform::Result<Group> MakeOutput(IndexManager*, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section) {
  static const logp::Logger log("kafka");
  log.Debugf("initialize kafka output");
  Settings settings;
  SKARVEL_RETURN_IF_ERROR(section.Unpack(&settings));
  SKARVEL_ASSIGN_OR_RETURN(
      outil::Selector topic,
      outil::BuildSelectorFromConfig(section, outil::Settings{.key = "topic",
                                                              .multi_key = "topics",
                                                              .enable_single_only = true,
                                                              .fail_empty = true}));
  SKARVEL_ASSIGN_OR_RETURN(PartitionSettings partition,
                           PartitionSettings::FromConfig(settings.partition));
  SKARVEL_ASSIGN_OR_RETURN(std::vector<std::string> hosts, ReadHostList(section));
  // `props` carries either the pairs or the first error. The trial below overwrites it on failure,
  // so one check afterwards logs and returns errors from building the pairs, from the
  // configuration and from the producer alike.
  auto props = ProducerProperties(settings, hosts);
  if (props.ok()) {
    // The client checks the whole configuration now, so that a bad one stops the start.
    auto conf = common::kafka::NewConf(*props);
    if (conf.ok()) {
      char err[512];
      // On success the producer owns the configuration and frees it when destroyed; on failure it
      // still belongs to this code, hence the destroy in that branch only. Creation does not wait
      // for a broker, so unreachable hosts pass.
      rd_kafka_t* probe = rd_kafka_new(RD_KAFKA_PRODUCER, *conf, err, sizeof(err));
      if (probe == nullptr) {
        rd_kafka_conf_destroy(*conf);
        props = Status::Invalid(err);
      } else {
        rd_kafka_destroy(probe);
      }
    } else {
      props = conf.status();
    }
  }
  if (!props.ok()) {
    log.Errorf("Invalid kafka configuration: {}", props.status().message());
    return props.status();
  }
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<codec::Codec> enc,
                           codec::CreateEncoder(info, settings.codec));
  ClientParts parts;
  parts.hosts = hosts;
  parts.partition = partition;
  parts.topic = std::move(topic);
  parts.codec = std::move(enc);
  parts.index = outil::ToLower(info.index_prefix);
  parts.properties = std::move(*props);
  parts.observer = std::move(observer);
  parts.counters = common::kafka::ByteCounters::For(kMetricsPath);
  // Both numbers must be read before `settings` is moved away below. The clamp keeps the cast to
  // int exact: 2048 stays, -5 becomes -1, and 5000000000 becomes 1073741824.
  const int batch_size = static_cast<int>(std::clamp<int64_t>(settings.bulk_max_size, -1, 1 << 30));
  const int retry = settings.max_retries < 0 ? -1 : 0;
  parts.settings = std::move(settings);
  std::vector<std::shared_ptr<NetworkClient>> clients{std::make_shared<Client>(std::move(parts))};
  return SuccessNet(false, batch_size, retry, std::move(clients));
}

Status RegisterOutput(Registry& registry) {
  return registry.Register(std::string(kOutputType), &MakeOutput);
}

}  // namespace torva::outputs::kafka
