// The Kafka output, known by the output type name "kafka": every event becomes one record of a
// topic chosen per event (`topic` or `topics`, see outil/selector.h), sent through librdkafka.
#pragma once

#include <memory>
#include <string_view>

#include "libtorva/common/kafka/client_config.h"
#include "libtorva/outputs/kafka/settings.h"
#include "libtorva/outputs/registry.h"
#include "platform/status.h"

namespace torva::outputs::kafka {

inline constexpr std::string_view kOutputType = "kafka";
// Where the producer's byte counters live in the default metrics registry.
inline constexpr std::string_view kMetricsPath = "libtorva.outputs.kafka";

// The producer's configuration for `settings` (already validated) and `hosts`: time-outs,
// keep-alive, security, metadata, acknowledgements, compression, batching, the protocol version
// and the client id. librdkafka's own retries of records are off (the client retries).
platform::Result<common::kafka::Properties> ProducerProperties(
    const Settings& settings, const std::vector<std::string>& hosts);

// Reads `output.kafka` and returns a group of one Client with the batch size `bulk_max_size` and
// the retry count -1 when `max_retries` is negative (batches live without limit), else 0.
// Settings errors are returned; a configuration the client refuses is logged as "Invalid kafka
// configuration: <error>" and returned.
platform::Result<Group> MakeOutput(IndexManager* im, const torva::Info& info,
                                   std::shared_ptr<Observer> observer, const cfg::Config& section);

// Registers kOutputType; called once at start-up.
platform::Status RegisterOutput(Registry& registry);

}  // namespace torva::outputs::kafka
