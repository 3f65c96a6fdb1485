// Disk faults during a flush or an acknowledgement: the call fails, nothing committed is lost, the
// file opens again, and once the fault is gone the same records commit exactly once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtorva/publisher/queue/spool/pagefile/pagefile.h"
#include "libtorva/publisher/queue/spool/pagefile/testing_util.h"
#include "platform/testing/fault_fs.h"
#include "platform/testing/temp_dir.h"

namespace torva::publisher::queue::spool::pagefile {
namespace {

using platform::testing::Fault;
using platform::testing::FaultFileSystem;
using platform::testing::FaultOp;
using testing::Append;
using testing::ReadAll;
using testing::RecordFor;
using testing::SeqOf;

std::vector<uint64_t> Seqs(PageFile& f) {
  std::vector<uint64_t> out;
  auto all = ReadAll(f);
  EXPECT_TRUE(all.ok()) << all.status().message();
  if (all.ok()) {
    for (const std::string& r : *all) out.push_back(SeqOf(r).value_or(~uint64_t{0}));
  }
  return out;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// What another process opening the file now would find.
std::vector<uint64_t> SeenFromOutside(const std::string& path) {
  auto f = PageFile::Open(platform::FileSystem::Default(), path, Options{}, nullptr, nullptr);
  EXPECT_TRUE(f.ok()) << f.status().message();
  return f.ok() ? Seqs(**f) : std::vector<uint64_t>{};
}

TEST(PageFileFaultTest, AFailedFlushLosesNothingAndCommitsOnceWhenRetried) {
  // A flush of records into fresh pages makes four calls: one write of the pages, a sync, the
  // write of the meta slot, a sync.
  struct Case {
    const char* name;
    Fault fault;
    bool fails;
    bool meta_may_land;  // the new meta slot may already be visible after the failure
  } cases[] = {
      {"no space for the pages",
       {.op = FaultOp::kWrite, .path_contains = "spool", .times = 1, .err = ENOSPC},
       true,
       false},
      {"I/O error writing the pages",
       {.op = FaultOp::kWrite, .path_contains = "spool", .times = 1, .err = EIO},
       true,
       false},
      {"I/O error syncing the pages",
       {.op = FaultOp::kSync, .path_contains = "spool", .times = 1, .err = EIO},
       true,
       false},
      {"no space for the meta slot",
       {.op = FaultOp::kWrite, .path_contains = "spool", .skip = 1, .times = 1, .err = ENOSPC},
       true,
       false},
      {"I/O error syncing the meta slot",
       {.op = FaultOp::kSync, .path_contains = "spool", .skip = 1, .times = 1, .err = EIO},
       true,
       true},
      {"short writes",
       {.op = FaultOp::kWrite, .path_contains = "spool", .times = 5, .short_write = true},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("pagefile_fault");
    const std::string path = dir / "spool.dat";
    FaultFileSystem fs;
    uint64_t flushed = 0;
    auto opened = PageFile::Open(
        fs, path, Options{}, [&](uint64_t n) { flushed += n; }, nullptr);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    PageFile& f = **opened;
    for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(Append(f, RecordFor(i)));
    ASSERT_TRUE(f.writer().Flush().ok());
    for (uint64_t i = 10; i < 20; ++i) ASSERT_TRUE(Append(f, RecordFor(i)));

    fs.Inject(c.fault);
    platform::Status st = f.writer().Flush();
    EXPECT_EQ(st.ok(), !c.fails) << st.message();
    EXPECT_GT(fs.injected(), 0);
    fs.Clear();
    if (c.fails) {
      EXPECT_EQ(flushed, 10u);
      std::vector<uint64_t> outside = SeenFromOutside(path);
      if (!(c.meta_may_land && outside == Range(0, 20))) {
        EXPECT_EQ(outside, Range(0, 10));
      }
      EXPECT_EQ(Seqs(f), Range(0, 10));
      ASSERT_TRUE(f.writer().Flush().ok());
    }
    EXPECT_EQ(flushed, 20u);
    EXPECT_EQ(Seqs(f), Range(c.fails ? 10 : 0, 20));
    EXPECT_EQ(SeenFromOutside(path), Range(0, 20));
  }
}

TEST(PageFileFaultTest, AFailedAcknowledgementRemovesNothingUntilRetried) {
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync}) {
    platform::testing::TempDir dir("pagefile_fault");
    const std::string path = dir / "spool.dat";
    FaultFileSystem fs;
    auto opened = PageFile::Open(fs, path, Options{}, nullptr, nullptr);
    ASSERT_TRUE(opened.ok());
    PageFile& f = **opened;
    for (uint64_t i = 0; i < 30; ++i) ASSERT_TRUE(Append(f, RecordFor(i)));
    ASSERT_TRUE(f.writer().Flush().ok());
    ASSERT_TRUE(ReadAll(f, 12).ok());
    fs.Inject({.op = op, .path_contains = "spool", .times = 1, .err = EIO});
    EXPECT_FALSE(f.Acknowledge(12).ok());
    EXPECT_EQ(f.stats().records, 30u);
    ASSERT_TRUE(f.Acknowledge(12).ok());
    EXPECT_EQ(f.stats().records, 18u);
    EXPECT_EQ(SeenFromOutside(path), Range(12, 30));
  }
}

// The meta slot of a failed flush may reach the disk later; until a later transaction has
// replaced it, the pages it names must not be written with other records.
TEST(PageFileFaultTest, PagesOfAnUncertainFlushAreNotReusedBeforeTheNextTransaction) {
  platform::testing::TempDir dir("pagefile_fault");
  const std::string path = dir / "spool.dat";
  FaultFileSystem fs;
  Options o;
  o.page_size = 512;
  auto opened = PageFile::Open(fs, path, o, nullptr, nullptr);
  ASSERT_TRUE(opened.ok());
  PageFile& f = **opened;
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(Append(f, RecordFor(i)));
  ASSERT_TRUE(f.writer().Flush().ok());
  ASSERT_TRUE(ReadAll(f).ok());
  const uint64_t free_before = f.stats().free_pages;
  for (uint64_t i = 10; i < 20; ++i) ASSERT_TRUE(Append(f, RecordFor(i)));
  fs.Inject({.op = FaultOp::kSync, .path_contains = "spool", .skip = 1, .times = 1, .err = EIO});
  ASSERT_FALSE(f.writer().Flush().ok());
  EXPECT_LT(f.stats().free_pages, free_before);  // held
  ASSERT_TRUE(f.Acknowledge(10).ok());           // rewrites the uncertain slot
  ASSERT_TRUE(f.writer().Flush().ok());
  EXPECT_EQ(SeenFromOutside(path), Range(10, 20));
  EXPECT_EQ(Seqs(f), Range(10, 20));
}

// With the file nearly full, the retried flush needs the held pages back: it first replaces the
// uncertain meta slot with the committed state.
TEST(PageFileFaultTest, ARetriedFlushTakesBackThePagesItHeld) {
  platform::testing::TempDir dir("pagefile_fault");
  const std::string path = dir / "spool.dat";
  FaultFileSystem fs;
  Options o;
  o.max_size = 1 << 20;
  auto opened = PageFile::Open(fs, path, o, nullptr, nullptr);
  ASSERT_TRUE(opened.ok());
  PageFile& f = **opened;
  const std::string big(100 * 4096, 'b');
  ASSERT_TRUE(Append(f, RecordFor(0)));
  ASSERT_TRUE(Append(f, big));
  ASSERT_TRUE(f.writer().Flush().ok());
  ASSERT_TRUE(Append(f, big));
  fs.Inject({.op = FaultOp::kSync, .path_contains = "spool", .skip = 1, .times = 1, .err = EIO});
  ASSERT_FALSE(f.writer().Flush().ok());
  ASSERT_TRUE(f.writer().Flush().ok());
  auto all = ReadAll(f);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2], big);
  auto outside = PageFile::Open(platform::FileSystem::Default(), path, o, nullptr, nullptr);
  ASSERT_TRUE(outside.ok()) << outside.status().message();
  EXPECT_EQ((*outside)->stats().records, 3u);
}

}  // namespace
}  // namespace torva::publisher::queue::spool::pagefile
