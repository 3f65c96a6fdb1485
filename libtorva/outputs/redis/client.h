// The Redis output's network client: one connection to one server, over which each batch goes out
// as list appends (RPUSH) or channel messages (PUBLISH) under the key the selector picks per event.
//
// Connect dials (proxy and TLS as the dialer says), authenticates, checks the server with PING,
// selects the database and then picks how batches go out: one RPUSH with every value of the batch
// when the key is the same for all events and the server takes many values at once (2.4 and
// later, asked with INFO); otherwise one command per event, all written together and their answers
// read afterwards, so that an error reply costs only its own event.
//
// Events that cannot be encoded, and events whose key cannot be selected, are given up (counted as
// dropped); events the server refused or whose answer never came are handed back with
// RetryEvents; the rest are acknowledged. Used by one output worker at a time; Close may come from
// another task and ends a running Publish at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/common/redis/conn.h"
#include "libtorva/common/transport/dialer.h"
#include "libtorva/logp/logger.h"
#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/observer.h"
#include "libtorva/outputs/outil/selector.h"
#include "libtorva/outputs/redis/settings.h"

namespace torva::outputs::redis {

struct ClientOptions {
  std::string address;                  // host:port
  std::chrono::nanoseconds timeout{0};  // read and write time-out of every command
  std::string password;                 // sent with AUTH when not empty; a secret
  int db = 0;                           // selected when not 0
  std::string index;                    // lowered; given to the codec
  DataType datatype = DataType::kList;
  outil::Selector key;
};

// Why the last Connect or Publish failed: the server answered with an error reply, or anything
// else went wrong (dial, TLS, I/O, time-out, an unusable answer).
enum class Failure { kNone, kErrorReply, kOther };

class Client final : public NetworkClient {
 public:
  Client(common::transport::Dialer dialer, ClientOptions options,
         std::shared_ptr<Observer> observer, std::unique_ptr<codec::Codec> codec);
  ~Client() override;

  platform::Status Connect() override;
  platform::Status Close() override;
  platform::Status Publish(Batch* batch) override;
  // "redis(tcp://<host:port>)".
  std::string String() const override;

  // The kind of the last failure of Connect or Publish; kNone after a success.
  Failure last_failure() const { return last_failure_; }
  // After Connect: whether batches go out as one RPUSH with many values.
  bool bulk() const { return mode_ == Mode::kBulk; }

 private:
  enum class Mode { kBulk, kPipeline };
  class IOCounter;

  // What a publish function hands back: the indices (into the batch) of the events to resend.
  struct Outcome {
    std::vector<size_t> resend;
    platform::Status error;
    Failure failure = Failure::kNone;
  };

  platform::Status Handshake(common::redis::Conn& conn);
  platform::Result<Mode> ChooseMode(common::redis::Conn& conn);
  std::shared_ptr<common::redis::Conn> Current();

  // Encodes every event into values_/ends_ and their indices into kept_; returns how many failed.
  int Serialize(std::span<publisher::Event> events);
  std::string_view Value(size_t k) const;
  Outcome PublishBulk(common::redis::Conn& conn, std::span<publisher::Event> events);
  Outcome PublishPipelined(common::redis::Conn& conn, std::span<publisher::Event> events);

  const common::transport::Dialer dialer_;
  const ClientOptions options_;
  const std::shared_ptr<Observer> observer_;
  const std::unique_ptr<codec::Codec> codec_;
  const std::unique_ptr<IOCounter> io_;
  const std::string_view command_;  // "RPUSH" or "PUBLISH"
  logp::Logger log_{"redis"};

  std::mutex mu_;  // guards conn_, which Close may take from another task
  std::shared_ptr<common::redis::Conn> conn_;

  Mode mode_ = Mode::kPipeline;
  std::string bulk_key_;  // the key of every event in bulk mode
  Failure last_failure_ = Failure::kNone;

  // Reused between batches.
  std::string values_;
  std::vector<size_t> ends_;  // end of each kept event's value in values_
  std::vector<size_t> kept_;  // batch index of each kept event
  std::vector<std::string_view> args_;
  std::string key_;
  std::vector<size_t> queued_;
};

}  // namespace torva::outputs::redis
