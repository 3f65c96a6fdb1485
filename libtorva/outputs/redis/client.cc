/*
 * Sends batches of encoded events to Redis over one connection at a time. Connect dials,
 * authenticates and picks a mode, which Publish then follows: one RPUSH carrying the whole batch,
 * or one command per event with the replies read afterwards. Both paths share the encoding buffers
 * and return an Outcome, from which Publish settles the batch. mu_ guards conn_, so Close can
 * interrupt from another thread; the buffers have no lock, so only one thread at a time may
 * publish.
 */
#include "libtorva/outputs/redis/client.h"

#include <charconv>

#include "libtorva/common/mapstr_format.h"

namespace torva::outputs::redis {

using common::redis::Reply;
using platform::Status;

namespace {

// The major and minor version of an INFO answer ("redis_version:7.0.15").
std::optional<std::pair<int, int>> ServerVersion(std::string_view info) {
  constexpr std::string_view kField = "redis_version:";
  const size_t at = info.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = info.data() + at + kField.size();
  const char* end = info.data() + info.size();
  int major = 0, minor = 0;
  auto r = std::from_chars(p, end, major);
  // Something must follow the major number, which keeps r.ptr + 1 within the text. For
  // "redis_version:7.0.15" the two parses stop at the dots and give 7 and 0.
  if (r.ec != std::errc() || r.ptr == end) return std::nullopt;
  r = std::from_chars(r.ptr + 1, end, minor);  // any one character between the two numbers
  if (r.ec != std::errc()) return std::nullopt;
  return std::make_pair(major, minor);
}

// Moves the chosen events out of the batch's own storage, so an index may occur only once and the
// originals must not be read afterwards.
std::vector<publisher::Event> TakeEvents(std::span<publisher::Event> events,
                                         const std::vector<size_t>& indices) {
  std::vector<publisher::Event> out;
  out.reserve(indices.size());
  for (size_t i : indices) out.push_back(std::move(events[i]));
  return out;
}

}  // namespace

// Counts the connection's bytes and failures in the output's statistics.
class Client::IOCounter final : public common::redis::IOObserver {
 public:
  explicit IOCounter(std::shared_ptr<Observer> observer) : observer_(std::move(observer)) {}
  void Wrote(size_t bytes) override { observer_->WriteBytes(static_cast<int>(bytes)); }
  void WriteFailed(const Status& error) override { observer_->WriteError(error); }
  void Read(size_t bytes) override { observer_->ReadBytes(static_cast<int>(bytes)); }
  void ReadFailed(const Status& error) override { observer_->ReadError(error); }

 private:
  std::shared_ptr<Observer> observer_;
};

Client::Client(common::transport::Dialer dialer, ClientOptions options,
               std::shared_ptr<Observer> observer, std::unique_ptr<codec::Codec> codec)
    : dialer_(std::move(dialer)),
      options_(std::move(options)),
      observer_(std::move(observer)),
      codec_(std::move(codec)),
      io_(std::make_unique<IOCounter>(observer_)),
      command_(options_.datatype == DataType::kChannel ? "PUBLISH" : "RPUSH") {}

Client::~Client() { (void)Close(); }

std::string Client::String() const {
  return "redis(" + dialer_.settings().network + "://" + options_.address + ")";
}

// The copy keeps the connection object alive for a publish even when Close drops conn_ meanwhile.
std::shared_ptr<common::redis::Conn> Client::Current() {
  std::lock_guard lock(mu_);
  return conn_;
}

// AUTH comes first because a server with a password refuses other commands until then. A new
// connection starts on database 0, so SELECT is sent only for another. A transport error leaves
// last_failure_ at the kOther that Connect set.
Status Client::Handshake(common::redis::Conn& conn) {
  if (!options_.password.empty()) {
    SKARVEL_ASSIGN_OR_RETURN(Reply r, conn.Do({"AUTH", options_.password}));
    if (r.is_error()) {
      last_failure_ = Failure::kErrorReply;
      return r.AsStatus();
    }
  }
  SKARVEL_ASSIGN_OR_RETURN(Reply pong, conn.Do({"PING"}));
  if (pong.is_error()) {
    last_failure_ = Failure::kErrorReply;
    return pong.AsStatus();
  }
  if (options_.db != 0) {
    const std::string db = std::to_string(options_.db);
    SKARVEL_ASSIGN_OR_RETURN(Reply r, conn.Do({"SELECT", db}));
    if (r.is_error()) {
      last_failure_ = Failure::kErrorReply;
      return r.AsStatus();
    }
  }
  return Status::OK();
}

platform::Result<Client::Mode> Client::ChooseMode(common::redis::Conn& conn) {
  // One command can carry the batch only when all events go to the same list: PUBLISH takes a
  // single message, and a key that depends on the event may differ within the batch.
  if (options_.datatype == DataType::kChannel || !options_.key.IsConst()) return Mode::kPipeline;
  SKARVEL_ASSIGN_OR_RETURN(Reply info, conn.Do({"INFO"}));
  if (info.is_error()) {
    last_failure_ = Failure::kErrorReply;
    return info.AsStatus();
  }
  const auto version = ServerVersion(info.text);
  if (!version.has_value()) return Status::Error("unable to read redis_version");
  const auto [major, minor] = *version;
  // RPUSH takes several values from Redis 2.4 on: 2.4 and 3.0 give kBulk, 2.3 gives kPipeline.
  if (major > 2 || (major == 2 && minor > 3)) {
    bulk_key_ = std::string(options_.key.ConstValue().value_or(""));
    return Mode::kBulk;
  }
  return Mode::kPipeline;
}

Status Client::Connect() {
  log_.Debugf("connect");
  last_failure_ = Failure::kOther;
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<common::transport::Conn> transport,
                           dialer_.Dial(options_.address));
  auto conn = std::make_shared<common::redis::Conn>(std::move(transport), options_.timeout,
                                                    options_.timeout);
  conn->set_observer(io_.get());
  {
    // Published before the handshake, so that Close can end a handshake that hangs.
    std::lock_guard lock(mu_);
    if (conn_ != nullptr) conn_->Interrupt();
    conn_ = conn;
  }
  Status st = Handshake(*conn);
  Mode mode = Mode::kPipeline;
  if (st.ok()) {
    auto chosen = ChooseMode(*conn);
    if (chosen.ok()) {
      mode = *chosen;
    } else {
      st = chosen.status();
    }
  }
  if (!st.ok()) {
    (void)Close();
    return st;
  }
  mode_ = mode;
  last_failure_ = Failure::kNone;
  return Status::OK();
}

Status Client::Close() {
  log_.Debugf("close connection");
  std::shared_ptr<common::redis::Conn> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
  }
  if (c != nullptr) c->Interrupt();
  return Status::OK();
}

// Packs the encoded events back to back into values_; ends_ and kept_ run in parallel, with the
// end offset and the event index of each value. If three events give 10 bytes, an error that
// appends nothing, and 5 bytes, ends_ is {10, 15} and kept_ is {0, 2}.
int Client::Serialize(std::span<publisher::Event> events) {
  values_.clear();
  ends_.clear();
  kept_.clear();
  int dropped = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (Status st = codec_->Encode(options_.index, events[i].content, &values_); !st.ok()) {
      log_.Errorf("Encoding event failed with error: {}", st.message());
      log_.Debugf("Failed event: {}", events[i].content.fields);
      ++dropped;
      continue;
    }
    ends_.push_back(values_.size());
    kept_.push_back(i);
  }
  if (dropped > 0) observer_->Dropped(dropped);
  return dropped;
}

// The view points into values_ and so holds only until the next Serialize. With ends_ at {10, 15},
// Value(1) is bytes 10 to 14.
std::string_view Client::Value(size_t k) const {
  const size_t begin = k == 0 ? 0 : ends_[k - 1];
  return std::string_view(values_).substr(begin, ends_[k] - begin);
}

// The single command has a single reply, so a failure resends every kept event. With nothing left
// after encoding, nothing is sent and Publish acknowledges the batch.
Client::Outcome Client::PublishBulk(common::redis::Conn& conn, std::span<publisher::Event> events) {
  Serialize(events);
  Outcome out;
  if (kept_.empty()) return out;
  args_.clear();
  args_.push_back(command_);
  args_.push_back(bulk_key_);
  for (size_t k = 0; k < kept_.size(); ++k) args_.push_back(Value(k));
  conn.Send(args_);
  auto reply = conn.Receive();
  if (reply.ok() && !reply->is_error()) {
    observer_->Acked(static_cast<int>(kept_.size()));
    return out;
  }
  out.error = reply.ok() ? reply->AsStatus() : reply.status();
  out.failure = reply.ok() ? Failure::kErrorReply : Failure::kOther;
  log_.Errorf("Failed to {} to redis list with: {}", command_, out.error.message());
  out.resend = kept_;
  return out;
}

// queued_ holds positions in kept_, which in turn holds positions in events, hence the double
// lookup kept_[queued_[q]]. An event whose key cannot be selected is dropped, not resent.
Client::Outcome Client::PublishPipelined(common::redis::Conn& conn,
                                         std::span<publisher::Event> events) {
  Serialize(events);
  Outcome out;
  if (kept_.empty()) return out;
  queued_.clear();
  int unselected = 0;
  for (size_t k = 0; k < kept_.size(); ++k) {
    if (Status st = options_.key.SelectInto(events[kept_[k]].content, &key_); !st.ok()) {
      log_.Errorf("Failed to set redis key: {}", st.message());
      ++unselected;
      continue;
    }
    conn.Send({command_, key_, Value(k)});
    queued_.push_back(k);
  }
  if (unselected > 0) observer_->Dropped(unselected);
  if (queued_.empty()) return out;
  if (Status st = conn.Flush(); !st.ok()) {
    for (size_t k : queued_) out.resend.push_back(kept_[k]);
    out.error = st;
    out.failure = Failure::kOther;
    return out;
  }
  // Redis answers pipelined commands in order, so reply q belongs to queued_[q]. An error reply
  // fails just its own event, and reading goes on so that the remaining replies are matched too.
  for (size_t q = 0; q < queued_.size(); ++q) {
    auto reply = conn.Receive();
    if (!reply.ok()) {
      log_.Errorf("Failed to {} multiple events to list with {}", command_,
                  reply.status().message());
      // Without a reply it is unknown whether the server ran these commands, so this event and
      // those after it are resent and may arrive twice.
      for (; q < queued_.size(); ++q) out.resend.push_back(kept_[queued_[q]]);
      out.error = reply.status();
      out.failure = Failure::kOther;
      break;
    }
    if (reply->is_error()) {
      out.error = reply->AsStatus();
      out.failure = Failure::kErrorReply;
      log_.Errorf("Failed to {} event to list with {}", command_, out.error.message());
      out.resend.push_back(kept_[queued_[q]]);
    }
  }
  // With 5 queued, an error reply to the second and a failed read at the fourth, resend holds 3
  // and 2 are counted as acknowledged.
  observer_->Acked(static_cast<int>(queued_.size() - out.resend.size()));
  return out;
}

// Settles the batch once, by Cancelled, RetryEvents or ACK. Dropped events are not resent, so a
// batch in which every event was dropped is acknowledged.
Status Client::Publish(Batch* batch) {
  std::span<publisher::Event> events = batch->Events();
  observer_->NewBatch(static_cast<int>(events.size()));
  std::shared_ptr<common::redis::Conn> conn = Current();
  if (conn == nullptr) {
    // Closed before the batch came: nothing was attempted.
    observer_->Cancelled(static_cast<int>(events.size()));
    batch->Cancelled();
    last_failure_ = Failure::kOther;
    return Status::Error("redis connection closed");
  }
  Outcome out = mode_ == Mode::kBulk ? PublishBulk(*conn, events) : PublishPipelined(*conn, events);
  last_failure_ = out.error.ok() ? Failure::kNone : out.failure;
  if (!out.resend.empty()) {
    observer_->Failed(static_cast<int>(out.resend.size()));
    batch->RetryEvents(TakeEvents(events, out.resend));
  } else {
    batch->ACK();
  }
  return out.error;
}

}  // namespace torva::outputs::redis
