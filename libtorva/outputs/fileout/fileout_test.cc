/*
 * Drives the file output from its configuration text to the bytes on disk, using a temporary
 * directory. Load goes through MakeOutput, while the disk fault test calls Client::Create directly
 * so that it can pass in its own file system. The fixture's Publish requires exactly one
 * acknowledgement even when events are lost, so losses show only in the file contents and in the
 * counts of the shared observer_.
 */
#include "libtorva/outputs/fileout/fileout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "libtorva/common/json_decoder.h"
#include "libtorva/outputs/testing.h"
#include "platform/testing/fault_fs.h"
#include "platform/testing/temp_dir.h"

namespace torva::outputs::fileout {
namespace {

namespace fs = std::filesystem;
using common::MapStr;
using outputs::testing::CountingObserver;
using outputs::testing::RecordingBatch;

torva::Info TestInfo() {
  torva::Info info;
  info.torva = "kestrup";
  info.version = "8.1.0";
  return info;
}

// The fixed time makes the encoded line predictable, so a test can compare its whole text.
publisher::Event MakeEvent(MapStr fields) {
  publisher::Event e;
  e.content.timestamp = common::Time::FromCivil(2020, 6, 1, 8, 5, 9);
  e.content.fields = std::move(fields);
  return e;
}

class FileOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)codec::RegisterBuiltinCodecs(); }

  platform::Result<Group> Load(const std::string& yaml) {
    auto section = cfg::NewConfigFrom("path: " + dir_ + "\n" + yaml);
    if (!section.ok()) return section.status();
    return MakeOutput(nullptr, TestInfo(), observer_, *section);
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  void Publish(Client& c, std::vector<publisher::Event> events) {
    RecordingBatch batch(std::move(events));
    ASSERT_TRUE(c.Publish(&batch).ok());
    EXPECT_EQ(batch.outcome, "ack");
    EXPECT_EQ(batch.endings, 1);
  }

  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  // Must stay declared before dir_, which is initialised from it.
  platform::testing::TempDir tmp_{"fileout_test"};
  const std::string dir_ = tmp_.path();
};

// Files rotate at the size limit, at most number_of_files exist, every line is one whole JSON
// document, and the files kept hold the newest events in order.
TEST_F(FileOutputTest, RotatesAndKeepsTheNewestFiles) {
  auto g = Load("rotate_every_kb: 1\nnumber_of_files: 3\nfilename: out.ndjson");
  ASSERT_TRUE(g.ok()) << g.status().message();
  auto* c = dynamic_cast<Client*>(g->clients[0].get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->String(), "file(" + dir_ + "/out.ndjson)");
  EXPECT_EQ(g->batch_size, -1);
  EXPECT_EQ(g->retry, 0);

  int next = 0;
  for (int b = 0; b < 10; ++b) {
    std::vector<publisher::Event> events;
    for (int i = 0; i < 7; ++i) {
      // Braced initialisers run left to right, so next is already incremented when the padding is
      // sized: event 0 gets 41 characters and event 12 gets 40. The varying length keeps the
      // rotation points from falling at a regular line count.
      events.push_back(MakeEvent({{"n", next++}, {"pad", std::string(40 + next % 13, 'p')}}));
    }
    Publish(*c, std::move(events));
  }
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"out.ndjson", "out.ndjson.1", "out.ndjson.2"}));

  common::JsonDecoder decoder;
  std::vector<int64_t> seen;
  // Oldest file first, so that seen ends up in publishing order.
  for (const char* name : {"out.ndjson.2", "out.ndjson.1", "out.ndjson"}) {
    const std::string text = Read(name);
    EXPECT_LE(text.size(), 1024u) << name;
    // A line here is 162 to 174 bytes, so a file closed for lack of room is well above 824. The
    // current file passes narrowly: it ends with events 65 to 69, which make 825 bytes. Changing
    // the number of events or the padding can break this check without any fault in rotation.
    EXPECT_GT(text.size(), 1024u - 200) << name;  // filled up to about one line short
    ASSERT_TRUE(text.ends_with('\n')) << name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      MapStr doc;
      ASSERT_TRUE(decoder.DecodeObject(line, &doc).ok()) << line;
      auto n = doc.GetValue("n");
      ASSERT_TRUE(n.ok()) << line;
      seen.push_back(*(*n)->AsInt());
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), next - 1);
  // Gaps are allowed only before the first kept event; a step other than 1 would mean a line lost
  // or reordered at a file boundary.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  // Events whose file was later rotated out of existence still count as acknowledged.
  EXPECT_EQ(observer_->acked, next);
  EXPECT_EQ(observer_->dropped, 0);
}

TEST_F(FileOutputTest, SettingsAndDefaults) {
  struct Case {
    const char* yaml;
    const char* error;  // substring; nullptr when it loads
  };
  // number_of_files is tried on both sides of each limit: 1 and 1025 fail, 2 and 1024 load.
  const Case cases[] = {
      {"number_of_files: 1", "The number_of_files to keep should be between 2 and 1024"},
      {"number_of_files: 1025", "The number_of_files to keep should be between 2 and 1024"},
      {"number_of_files: 2", nullptr},
      {"number_of_files: 1024", nullptr},
      {"rotate_every_kb: 0", "requires value < 1"},
      {"permissions: 0o1777", "permissions mask"},
      {"codec.nosuch: {}", "'nosuch' output codec is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto g = Load(c.yaml);
    if (c.error == nullptr) {
      EXPECT_TRUE(g.ok()) << g.status().message();
    } else {
      ASSERT_FALSE(g.ok());
      EXPECT_NE(g.status().message().find(c.error), std::string::npos) << g.status().message();
    }
  }

  // No filename: the agent type name; the file is created with the configured mode.
  auto g = Load("permissions: 0640");
  ASSERT_TRUE(g.ok()) << g.status().message();
  auto* c = dynamic_cast<Client*>(g->clients[0].get());
  EXPECT_EQ(c->path(), dir_ + "/kestrup");
  // The client is still open when the file is read below, so Publish itself must have passed the
  // line on to the file system.
  Publish(*c, [] {
    std::vector<publisher::Event> v;
    v.push_back(MakeEvent({{"m", "x"}}));
    return v;
  }());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/kestrup").c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Read("kestrup"),
            R"({"@timestamp":"2020-06-01T08:05:09.000Z","@metadata":{"torva":"kestrup",)"
            R"("type":"_doc","version":"8.1.0"},"m":"x"})"
            "\n");
}

// Events that cannot be encoded, and lines longer than a whole file, are dropped and counted;
// the rest of the batch is written.
TEST_F(FileOutputTest, DropsWhatCannotBeWritten) {
  // The format yields just the field m, so an event without m fails to encode, and 2000 characters
  // exceed the 1024 bytes of a whole file.
  auto g = Load("rotate_every_kb: 1\ncodec.format.string: '%{[m]}'");
  ASSERT_TRUE(g.ok()) << g.status().message();
  auto* c = dynamic_cast<Client*>(g->clients[0].get());
  std::vector<publisher::Event> events;
  events.push_back(MakeEvent({{"m", "a"}}));
  events.push_back(MakeEvent({{"other", "b"}}));
  events.push_back(MakeEvent({{"m", std::string(2000, 'c')}}));
  events.push_back(MakeEvent({{"m", "d"}}));
  Publish(*c, std::move(events));
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(Read("kestrup"), "a\nd\n");
  // One event is lost in encoding and one in writing; only the latter is a write error.
  EXPECT_EQ(observer_->dropped, 2);
  EXPECT_EQ(observer_->acked, 2);
  EXPECT_EQ(observer_->write_errors, 1);
  // Two lines of one character and a newline each.
  EXPECT_EQ(observer_->write_bytes, 4);
}

// A full disk drops the events of the write it hits, counted, and the batch is still
// acknowledged; the next batch is written once the disk has room again.
TEST_F(FileOutputTest, DiskFaultsDropTheEventsTheyHit) {
  // Declared before the client, which keeps using it, so that it is destroyed after the client.
  platform::testing::FaultFileSystem fs;
  auto settings = [&] {
    Settings s;
    s.path = dir_;
    s.codec = cfg::ConfigNamespace();
    return s;
  }();
  auto fmt = cfg::NewConfigFrom("codec.format.string: '%{[m]}'");
  ASSERT_TRUE(fmt.ok());
  // Unpacking adds the codec to the settings and leaves the path set above in place.
  ASSERT_TRUE(fmt->Unpack(&settings).ok());
  auto c = Client::Create(settings, TestInfo(), observer_, &fs);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto batch = [](std::vector<std::string> messages) {
    std::vector<publisher::Event> events;
    for (const std::string& m : messages) events.push_back(MakeEvent({{"m", m}}));
    return events;
  };
  // One failure is enough to lose the whole batch, because its three lines go out in a single
  // write; the errors are still counted per event.
  fs.Inject(
      {.op = platform::testing::FaultOp::kWrite, .path_contains = "", .times = 1, .err = ENOSPC});
  Publish(**c, batch({"a", "b", "c"}));
  EXPECT_EQ(observer_->dropped, 3);
  EXPECT_EQ(observer_->write_errors, 3);
  EXPECT_EQ(observer_->acked, 0);
  Publish(**c, batch({"d", "e"}));
  ASSERT_TRUE((*c)->Close().ok());
  // Nothing of the failed batch may appear, not even a partial line in front of "d".
  EXPECT_EQ(Read("kestrup"), "d\ne\n");
  EXPECT_EQ(observer_->acked, 2);
  EXPECT_EQ(observer_->write_bytes, 4);
}

TEST_F(FileOutputTest, Registers) {
  Registry r;
  ASSERT_TRUE(RegisterOutput(r).ok());
  EXPECT_NE(r.Find("file"), nullptr);
  // The name is already taken in this registry by the first call.
  EXPECT_FALSE(RegisterOutput(r).ok());
}

}  // namespace
}  // namespace torva::outputs::fileout
