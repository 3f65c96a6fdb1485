// The events of one Kafka record: its messages (the value, or the elements of a JSON list inside
// it) and the `kafka` fields they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtorva/common/kafka/version.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/common/time.h"
#include "libtorva/logp/logger.h"

namespace kestrup::input::kafka {

// What the events of a record are made of; views into the client's message.
struct RecordView {
  std::string_view topic;
  int32_t partition = 0;
  int64_t offset = 0;
  std::string_view key;    // empty when the record has none
  std::string_view value;  // empty when the record has none
  // Milliseconds since the epoch; nullopt when the record carries none.
  std::optional<int64_t> timestamp_ms;
  // Whether the broker stamped the record when it appended it (then it is also the time stamp of
  // the record's batch).
  bool log_append_time = false;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

// The `kafka` map: topic, partition, offset, key; from 0.10.0.0 on block_timestamp (for records
// stamped by the broker); from 0.11.0.0 on headers, one text "<key>: <value>" per header with every
// ":" of the key made "_".
torva::common::MapStr KafkaFields(const RecordView& record,
                                  const torva::common::kafka::Version& version);

// The events' time stamp: the record's from 0.10.0.0 on, else (or when it has none) `received`.
torva::common::Time EventTime(const RecordView& record,
                              const torva::common::kafka::Version& version,
                              torva::common::Time received);

// The messages of a record. Without `expand_field`: the value as it is. With it: the value must
// be a JSON object; each element of its member `expand_field`, which must be a list, becomes one
// message as compact JSON text. A value that is no JSON object, or a member that is no list, is
// logged at error level ("Kafka desirializing multiple messages using the group object <field>")
// and gives no message; a missing member gives none either.
std::vector<std::string> Messages(std::string_view value, const std::string& expand_field,
                                  const torva::logp::Logger& log);

}  // namespace kestrup::input::kafka
