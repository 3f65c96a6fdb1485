// The pipeline-server output against the project's own pipeline server (tools/ferrowpeer): the
// frames on the wire, both clients, partial and failed acknowledgements, slow start, ttl, and the
// factory's settings.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libtorva/logp/observer.h"
#include "libtorva/outputs/codec/codec.h"
#include "libtorva/outputs/codec/json.h"
#include "libtorva/outputs/ferrow/clients.h"
#include "libtorva/outputs/ferrow/frames.h"
#include "libtorva/outputs/ferrow/output.h"
#include "libtorva/outputs/ferrow/protocol.h"
#include "libtorva/outputs/ferrow/window.h"
#include "libtorva/outputs/testing.h"
#include "tools/ferrowpeer/peer.h"

namespace torva::outputs::ferrow {
namespace {

using namespace std::chrono_literals;
using common::MapStr;
using outputs::testing::CountingObserver;
using tools::ferrowpeer::Fault;
using tools::ferrowpeer::Peer;
using tools::ferrowpeer::PeerOptions;

// A batch whose ending may come from any task; Wait blocks until it ended.
class Batch final : public outputs::Batch {
 public:
  // `first` shifts the numbering, so that events of several batches can be told apart at the
  // server: Batch(10, 20) holds "n" from 20 to 29.
  explicit Batch(int n, int first = 0) {
    for (int i = 0; i < n; ++i) {
      publisher::Event e;
      e.content.timestamp = common::Time::FromCivil(2020, 6, 1, 8, 5, 9, 0);
      e.content.fields = MapStr{{"n", first + i}, {"message", "line " + std::to_string(first + i)}};
      events_.push_back(std::move(e));
    }
  }
  std::span<publisher::Event> Events() override { return events_; }
  void ACK() override { End("ack", {}); }
  void Drop() override { End("drop", {}); }
  void Retry() override { End("retry", {}); }
  void RetryEvents(std::vector<publisher::Event> e) override { End("retry_events", std::move(e)); }
  void Cancelled() override { End("cancelled", {}); }
  void CancelledEvents(std::vector<publisher::Event> e) override {
    End("cancelled_events", std::move(e));
  }

  // The ending ("ack", "retry_events", ...) once there is one, "" after `timeout`.
  std::string Wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // Waits on the count of endings, so a batch that ended before the call returns at once.
    cv_.wait_for(lock, timeout, [&] { return endings_ > 0; });
    return outcome_;
  }
  int endings() {
    std::lock_guard lock(mu_);
    return endings_;
  }
  // The "n" field of the events handed back.
  std::vector<int64_t> Returned() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    // Dereferenced unchecked: the constructor gives every event an integer "n", and the clients
    // hand back the same events.
    for (const auto& e : returned_) out.push_back(*e.content.fields.Find("n")->AsInt());
    return out;
  }

 private:
  // Every ending lands here. `outcome_` and `returned_` hold the latest one, while `endings_` goes
  // on counting, which is how a test notices a batch that was ended twice.
  void End(const char* how, std::vector<publisher::Event> e) {
    {
      std::lock_guard lock(mu_);
      outcome_ = how;
      ++endings_;
      returned_ = std::move(e);
    }
    cv_.notify_all();
  }
  std::vector<publisher::Event> events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outcome_;
  int endings_ = 0;
  std::vector<publisher::Event> returned_;
};

// Half open, like the positions it is compared with: Range(83, 100) has 17 numbers and Range(40,
// 40) none.
std::vector<int64_t> Range(int from, int to) {
  std::vector<int64_t> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

class FerrowTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need that. The documents are kept in every test, as
  // ReceivedNumbers and the document checks read them back from the peer.
  void StartPeer(PeerOptions options = {}) {
    options.keep_documents = true;
    auto p = Peer::Start(std::move(options));
    ASSERT_TRUE(p.ok()) << p.status().message();
    peer_ = std::move(*p);
  }
  // Needs a started peer for its address. Slow start and ttl stay off unless a test sets them, so
  // by default a whole batch goes out as one window.
  ClientOptions Options(int level = 3) const {
    return ClientOptions{.address = peer_->address(),
                         .timeout = 5s,
                         .compression_level = level,
                         .pipelining = 2,
                         .bulk_max_size = 2048};
  }
  // The version and index given here are what the tests look for in a document's @metadata.
  std::unique_ptr<BatchEncoder> Encoder() const {
    return std::make_unique<BatchEncoder>(
        std::make_unique<codec::JsonCodec>("9.9.9", codec::JsonSettings{}), "kestrup");
  }
  common::transport::Dialer Dialer() const {
    common::transport::DialerSettings s;
    s.timeout = 5s;
    return *common::transport::Dialer::New(s);
  }
  // Hands the client the observer held at this moment, so a test that wants fresh counters must
  // replace `observer_` before calling this. A failed Connect is only an EXPECT, since ASSERT
  // cannot be used in a function that returns a value.
  std::unique_ptr<SyncClient> Sync(ClientOptions o) {
    auto c = std::make_unique<SyncClient>(Dialer(), std::move(o), observer_, Encoder());
    EXPECT_TRUE(c->Connect().ok());
    return c;
  }
  std::unique_ptr<AsyncClient> Async(ClientOptions o) {
    auto c = std::make_unique<AsyncClient>(Dialer(), std::move(o), observer_, Encoder());
    EXPECT_TRUE(c->Connect().ok());
    return c;
  }
  // Keeps the order in which the peer lists its documents, so comparing with Range checks order as
  // well as completeness.
  std::vector<int64_t> ReceivedNumbers() const {
    std::vector<int64_t> out;
    for (const std::string& d : peer_->Documents()) {
      out.push_back(nlohmann::json::parse(d)["n"].get<int64_t>());
    }
    return out;
  }

  std::unique_ptr<Peer> peer_;
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
};

TEST(WindowTest, SlowStartGrowsByHalfAndHalvesOnFailure) {
  Window w(2048);
  std::vector<int32_t> sizes;
  while (w.size() < 2048) {
    sizes.push_back(w.size());
    w.TryGrow(2048);
  }
  // Each step adds half and rounds up: 10, 15, 22.5 to 23, 34.5 to 35, 52.5 to 53, 79.5 to 80.
  EXPECT_EQ(std::vector<int32_t>(sizes.begin(), sizes.begin() + 6),
            (std::vector<int32_t>{10, 15, 23, 35, 53, 80}));
  EXPECT_EQ(w.size(), 2048);
  w.TryGrow(2048);  // a full window of 2048 worked: the best so far
  EXPECT_EQ(w.size(), 2048);
  w.Shrink();
  EXPECT_EQ(w.size(), 1024);
  w.TryGrow(2048);  // back towards the best window seen
  EXPECT_EQ(w.size(), 1536);
  // 1536 and its half make 2304, which is cut to the limit of 2048.
  w.TryGrow(2048);
  EXPECT_EQ(w.size(), 2048);

  // Fewer events waiting than the window: no growth; never past what waits.
  Window small(2048);
  small.TryGrow(5);
  EXPECT_EQ(small.size(), 10);
  // Half more would be 15, but only 12 events wait.
  small.TryGrow(12);
  EXPECT_EQ(small.size(), 12);

  // Halving stops at 1.
  Window one(2048);
  // 10 goes to 5, 2 and 1 in three calls; the other seven check that it stays there and never
  // reaches 0.
  for (int i = 0; i < 10; ++i) one.Shrink();
  EXPECT_EQ(one.size(), 1);
}

TEST(WindowTest, AFailureEarlyInTheSlowStartDoesNotPinTheWindow) {
  Window w(2048);
  w.TryGrow(2048);  // 15
  w.TryGrow(2048);  // 23
  w.Shrink();       // 11
  w.TryGrow(2048);  // 17
  // Half more than 17 would be 26, but growth after a failure first stops at the best size that
  // worked. Success at 23 itself then lifts that stop, and the window moves on to 35.
  w.TryGrow(2048);  // 23, the best so far
  EXPECT_EQ(w.size(), 23);
  w.TryGrow(2048);
  EXPECT_EQ(w.size(), 35);
}

TEST(FramesTest, WindowsRenumberFramesAndCompressOnlyWithALevel) {
  DataFrames frames;
  for (const char* doc : {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}) {
    frames.Begin()->append(doc);
    frames.Finish();
  }
  frames.Begin()->append("half");
  frames.Abandon();
  // The abandoned fourth frame leaves no trace, neither in the count nor in the documents before
  // it.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.Document(2), "{\"c\":3}");
  // Takes two documents from index 1 on. Sequence numbers start at 1 in every window whatever the
  // index, so the second document of the batch is number 1 here.
  std::string_view w = frames.Renumber(1, 2);
  // "2J", seq 1, len 7, doc; "2J", seq 2, ...
  ASSERT_EQ(w.size(), 2 * (10 + 7));
  EXPECT_EQ(w.substr(0, 2), "2J");
  EXPECT_EQ(GetUint32(w.data() + 2), 1u);
  EXPECT_EQ(GetUint32(w.data() + 6), 7u);
  EXPECT_EQ(w.substr(10, 7), "{\"b\":2}");
  // Each frame is 17 bytes, a header of 10 and a document of 7, so the second frame starts at 17
  // and its number follows the two type bytes.
  EXPECT_EQ(GetUint32(w.data() + 17 + 2), 2u);

  WindowWriter writer;
  std::string out;
  ASSERT_TRUE(writer.Build(2, w, 0, &out).ok());
  EXPECT_EQ(out.substr(0, 2), "2W");
  EXPECT_EQ(GetUint32(out.data() + 2), 2u);
  // The window header takes 6 bytes, "2W" and a four-byte count; without compression the data
  // frames follow unchanged.
  EXPECT_EQ(out.substr(6), w);
  ASSERT_TRUE(writer.Build(2, w, 3, &out).ok());
  EXPECT_EQ(out.substr(6, 2), "2C");
  // With compression, "2C" and a four-byte length come after the window header, so the length is
  // at 8 and the payload starts at 12. The length has to cover exactly the rest of the output.
  EXPECT_EQ(GetUint32(out.data() + 8), out.size() - 12);
  EXPECT_EQ(static_cast<unsigned char>(out[12]), 0x78);  // a zlib header
}

TEST(FramesTest, AcknowledgementsAreReadWholeAndAnythingElseIsAProtocolError) {
  // An acknowledgement is 6 bytes, "2A" and a four-byte number. With only 4 of them there the
  // result is -1 and the input is left alone, so the next read can complete it.
  std::string in("2A\0\0", 4);
  EXPECT_EQ(*TakeAck(&in), -1);
  in += std::string(
      "\0\x07"
      "2A",
      4);
  // The bytes 0, 0, 0, 7 now make up the number, and the trailing "2A" stays as the start of the
  // next acknowledgement. The literal above is split because "2A" directly after \x07 would be
  // read as more hex digits.
  EXPECT_EQ(*TakeAck(&in), 7);
  EXPECT_EQ(in, "2A");
  in = "2X\0\0\0\1";
  EXPECT_EQ(TakeAck(&in).status().message(), "pennrow protocol error");
}

TEST_F(FerrowTest, SyncClientSendsJsonDocumentsAndAcknowledgesTheBatch) {
  StartPeer();
  // Both levels run against the same peer and observer, so the totals below cover two batches of
  // 50 events.
  for (int level : {0, 3}) {
    SCOPED_TRACE(level);
    auto client = Sync(Options(level));
    Batch batch(50, level * 100);
    ASSERT_TRUE(client->Publish(&batch).ok());
    EXPECT_EQ(batch.Wait(), "ack");
  }
  EXPECT_EQ(peer_->Stats().compressed, 1u);  // only the level-3 window
  const std::vector<std::string> docs = peer_->Documents();
  ASSERT_EQ(docs.size(), 100u);
  const auto doc = nlohmann::json::parse(docs[0]);
  EXPECT_EQ(doc["@metadata"]["torva"], "kestrup");
  EXPECT_EQ(doc["@metadata"]["version"], "9.9.9");
  EXPECT_EQ(doc["@timestamp"], "2020-06-01T08:05:09.000Z");
  EXPECT_EQ(doc["message"], "line 0");
  EXPECT_EQ(observer_->acked, 100);
  EXPECT_EQ(observer_->batches, 2);
  EXPECT_GT(observer_->write_bytes, 0);
  // Each acknowledgement has 6 bytes, one for each of the two windows.
  EXPECT_EQ(observer_->read_bytes, 12);  // two acknowledgements
}

TEST_F(FerrowTest, AWindowAcknowledgedInStepsCountsOnceWhole) {
  PeerOptions o;
  o.ack_steps = 2;
  StartPeer(o);
  auto client = Sync(Options());
  Batch batch(2048);
  ASSERT_TRUE(client->Publish(&batch).ok());
  EXPECT_EQ(batch.Wait(), "ack");
  // Adding up the steps as if each were a separate count would give more than 2048.
  EXPECT_EQ(observer_->acked, 2048);
  EXPECT_EQ(peer_->Stats().window_sizes, std::vector<uint32_t>{2048});
}

// Runs each fault through both clients, which must agree on what goes back: the events after the
// last one the server acknowledged.
TEST_F(FerrowTest, FailedWindowsReturnWhatTheServerDidNotTake) {
  struct Case {
    Fault fault;
    std::string error;  // prefix
    int acked;
  } cases[] = {
      {Fault::kBadFrame, "pennrow protocol error", 0},
      // Everything was taken, yet the connection is not to be trusted: nothing to resend.
      {Fault::kBadSequence, "invalid sequence number received (seq=41, expected=40)", 40},
      {Fault::kDropPartial, "", 20},  // the twenty taken count as delivered
      {Fault::kDrop, "", 0},
  };
  for (const Case& c : cases) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(c.fault) << " async=" << async);
      PeerOptions po;
      // The key is the window's number at the peer, counted from 1, so the fault hits the only
      // window of the batch.
      po.faults = {{1, c.fault}};
      StartPeer(po);
      // Fresh counters for each case; this must come before the client is made, because the client
      // keeps the observer it is given.
      observer_ = std::make_shared<CountingObserver>();
      Batch batch(40);
      platform::Status st;
      if (async) {
        auto client = Async(Options());
        st = client->Publish(&batch);
        // The client closes when it is destroyed at the end of this block. Waiting first lets the
        // server's answer end the batch instead of that Close. The status is not checked, as the
        // failure may arrive after Publish has returned.
        batch.Wait();
      } else {
        auto client = Sync(Options());
        st = client->Publish(&batch);
        EXPECT_FALSE(st.ok());
        // Finding the text at position 0 means the message starts with it; an empty `error`
        // accepts every message.
        EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
      }
      EXPECT_EQ(batch.Wait(), "retry_events");
      // With all 40 taken the range is empty, yet the batch still ends as "retry_events" because
      // the window had an error.
      EXPECT_EQ(batch.Returned(), Range(c.acked, 40));
      EXPECT_EQ(observer_->failed, 40 - c.acked);
      EXPECT_EQ(observer_->acked, c.acked);
      EXPECT_EQ(batch.endings(), 1);
      peer_.reset();
    }
  }
}

TEST_F(FerrowTest, SlowStartWindowsGrowWhileTheServerKeepsUp) {
  PeerOptions po;
  po.faults = {{5, Fault::kDrop}};
  StartPeer(po);
  ClientOptions o = Options();
  o.slow_start = true;
  auto client = Sync(o);
  Batch first(100);
  ASSERT_FALSE(client->Publish(&first).ok());  // the fifth window is dropped
  EXPECT_EQ(first.Wait(), "retry_events");
  // The first four windows take 83 events, which leaves 17 for the fifth although the window is
  // larger by then.
  EXPECT_EQ(peer_->Stats().window_sizes, (std::vector<uint32_t>{10, 15, 23, 35, 17}));
  EXPECT_EQ(first.Returned(), Range(83, 100));
  EXPECT_EQ(client->window_size(), 26);  // the window of 52 (17 of them waiting), halved
  // The failed Publish closed the connection, so a new one is needed. Connect does not reset the
  // window, which is why the next batch starts at 26 and sends its remaining 4 after that.
  ASSERT_TRUE(client->Connect().ok());
  Batch second(30);
  ASSERT_TRUE(client->Publish(&second).ok());
  EXPECT_EQ(second.Wait(), "ack");
  EXPECT_EQ(peer_->Stats().window_sizes, (std::vector<uint32_t>{10, 15, 23, 35, 17, 26, 4}));
}

TEST_F(FerrowTest, SyncClientReconnectsBetweenWindowsOnceTheConnectionIsTtlOld) {
  StartPeer();
  ClientOptions o = Options();
  o.slow_start = true;
  o.ttl = 1ns;  // every window finds the connection too old
  auto client = Sync(o);
  Batch batch(40);
  ASSERT_TRUE(client->Publish(&batch).ok());
  EXPECT_EQ(batch.Wait(), "ack");
  // Each reconnect starts the window at 10 again.
  EXPECT_EQ(peer_->Stats().window_sizes, (std::vector<uint32_t>{10, 10, 10, 10}));
  // One connection from Sync and one for each of the four windows, as the age is checked before
  // the first window too.
  EXPECT_EQ(peer_->Stats().connections, 5u);
}

TEST_F(FerrowTest, AsyncClientPipelinesBatchesAndWarnsAboutTtl) {
  // Has to be set up before the client is made, since the warning is logged by the constructor.
  auto logs = logp::ObserveLogs();
  PeerOptions po;
  po.ack_delay = 20ms;
  StartPeer(po);
  ClientOptions o = Options();
  o.ttl = 60s;
  auto client = Async(o);
  EXPECT_TRUE(logs->WaitFor(
      [](const logp::ObservedEntry& e) {
        return e.message == "The async Ferrow client does not support the \"ttl\" option";
      },
      1s));
  std::vector<std::unique_ptr<Batch>> batches;
  // The client keeps a plain pointer to a batch until it ends. Holding each one by unique_ptr
  // keeps its address fixed while the vector grows.
  for (int i = 0; i < 6; ++i) {
    batches.push_back(std::make_unique<Batch>(10, i * 10));
    ASSERT_TRUE(client->Publish(batches.back().get()).ok());
  }
  for (auto& b : batches) EXPECT_EQ(b->Wait(), "ack");
  EXPECT_EQ(ReceivedNumbers(), Range(0, 60));
  // The ttl that was set causes no reconnect here, only the warning.
  EXPECT_EQ(peer_->Stats().connections, 1u);
  EXPECT_EQ(client->String(), "async(tcp://" + peer_->address() + ")");
}

TEST_F(FerrowTest, ClosingTheAsyncClientEndsEveryBatchInFlightOnce) {
  PeerOptions po;
  // Longer than the waits of 1s below, so it is the Close and not an answer from the server that
  // ends the batches.
  po.ack_delay = 2s;
  StartPeer(po);
  auto client = Async(Options());
  // Two batches of one window each fit the pipelining of 2, so both calls to Publish return while
  // the server has yet to answer.
  Batch a(10), b(10, 10);
  ASSERT_TRUE(client->Publish(&a).ok());
  ASSERT_TRUE(client->Publish(&b).ok());
  ASSERT_TRUE(client->Close().ok());
  EXPECT_EQ(a.Wait(1s), "retry_events");
  EXPECT_EQ(b.Wait(1s), "retry_events");
  EXPECT_EQ(a.endings() + b.endings(), 2);
  Batch c(5);
  // No connection is left after Close, so no window is sent and the batch ends within Publish,
  // with all five events handed back.
  EXPECT_EQ(client->Publish(&c).message(), "connection closed");
  EXPECT_EQ(c.Wait(), "retry_events");
  EXPECT_EQ(c.Returned().size(), 5u);
}

// The server fails the first window while the second is still being written (it is far larger
// than the socket buffers and the server pauses before it answers): the acknowledgement task ends
// during that write, and the second window must still get its callback.
TEST_F(FerrowTest, AWindowWrittenWhileTheAcknowledgementTaskEndsIsAnswered) {
  PeerOptions po;
  po.ack_delay = 300ms;
  po.faults = {{1, Fault::kBadFrame}};
  StartPeer(po);
  auto conn = Dialer().Dial(peer_->address());
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // Level 0 matters: compressed, the repeated 'x' would shrink to little and the second window
  // would no longer fill the socket buffers.
  AsyncConnection async(std::move(*conn), 5s, 0, 2, observer_);
  DataFrames small, big;
  small.Begin()->append("{}");
  small.Finish();
  // About 1 MiB each, so the 64 copies make a window of some 64 MiB.
  const std::string doc = "{\"m\":\"" + std::string(1 << 20, 'x') + "\"}";
  for (int i = 0; i < 64; ++i) {
    big.Begin()->append(doc);
    big.Finish();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  auto answer = [&](int64_t acked, const platform::Status& st) {
    std::lock_guard lock(mu);
    answers.push_back(std::to_string(acked) + " " + st.message());
    cv.notify_all();
  };
  EXPECT_TRUE(async.Send(small, 0, 1, answer).ok());
  // The write fails midway, and the callback is still owed: AsyncClient counts on it to end its
  // batch.
  EXPECT_FALSE(async.Send(big, 0, 64, answer).ok());
  // Locked only after both sends, because the callback takes the same mutex and may run while Send
  // is still busy.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return answers.size() == 2; }))
      << "the second window was never answered";
  EXPECT_EQ(answers[0], "0 pennrow protocol error");
  // Only the count of 0 is fixed; the error text depends on how the interrupted write fails.
  EXPECT_EQ(answers[1].rfind("0 ", 0), 0u) << answers[1];
}

TEST_F(FerrowTest, FactoryReadsTheSettings) {
  (void)codec::RegisterBuiltinCodecs();
  torva::Info info;
  info.version = "1.0";
  info.index_prefix = "kestrup";
  auto load = [&](const std::string& yaml) -> platform::Result<Group> {
    auto section = cfg::NewConfigFrom(yaml);
    if (!section.ok()) return section.status();
    return MakeOutput(nullptr, info, observer_, *section);
  };
  auto one = load("hosts: [pipes.example]\n");
  ASSERT_TRUE(one.ok()) << one.status().message();
  EXPECT_EQ(one->clients.size(), 1u);
  // With hosts alone, the port defaults to 5044 and pipelining is on, which selects the async
  // client.
  EXPECT_EQ(one->clients[0]->String(), "backoff(async(tcp://pipes.example:5044))");
  EXPECT_EQ(one->batch_size, 2048);
  EXPECT_EQ(one->retry, 3);

  auto sync = load("hosts: ['a:1', 'b:2']\nworker: 2\npipelining: 0\nloadbalance: true\n");
  ASSERT_TRUE(sync.ok());
  // Two hosts with two workers each. The entries checked below show that the workers of one host
  // stand next to each other, and that a pipelining of 0 selects the sync client.
  ASSERT_EQ(sync->clients.size(), 4u);
  EXPECT_EQ(sync->clients[1]->String(), "backoff(tcp://a:1)");
  EXPECT_EQ(sync->clients[2]->String(), "backoff(tcp://b:2)");

  auto failover = load("hosts: ['a:1', 'b:2']\nbulk_max_size: 100\nmax_retries: -1\n");
  ASSERT_TRUE(failover.ok());
  // Without load balancing the hosts share a single failover client. Each keeps its own back-off
  // inside it, so a host that fails does not slow down the other.
  ASSERT_EQ(failover->clients.size(), 1u);
  EXPECT_EQ(failover->clients[0]->String(),
            "failover(backoff(async(tcp://a:1)),backoff(async(tcp://b:2)))");
  EXPECT_EQ(failover->batch_size, 100);
  // A negative number of retries is passed on as it is and not replaced by the default of 3.
  EXPECT_EQ(failover->retry, -1);

  struct Bad {
    const char* yaml;
    const char* error;
  } bad[] = {
      {"hosts: [a]\nport: 5044\n", "setting 'port' has been removed"},
      {"hosts: [a]\ncompression_level: 10\n", "compression level must be within 0 and 9"},
      {"hosts: [a]\ntimeout: -1s\n", "timeouts must not be negative"},
      {"hosts: [a]\npipelining: -1\n", "pipelining"},
      {"hosts: [a]\nproxy_url: 'http://p:1'\n", "invalid proxy_url: unsupported scheme 'http'"},
      {"worker: 1\n", "hosts"},
  };
  for (const Bad& b : bad) {
    auto g = load(b.yaml);
    ASSERT_FALSE(g.ok()) << b.yaml;
    // Looks for the text anywhere in the message, so wording around it may change without breaking
    // the test.
    EXPECT_NE(g.status().message().find(b.error), std::string::npos) << g.status().message();
  }
}

}  // namespace
}  // namespace torva::outputs::ferrow
