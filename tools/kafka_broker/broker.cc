/*
 * Drives librdkafka's mock cluster through one producer handle that exists only to carry it. Start
 * makes the handle, then the cluster on top of it, and the destructor takes them down in reverse;
 * between the two the members do not change. The control methods are thin calls on the cluster,
 * with FromKafka turning the library's codes into a Status. Command splits a text line, checks its
 * shape and passes the numbers to those same methods, so typed commands meet the same checks as
 * C++ callers.
 */
#include "tools/kafka_broker/broker.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <charconv>
#include <sstream>
#include <vector>

namespace tools::kafka_broker {

using platform::Status;

namespace {

// Puts `what` in front of librdkafka's error text, so a failed CreateTopic("logs", 4) reads
// "create topic logs: ...".
Status FromKafka(rd_kafka_resp_err_t err, std::string_view what) {
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return Status::OK();
  return Status::Error(std::string(what) + ": " + rd_kafka_err2str(err));
}

// Accepts the text only if all of it is one number that fits T. "-1" passes, which the
// every-broker form of down, up and rtt needs; "", "x", "+3" and "3x" fail, the last because
// parsing stops before the end of the text.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

platform::Result<std::unique_ptr<KafkaBroker>> KafkaBroker::Start(int brokers) {
  if (brokers < 1) return Status::Invalid("at least one broker is needed");
  std::unique_ptr<KafkaBroker> b(new KafkaBroker());
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only carries the cluster; it never connects anywhere, so it must stay quiet.
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
  // On success the handle takes over conf. On failure conf still belongs to the caller and has to
  // be freed here.
  b->rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (b->rk_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Status::Error(std::string("cannot create the cluster's handle: ") + err);
  }
  b->cluster_ = rd_kafka_mock_cluster_new(b->rk_, brokers);
  // Returning here lets b's destructor free the handle; cluster_ is still null and is skipped.
  if (b->cluster_ == nullptr) return Status::Error("cannot start the mock cluster");
  b->brokers_ = brokers;
  return b;
}

KafkaBroker::~KafkaBroker() {
  // The cluster runs on the handle, so it has to go first.
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (rk_ != nullptr) rd_kafka_destroy(rk_);
}

std::string KafkaBroker::Bootstrap() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

Status KafkaBroker::CreateTopic(std::string_view topic, int partitions) {
  if (partitions < 1) return Status::Invalid("a topic needs at least one partition");
  const std::string name(topic);
  // The last argument is the replication factor: three, or the number of brokers if there are
  // fewer. Two brokers give 2, five give 3.
  return FromKafka(
      rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, brokers_ < 3 ? brokers_ : 3),
      "create topic " + name);
}

Status KafkaBroker::BrokerDown(int32_t broker) {
  return FromKafka(rd_kafka_mock_broker_set_down(cluster_, broker), "broker down");
}

Status KafkaBroker::BrokerUp(int32_t broker) {
  return FromKafka(rd_kafka_mock_broker_set_up(cluster_, broker), "broker up");
}

Status KafkaBroker::SetLatency(int32_t broker, int ms) {
  return FromKafka(rd_kafka_mock_broker_set_rtt(cluster_, broker, ms), "latency");
}

void KafkaBroker::PushRequestErrors(int16_t api_key, int16_t error, int count) {
  // One copy of the error is queued for each request to fail. A negative count becomes 0 before
  // the cast, since as a size_t it would turn into a huge length.
  std::vector<rd_kafka_resp_err_t> errors(static_cast<size_t>(count < 0 ? 0 : count),
                                          static_cast<rd_kafka_resp_err_t>(error));
  rd_kafka_mock_push_request_errors_array(cluster_, api_key, errors.size(), errors.data());
}

void KafkaBroker::SetTopicError(std::string_view topic, int16_t error) {
  const std::string name(topic);
  rd_kafka_mock_topic_set_error(cluster_, name.c_str(), static_cast<rd_kafka_resp_err_t>(error));
}

Status KafkaBroker::SetLeader(std::string_view topic, int32_t partition, int32_t broker) {
  const std::string name(topic);
  return FromKafka(rd_kafka_mock_partition_set_leader(cluster_, name.c_str(), partition, broker),
                   "set leader");
}

// A command matches only if its name, word count and numbers all fit; anything else falls through
// to the usage answer. So "down x" is a usage error, while "topic b 0" parses and gets its error
// from CreateTopic.
std::string KafkaBroker::Command(std::string_view line) {
  std::vector<std::string> w;
  std::istringstream in{std::string(line)};
  // Splitting on white space also drops the carriage return of a CRLF line.
  for (std::string word; in >> word;) w.push_back(word);
  auto answer = [](const Status& st) {
    return st.ok() ? std::string("ok") : "error: " + st.message();
  };
  auto usage = [&] { return std::string("error: usage: ") + std::string(line); };
  if (w.empty()) return "error: empty command";
  const std::string& cmd = w[0];
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  if (cmd == "topic" && w.size() == 3 && ParseNumber(w[2], &a)) {
    return answer(CreateTopic(w[1], a));
  }
  if ((cmd == "down" || cmd == "up") && w.size() == 2 && ParseNumber(w[1], &a)) {
    return answer(cmd == "down" ? BrokerDown(a) : BrokerUp(a));
  }
  if (cmd == "rtt" && w.size() == 3 && ParseNumber(w[1], &a) && ParseNumber(w[2], &b)) {
    return answer(SetLatency(a, b));
  }
  // The count is optional: w[3] is read only when there are four words, and three words mean one
  // failing request.
  if (cmd == "error" && (w.size() == 3 || w.size() == 4) && ParseNumber(w[1], &a) &&
      ParseNumber(w[2], &b) && (w.size() == 3 || ParseNumber(w[3], &c))) {
    PushRequestErrors(static_cast<int16_t>(a), static_cast<int16_t>(b), w.size() == 3 ? 1 : c);
    return "ok";
  }
  if (cmd == "topic-error" && w.size() == 3 && ParseNumber(w[2], &a)) {
    SetTopicError(w[1], static_cast<int16_t>(a));
    return "ok";
  }
  if (cmd == "leader" && w.size() == 4 && ParseNumber(w[2], &a) && ParseNumber(w[3], &b)) {
    return answer(SetLeader(w[1], a, b));
  }
  return usage();
}

}  // namespace tools::kafka_broker
