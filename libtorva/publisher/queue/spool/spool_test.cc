/*
 * Runs the disk spool end to end on real files in a temporary directory, from publishing through
 * flushing to reading back and removal. Listener and ProducerACKs collect the acknowledgements
 * that arrive on the queue's threads, and the fixture's helpers open a spool, take numbered events
 * and wait for the record count. Since flushing and removal happen in the background, tests wait
 * with AwaitTotal or AwaitRecords before they check a state. Objects that receive callbacks are
 * declared before the queue so that they outlive it.
 */
#include "libtorva/publisher/queue/spool/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "libtorva/logp/observer.h"
#include "libtorva/paths/paths.h"
#include "libtorva/publisher/queue/spool/pagefile/pagefile.h"
#include "platform/testing/fault_fs.h"
#include "platform/testing/temp_dir.h"

namespace torva::publisher::queue::spool {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records what the queue tells the pipeline.
class Listener final : public publisher::queue::ACKListener {
 public:
  // Called on the queue's thread, hence the lock; the notification wakes AwaitTotal.
  void OnACK(int n) override {
    std::lock_guard lock(mu_);
    calls_.push_back(n);
    total_ += n;
    cv_.notify_all();
  }
  bool AwaitTotal(int n, milliseconds timeout = milliseconds(10000)) {
    std::unique_lock lock(mu_);
    // Returns true once the total is n or more, so tests that need exact numbers also compare
    // calls() or total().
    return cv_.wait_for(lock, timeout, [&] { return total_ >= n; });
  }
  int total() {
    std::lock_guard lock(mu_);
    return total_;
  }
  std::vector<int> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> calls_;
  int total_ = 0;
};

// A producer's acknowledgement callbacks.
struct ProducerACKs {
  // Guards calls, which the queue's thread appends to while the test reads totals.
  std::mutex mu;
  std::vector<int> calls;
  int total() {
    std::lock_guard lock(mu);
    int t = 0;
    for (int n : calls) t += n;
    return t;
  }
  publisher::queue::ProducerConfig Config(bool drop_on_cancel = false) {
    publisher::queue::ProducerConfig c;
    // The callback keeps a pointer to this object, which must therefore outlive the queue and stay
    // where it is.
    c.ack = [this](int n) {
      std::lock_guard lock(mu);
      calls.push_back(n);
    };
    c.drop_on_cancel = drop_on_cancel;
    return c;
  }
};

publisher::Event Ev(int64_t n, int64_t producer = 0, size_t pad = 0) {
  publisher::Event e;
  // Event n gets a time stamp of n microseconds. The number n and the producer's number also go
  // into the fields, where tests read them back to check order; pad makes the record larger.
  e.content.timestamp = common::Time::FromUnixNanos(n * 1000);
  e.content.fields = common::MapStr{{"n", n}, {"p", producer}};
  if (pad > 0) e.content.fields.Set("pad", std::string(pad, 'x'));
  return e;
}

int64_t N(const publisher::Event& e) { return *e.content.fields.Find("n")->AsInt(); }

class SpoolTest : public ::testing::Test {
 protected:
  // A 4 MiB file and the shortest flush time-out the spool accepts, so that tests run quickly.
  // Tests change single fields of the copy.
  Settings Base() {
    Settings s;
    s.file_path = path_;
    s.file_size.bytes = 4 << 20;
    s.write_flush_timeout = milliseconds(100);
    return s;
  }
  std::unique_ptr<DiskSpool> Open(const Settings& s,
                                  platform::FileSystem& fs = platform::FileSystem::Default()) {
    auto q = DiskSpool::New(&listener_, std::nullopt, s, fs);
    EXPECT_TRUE(q.ok()) << q.status().message();
    // This function returns a value, so it cannot use ASSERT; a failed open is recorded above and
    // gives a null pointer.
    return q.ok() ? std::move(*q) : nullptr;
  }
  // Takes batches until `n` events came; acknowledges each batch when `ack`.
  static std::vector<int64_t> Take(publisher::queue::Consumer& c, size_t n, bool ack = true,
                                   int sz = 0) {
    std::vector<int64_t> got;
    // Counts events, not batches, so the result can be longer than n: with n = 1 and sz = 10 a
    // single batch of ten returns all ten.
    while (got.size() < n) {
      auto b = c.Get(sz);
      if (!b.ok()) {
        ADD_FAILURE() << b.status().message();
        break;
      }
      const auto events = (*b)->Events();
      for (const publisher::Event& e : *events) got.push_back(N(e));
      // Without ack the batch is destroyed unacknowledged at the end of the round, and its records
      // stay in the file.
      if (ack) {
        EXPECT_TRUE((*b)->ACK().ok());
      }
    }
    return got;
  }
  static std::vector<int64_t> Range(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
  }
  // Polls until the file holds `n` records.
  static bool AwaitRecords(DiskSpool& q, uint64_t n) {
    // 1000 rounds of 10 ms: gives up after about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (q.FileStats().records == n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  // Must come before path_, which is initialised from it; members are initialised in the order of
  // their declaration.
  platform::testing::TempDir dir_{"spool"};
  std::string path_ = dir_ / "spool.dat";
  Listener listener_;
};

TEST_F(SpoolTest, AnEmptySectionMakesSpoolDatInTheDataDirectoryWithCborRecords) {
  // Observing starts before the spool is made, as FromConfig logs the beta warning first of all.
  auto logs = logp::ObserveLogs(logp::Level::kInfo);
  // New looks here when file.path is empty, so it has to be set before the call.
  paths::Paths().data = dir_.path();
  auto q = DiskSpool::FromConfig(&listener_, std::nullopt, *cfg::NewConfigFrom("{}"));
  ASSERT_TRUE(q.ok()) << q.status().message();
  EXPECT_EQ((*q)->path(), dir_ / "spool.dat");
  EXPECT_EQ((*q)->BufferConfig().max_events, -1);
  const pagefile::Stats s = (*q)->FileStats();
  EXPECT_EQ(s.page_size, 4096u);
  // What remains of the 100 MiB after the start of the data area, divided into whole pages.
  EXPECT_EQ(s.data_pages, (104857600u - pagefile::kDataStart) / 4096);
  // The file has its full size at once because preallocation is on by default.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "spool.dat"), 104857600u);
  EXPECT_EQ(std::filesystem::status(dir_ / "spool.dat").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  bool warned = false;
  for (const auto& e : logs->Entries()) {
    warned |= e.logger == "cfgwarn" && e.message == "BETA: Spooling to disk is beta";
  }
  EXPECT_TRUE(warned);

  auto p = (*q)->Producer(publisher::queue::ProducerConfig{});
  ASSERT_TRUE(p->Publish(Ev(1)));
  // Nothing waits for a flush here; Close writes the buffered event. It also frees the file, which
  // is then opened directly as a page file to see the raw record.
  ASSERT_TRUE((*q)->Close().ok());
  auto f = pagefile::PageFile::Open(platform::FileSystem::Default(), dir_ / "spool.dat", {},
                                    nullptr, nullptr);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->reader().Begin().ok());
  std::string record;
  ASSERT_TRUE((*f)->reader().Read(&record).ok());
  // The first byte of a record names its codec.
  EXPECT_EQ(record[0], static_cast<char>(Codec::kCBOR));
}

TEST_F(SpoolTest, ConfigurationAndOpeningErrorsAreReturned) {
  auto bad = DiskSpool::FromConfig(&listener_, std::nullopt,
                                   *cfg::NewConfigFrom("file.size: 512KiB\nwrite.codec: xml\n"));
  ASSERT_FALSE(bad.ok());
  // The default page size of 4096 is valid for a 512KiB file, so exactly two rules are broken.
  EXPECT_NE(bad.status().message().find(
                "2 errors: max size must be larger 1MiB; codec 'xml' not available"),
            std::string::npos)
      << bad.status().message();

  Settings s = Base();
  // The directory does not exist, so the look-up reports not found and passes; the failure comes
  // from opening the file. The message must start with the prefix, and the reason after it is left
  // open.
  s.file_path = dir_ / "missing/spool.dat";
  auto q = DiskSpool::New(&listener_, std::nullopt, s);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.status().message().rfind(
                "spool queue: failed to open file at path '" + s.file_path + "': ", 0),
            0u)
      << q.status().message();
}

TEST_F(SpoolTest, FlushedEventsAreAcknowledgedBeforeTheOutputSeesThem) {
  Settings s = Base();
  s.write_flush_timeout = seconds(2);  // all three are in before it passes
  ProducerACKs a, b;                   // told on the queue's thread: they outlive it
  auto q = Open(s);
  auto pa = q->Producer(a.Config());
  auto pb = q->Producer(b.Config());
  ASSERT_TRUE(pa->Publish(Ev(0)));
  ASSERT_TRUE(pb->Publish(Ev(1)));
  ASSERT_TRUE(pa->Publish(Ev(2)));
  ASSERT_TRUE(listener_.AwaitTotal(3));
  EXPECT_EQ(listener_.calls(), std::vector<int>{3});  // one flush, after the time-out
  // The producers' callbacks may come after the listener's, so both totals are polled for up to a
  // second.
  for (int i = 0; i < 100 && (a.total() < 2 || b.total() < 1); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One call per producer for the flush: a published events 0 and 2, b published event 1.
  EXPECT_EQ(a.calls, std::vector<int>{2});
  EXPECT_EQ(b.calls, std::vector<int>{1});
  // Only now does an output ask.
  auto c = q->Consumer();
  EXPECT_EQ(Take(*c, 3), Range(0, 3));
}

TEST_F(SpoolTest, EveryNthEventFlushesWithoutWaitingForTheTimeOut) {
  Settings s = Base();
  s.write_flush_events = 2;
  // Far longer than AwaitTotal's ten seconds, so a flush in time can come only from the event
  // count.
  s.write_flush_timeout = seconds(60);
  auto q = Open(s);
  auto p = q->Producer(publisher::queue::ProducerConfig{});
  ASSERT_TRUE(p->Publish(Ev(0)));
  ASSERT_TRUE(p->Publish(Ev(1)));
  // Waiting between the pairs keeps the flushes apart, which gives the two calls of 2.
  ASSERT_TRUE(listener_.AwaitTotal(2));
  ASSERT_TRUE(p->Publish(Ev(2)));
  ASSERT_TRUE(p->Publish(Ev(3)));
  ASSERT_TRUE(listener_.AwaitTotal(4));
  EXPECT_EQ(listener_.calls(), (std::vector<int>{2, 2}));
}

TEST_F(SpoolTest, GetHandsOutWhatIsAvailableUpToItsSize) {
  auto q = Open(Base());
  auto p = q->Producer(publisher::queue::ProducerConfig{});
  for (int i = 0; i < 2100; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  // Events can be read once they are flushed, so all 2100 must be acknowledged before the sizes
  // below are certain.
  ASSERT_TRUE(listener_.AwaitTotal(2100));
  auto c = q->Consumer();
  auto b1 = c->Get(0);  // 0: up to 2048
  ASSERT_TRUE(b1.ok());
  EXPECT_EQ((*b1)->Events()->size(), 2048u);
  auto b2 = c->Get(500);
  ASSERT_TRUE(b2.ok());
  // 2100 - 2048 = 52 are left. The first batch is still unacknowledged, which does not hold up the
  // second.
  EXPECT_EQ((*b2)->Events()->size(), 52u);  // read.flush.timeout 0: what there is
  EXPECT_TRUE((*b1)->ACK().ok());
  EXPECT_EQ((*b1)->ACK().message(), "Can not acknowledge already acknowledged batch");
  EXPECT_EQ((*b1)->Events().status().message(), "Get Events from inactive batch");
}

TEST_F(SpoolTest, AReadTimeOutWaitsToFillTheBatch) {
  Settings s = Base();
  s.read_flush_timeout = seconds(30);
  auto q = Open(s);
  auto p = q->Producer(publisher::queue::ProducerConfig{});
  auto c = q->Consumer();
  std::vector<int64_t> got;
  std::thread getter([&] { got = Take(*c, 1, true, 10); });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  // Makes sure the first four are flushed before more are published, so that the batch has to span
  // two flushes.
  ASSERT_TRUE(listener_.AwaitTotal(4));
  for (int i = 4; i < 10; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  getter.join();
  // Take stops after the first batch with at least one event, so ten events mean that a single Get
  // waited for all of them.
  EXPECT_EQ(got, Range(0, 10));  // one batch, filled across two flushes

  s.read_flush_timeout = milliseconds(200);
  // The old spool must close before the file is opened again. A plain assignment would call Open
  // first, and p and c still share the old broker, so it is the queue's destructor that closes it.
  q.reset();
  q = Open(s);
  p = q->Producer(publisher::queue::ProducerConfig{});
  c = q->Consumer();
  for (int i = 10; i < 13; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  EXPECT_EQ(Take(*c, 1, true, 10), Range(10, 13));  // the timer ends the wait
}

TEST_F(SpoolTest, EventsInTheFileAtStartComeFirstAndOnlyAcknowledgedOnesGo) {
  auto q = Open(Base());
  auto p = q->Producer(publisher::queue::ProducerConfig{});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  ASSERT_TRUE(listener_.AwaitTotal(10));
  auto c = q->Consumer();
  EXPECT_EQ(Take(*c, 4, true, 4), Range(0, 4));
  // Removal follows the acknowledgement in the background; 10 - 4 = 6 records remain.
  ASSERT_TRUE(AwaitRecords(*q, 6));
  EXPECT_EQ(Take(*c, 3, false, 3), Range(4, 7));  // read, never acknowledged
  // Closed explicitly because the assignment below opens the file while the old queue object still
  // exists.
  ASSERT_TRUE(q->Close().ok());

  q = Open(Base());
  p = q->Producer(publisher::queue::ProducerConfig{});
  for (int i = 10; i < 13; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  c = q->Consumer();
  std::vector<int64_t> want = Range(4, 10);
  for (int64_t i : Range(10, 13)) want.push_back(i);
  // Events 4 to 6 were read but not acknowledged, so they come again, with 7 to 9 after them and
  // then the new ones.
  EXPECT_EQ(Take(*c, 9), want);
}

TEST_F(SpoolTest, BatchesLeaveTheFileInHandOutOrder) {
  auto q = Open(Base());
  auto p = q->Producer(publisher::queue::ProducerConfig{});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  ASSERT_TRUE(listener_.AwaitTotal(10));
  auto c = q->Consumer();
  auto b1 = c->Get(4);
  auto b2 = c->Get(4);
  ASSERT_TRUE(b1.ok() && b2.ok());
  ASSERT_TRUE((*b2)->ACK().ok());
  // Gives a wrong early removal time to show: the second batch is acknowledged, but the first,
  // handed out before it, still holds all ten records.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(q->FileStats().records, 10u);
  ASSERT_TRUE((*b1)->ACK().ok());
  // Now both batches go together: 10 - 8 = 2.
  EXPECT_TRUE(AwaitRecords(*q, 2));
}

TEST_F(SpoolTest, RecordsThatDoNotDecodeAreSkippedAndRemovedWithTheirBatch) {
  {
    // The inner block destroys the page file at its end, so that the spool can open the same path
    // afterwards.
    auto f = pagefile::PageFile::Open(platform::FileSystem::Default(), path_, {}, nullptr, nullptr);
    ASSERT_TRUE(f.ok());
    Encoder enc(Codec::kUBJSON);
    // The first record starts with a byte that is no Codec value, and the second names CBOR but
    // holds no valid item. The third is UBJSON while the spool writes CBOR, so it also shows that
    // reading follows each record's own first byte.
    for (const std::string& r :
         {std::string("\x09garbage"), std::string("\x03\xff"), std::string(*enc.Encode(Ev(7)))}) {
      ASSERT_TRUE((*f)->writer().Write(r).status.ok());
      ASSERT_TRUE((*f)->writer().Complete().ok());
    }
    ASSERT_TRUE((*f)->writer().Flush().ok());
  }
  auto q = Open(Base());
  auto c = q->Consumer();
  EXPECT_EQ(Take(*c, 1), std::vector<int64_t>{7});
  // The two unreadable records are gone too, although no event was handed out for them.
  EXPECT_TRUE(AwaitRecords(*q, 0));
}

TEST_F(SpoolTest, CancelRemovesNothingAndEndsPublishing) {
  ProducerACKs acks;
  auto q = Open(Base());
  auto keeps = q->Producer(acks.Config(true));
  ASSERT_TRUE(keeps->Publish(Ev(0)));
  // 0 even with drop_on_cancel set: the event is not taken back, and the consumer still receives
  // it below.
  EXPECT_EQ(keeps->Cancel(), 0);
  EXPECT_FALSE(keeps->Publish(Ev(1)));
  EXPECT_FALSE(keeps->TryPublish(Ev(1)));
  auto forgetful = q->Producer(publisher::queue::ProducerConfig{});
  EXPECT_EQ(forgetful->Cancel(), 0);
  auto c = q->Consumer();
  EXPECT_EQ(Take(*c, 1), std::vector<int64_t>{0});
}

TEST_F(SpoolTest, AFullSpoolMakesProducersWaitAndLosesNothing) {
  Settings s = Base();
  s.file_size.bytes = 1 << 20;
  auto q = Open(s);
  constexpr int kEvents = 600;  // about 2.4 MB of events for a 1 MiB file
  std::atomic<int> published{0};
  std::thread producer([&] {
    auto p = q->Producer(publisher::queue::ProducerConfig{});
    for (int i = 0; i < kEvents; ++i) {
      if (!p->Publish(Ev(i, 0, 4000))) break;
      published = i + 1;
    }
  });
  // No output takes anything: publishing stops once the file and the hand-off are full.
  int last = -1;
  // Ends once the count has not moved for 30 polls of 50 ms, about 1.5 seconds.
  for (int stable = 0; stable < 30;) {
    std::this_thread::sleep_for(milliseconds(50));
    stable = published == last ? stable + 1 : 0;
    last = published;
  }
  // A file of 1048576 bytes has room for at most 262 events of 4000 bytes, plus those waiting in
  // memory.
  EXPECT_GT(last, 200);
  EXPECT_LT(last, kEvents);
  auto other = q->Producer(publisher::queue::ProducerConfig{});
  // A different producer is refused as well, so the lack of room belongs to the spool and not to
  // one producer.
  EXPECT_FALSE(other->TryPublish(Ev(-1)));

  auto c = q->Consumer();
  // Acknowledging batches frees pages and lets the blocked producer go on. The join has to come
  // after this, or it would wait for ever.
  EXPECT_EQ(Take(*c, kEvents), Range(0, kEvents));
  producer.join();
  EXPECT_EQ(published, kEvents);
}

TEST_F(SpoolTest, AFailingDiskHoldsEventsBackUntilItRecovers) {
  platform::testing::FaultFileSystem fs;
  ProducerACKs acks;
  auto q = Open(Base(), fs);
  // Injected after Open, so that opening the file is not affected; from here on each matching sync
  // fails with EIO.
  fs.Inject({.op = platform::testing::FaultOp::kSync, .path_contains = "spool.dat", .err = EIO});
  auto p = q->Producer(acks.Config());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  // Events must not count as acknowledged before a sync has succeeded.
  EXPECT_FALSE(listener_.AwaitTotal(1, milliseconds(500)));
  // Proves that the fault was really hit and the flush was not merely late.
  EXPECT_GT(fs.injected(), 0);
  fs.Clear();
  // Nothing is published again; the spool has kept the five events and retries the flush itself.
  ASSERT_TRUE(listener_.AwaitTotal(5));  // tried again within a second
  auto c = q->Consumer();
  EXPECT_EQ(Take(*c, 5), Range(0, 5));
}

TEST_F(SpoolTest, CloseFlushesWhatIsBuffered) {
  Settings s = Base();
  s.write_flush_timeout = seconds(60);
  auto q = Open(s);
  auto p = q->Producer(publisher::queue::ProducerConfig{});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p->Publish(Ev(i)));
  ASSERT_TRUE(q->Close().ok());
  // Checked without waiting: Close returns after the listener has been told.
  EXPECT_EQ(listener_.total(), 5);
  EXPECT_FALSE(p->Publish(Ev(5)));
  // A consumer made after Close gets the end of the stream, although five events are still in the
  // file for the next start.
  EXPECT_TRUE(publisher::queue::IsEndOfStream(q->Consumer()->Get(1).status()));
  q = Open(s);
  auto c = q->Consumer();
  EXPECT_EQ(Take(*c, 5), Range(0, 5));
}

// Several producers and an output at once, with a file small enough to fill: every event arrives
// once and in its producer's order, and every producer is told of all of its events.
TEST_F(SpoolTest, ConcurrentProducersAndOutputKeepOrderAndCount) {
  // The padding alone is 4 * 1500 * 500 = 3,000,000 bytes for a file of 1 MiB, so pages have to be
  // freed and used again during the run.
  Settings s = Base();
  s.file_size.bytes = 1 << 20;
  s.write_flush_events = 512;
  constexpr int kProducers = 4, kEach = 1500;
  // Created at its final size, because the callbacks point at the elements and a mutex cannot be
  // moved.
  std::vector<ProducerACKs> acks(kProducers);
  auto q = Open(s);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      auto prod = q->Producer(acks[p].Config());
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(prod->Publish(Ev(i, p, 500)));
    });
  }
  auto c = q->Consumer();
  std::map<int64_t, int64_t> next;
  int got = 0;
  while (got < kProducers * kEach) {
    auto b = c->Get(100);
    ASSERT_TRUE(b.ok()) << b.status().message();
    const auto events = (*b)->Events();
    for (const publisher::Event& e : *events) {
      const int64_t p = *e.content.fields.Find("p")->AsInt();
      // next[p] starts at 0 and counts up per producer, so a lost, repeated or reordered event
      // breaks the equality at once.
      ASSERT_EQ(N(e), next[p]++) << "producer " << p;
      ++got;
    }
    // Without this the file would fill up, the producers would block, and the loop would not reach
    // its count.
    ASSERT_TRUE((*b)->ACK().ok());
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(listener_.AwaitTotal(kProducers * kEach));
  for (int i = 0; i < 500 && acks[kProducers - 1].total() < kEach; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  for (auto& a : acks) EXPECT_EQ(a.total(), kEach);
  // With each batch acknowledged, the file must end up empty.
  EXPECT_TRUE(AwaitRecords(*q, 0));
}

TEST(SpoolRegistryTest, RegistersOnceAsABetaType) {
  publisher::queue::Registry r;
  ASSERT_TRUE(Register(r).ok());
  // The registry refuses a second queue type of the same name.
  EXPECT_EQ(Register(r).message(), "queue type 'spool' exists already");
  const publisher::queue::QueueType* t = r.Find("spool");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->display_name, "Disk spool");
  EXPECT_EQ(t->description, "Buffer events in disk spool before sending to the output.");
  EXPECT_EQ(t->stability, publisher::queue::Stability::kBeta);
}

}  // namespace
}  // namespace torva::publisher::queue::spool
