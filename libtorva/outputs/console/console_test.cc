/*
 * Runs the console client against a temporary file in place of standard output and compares the
 * bytes written, the batch's outcome and the observer's counters. RecordingBatch notes how the
 * batch ended, and CountingObserver adds up what the client reports. The last test covers the
 * factory and the registration without publishing anything.
 */
#include "libtorva/outputs/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "libtorva/outputs/codec/format.h"
#include "libtorva/outputs/codec/json.h"
#include "libtorva/outputs/testing.h"
#include "platform/testing/temp_dir.h"

namespace torva::outputs::console {
namespace {

using common::MapStr;
using outputs::testing::CountingObserver;
using outputs::testing::RecordingBatch;

publisher::Event MakeEvent(MapStr fields, bool guaranteed = false) {
  publisher::Event e;
  e.content.timestamp = common::Time::FromCivil(2020, 6, 1, 8, 5, 9, 120'000'000);
  e.content.fields = std::move(fields);
  e.flags = guaranteed ? publisher::FlagGuaranteed : 0;
  return e;
}

torva::Info TestInfo() {
  torva::Info info;
  info.torva = "kestrup";
  info.version = "8.1.0";
  return info;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // MakeOutput looks codecs up in the process-wide registry, so the built-in ones have to be there
  // before FactoryReadsTheSection. The status is ignored because a repeated run in the same
  // process finds the names taken, which does no harm.
  static void SetUpTestSuite() { (void)codec::RegisterBuiltinCodecs(); }

  void SetUp() override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  // The client leaves its descriptor open, so the fixture closes it.
  void TearDown() override { ::close(fd_); }

  // Can read the file while the client still exists, because Publish flushes its buffer before it
  // returns.
  std::string Written() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The client holds const unique_ptr members and cannot be moved; returning it this way works
  // because it is constructed directly in the caller's variable. A negative fd selects the
  // fixture's file.
  Client MakeClient(std::unique_ptr<codec::Codec> c, int fd = -1) {
    return Client(observer_, std::move(c), "kestrup", fd < 0 ? fd_ : fd);
  }

  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  // Must stay declared before path_, which is built from it.
  platform::testing::TempDir tmp_{"console_test"};
  const std::string path_ = tmp_ / "stdout";
  int fd_ = -1;
};

TEST_F(ConsoleTest, OneJsonLinePerEvent) {
  Client c = MakeClient(std::make_unique<codec::JsonCodec>("8.1.0", codec::JsonSettings{}));
  std::vector<publisher::Event> events;
  events.push_back(MakeEvent({{"message", "first <1>"}}));
  events.push_back(MakeEvent({{"message", "second"}, {"n", 2}}));
  RecordingBatch batch(std::move(events));
  ASSERT_TRUE(c.Publish(&batch).ok());
  const std::string want =
      R"({"@timestamp":"2020-06-01T08:05:09.120Z","@metadata":{"torva":"kestrup","type":"_doc",)"
      R"("version":"8.1.0"},"message":"first <1>"})"
      "\n"
      R"({"@timestamp":"2020-06-01T08:05:09.120Z","@metadata":{"torva":"kestrup","type":"_doc",)"
      R"("version":"8.1.0"},"message":"second","n":2})"
      "\n";
  EXPECT_EQ(Written(), want);
  EXPECT_EQ(batch.outcome, "ack");
  // A batch has to be ended exactly once, so the number of endings is checked as well as the kind.
  EXPECT_EQ(batch.endings, 1);
  EXPECT_EQ(observer_->batches, 1);
  EXPECT_EQ(observer_->total, 2);
  EXPECT_EQ(observer_->acked, 2);
  EXPECT_EQ(observer_->dropped, 0);
  // The byte count includes the line ends, so it equals the size of the whole expected text.
  EXPECT_EQ(observer_->write_bytes, static_cast<int64_t>(want.size()));
}

// Events that cannot be encoded are dropped and counted; the rest of the batch is written, and
// records longer than the buffer come out whole.
TEST_F(ConsoleTest, DropsWhatCannotBeEncoded) {
  auto format = common::fmtstr::EventFormatString::Compile("%{[message]}").value();
  Client c = MakeClient(std::make_unique<codec::FormatCodec>(format));
  // This makes 24,593 bytes, three times the buffer and a little more. The client has to write out
  // the waiting "a" line first and then pass the big record through unbuffered; a wrong order
  // would show in the file.
  const std::string big(3 * kBufferSize + 17, 'x');
  std::vector<publisher::Event> events;
  events.push_back(MakeEvent({{"message", "a"}}));
  // The guaranteed flag must not save this event: it lacks the "message" field and is dropped just
  // like the later one without the flag.
  events.push_back(MakeEvent({{"other", "b"}}, /*guaranteed=*/true));
  events.push_back(MakeEvent({{"message", big}}));
  events.push_back(MakeEvent({{"other", "d"}}));
  events.push_back(MakeEvent({{"message", "e"}}));
  RecordingBatch batch(std::move(events));
  ASSERT_TRUE(c.Publish(&batch).ok());
  EXPECT_EQ(Written(), "a\n" + big + "\ne\n");
  EXPECT_EQ(batch.outcome, "ack");
  EXPECT_EQ(observer_->dropped, 2);
  EXPECT_EQ(observer_->acked, 3);
}

TEST_F(ConsoleTest, WriteErrorsDropTheEventsAndStillAcknowledge) {
  // Writing to a descriptor opened read-only fails each time, which gives a dependable write
  // error.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  Client c = MakeClient(std::make_unique<codec::JsonCodec>("1", codec::JsonSettings{}), read_only);
  // Enough to fill the buffer several times over, so that writes fail inside the batch too.
  std::vector<publisher::Event> events;
  // Each line is longer than 500 bytes, so at most 16 fit into the 8192-byte buffer and 100 of
  // them force several flushes before the final one.
  for (int i = 0; i < 100; ++i) events.push_back(MakeEvent({{"message", std::string(500, 'm')}}));
  RecordingBatch batch(std::move(events));
  ASSERT_TRUE(c.Publish(&batch).ok());
  ::close(read_only);
  EXPECT_EQ(batch.outcome, "ack");
  EXPECT_GT(observer_->write_errors, 0);
  EXPECT_GT(observer_->dropped, 0);
  // How the events split between dropped and acknowledged depends on where the buffer fills up, so
  // only the sum is fixed: each event is counted once.
  EXPECT_EQ(observer_->dropped + observer_->acked, 100);
}

TEST_F(ConsoleTest, FactoryReadsTheSection) {
  struct Case {
    const char* yaml;
    int batch_size;
    const char* error;  // substring; nullptr when it loads
  };
  // An unrelated key leaves all defaults in place, with a batch size of 0. The error cases also
  // pin the prefix that MakeOutput puts before the underlying message.
  const Case cases[] = {
      {"x: 1", 0, nullptr},
      {"batchsize: 25\npretty: true", 25, nullptr},
      {"codec.format.string: '%{[message]}'", 0, nullptr},
      {"codec.xml: {}", 0,
       "console output initialization failed with: 'xml' output codec is not available"},
      {"codec.format: {}", 0,
       "console output initialization failed with: empty format codec configuration"},
      {"batchsize: many", 0, "console output initialization failed with: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto section = cfg::NewConfigFrom(c.yaml);
    ASSERT_TRUE(section.ok());
    // The index manager may be null here because MakeOutput does not use that argument.
    auto g = MakeOutput(nullptr, TestInfo(), observer_, *section);
    if (c.error != nullptr) {
      ASSERT_FALSE(g.ok());
      EXPECT_NE(g.status().message().find(c.error), std::string::npos) << g.status().message();
      continue;
    }
    ASSERT_TRUE(g.ok()) << g.status().message();
    ASSERT_EQ(g->clients.size(), 1u);
    EXPECT_EQ(g->clients[0]->String(), "console");
    EXPECT_EQ(g->batch_size, c.batch_size);
    EXPECT_EQ(g->retry, 0);
  }
  // A local registry keeps the registration from depending on what else has been registered in the
  // process.
  Registry r;
  ASSERT_TRUE(RegisterOutput(r).ok());
  EXPECT_NE(r.Find("console"), nullptr);
}

}  // namespace
}  // namespace torva::outputs::console
