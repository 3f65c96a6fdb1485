/*
 * Exercises the page file through its public Writer, Reader and Acknowledge calls, on a real file
 * in a temporary directory. A test appends records that carry their sequence number, flushes, and
 * compares what the reader returns with an expected run of numbers, so a lost, repeated, reordered
 * or damaged record fails the same check. Reads continue where the last one stopped and return
 * only newer records, until destroying the object and opening the path again takes the reader back
 * to the oldest record kept.
 */
#include "libtorva/publisher/queue/spool/pagefile/pagefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "libtorva/publisher/queue/spool/pagefile/testing_util.h"
#include "platform/testing/temp_dir.h"

namespace torva::publisher::queue::spool::pagefile {
namespace {

using testing::Append;
using testing::ReadAll;
using testing::RecordFor;
using testing::SeqOf;

// The callbacks capture the fixture and append to its vectors, so counts from several openings of
// the file within one test add up in the same place.
class PageFileTest : public ::testing::Test {
 protected:
  platform::Result<std::unique_ptr<PageFile>> OpenFile(Options o = {}) {
    return PageFile::Open(
        platform::FileSystem::Default(), path_, o, [this](uint64_t n) { flushed_.push_back(n); },
        [this](uint64_t n, uint64_t pages) {
          acked_.push_back({n, pages});
        });
  }
  // A failed open is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. Callers must check for null before going on.
  std::unique_ptr<PageFile> MustOpen(Options o = {}) {
    auto f = OpenFile(o);
    EXPECT_TRUE(f.ok()) << f.status().message();
    return f.ok() ? std::move(*f) : nullptr;
  }
  // The sequence numbers of every available record, checking each record's content.
  std::vector<uint64_t> Seqs(PageFile& f) {
    std::vector<uint64_t> out;
    auto all = ReadAll(f);
    EXPECT_TRUE(all.ok()) << all.status().message();
    if (!all.ok()) return out;
    for (const std::string& r : *all) {
      auto seq = SeqOf(r);
      EXPECT_TRUE(seq.has_value()) << "damaged record of " << r.size() << " bytes";
      // A record that cannot be decoded still takes a place in the list, as the largest uint64_t,
      // so the records after it keep their positions and the comparison fails where the damage is.
      out.push_back(seq.value_or(~uint64_t{0}));
    }
    return out;
  }
  // Half-open: Range(1, 3) is {1, 2}, and equal bounds give an empty list.
  static std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i < to; ++i) v.push_back(i);
    return v;
  }
  uint64_t FileSize() {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // Must stay ahead of path_, which is built from it: members are initialised in the order they
  // are declared.
  platform::testing::TempDir dir_{"pagefile"};
  std::string path_ = dir_ / "spool.dat";
  std::vector<uint64_t> flushed_;
  std::vector<std::pair<uint64_t, uint64_t>> acked_;
};

TEST_F(PageFileTest, RecordsComeBackInOrderAcrossPagesFlushesAndReopens) {
  // 1000 is neither a power of two nor a multiple of 512, so page offsets that assume either would
  // show up here.
  for (uint32_t page_size : {512u, 1000u, 4096u}) {
    SCOPED_TRACE("page size " + std::to_string(page_size));
    (void)std::remove(path_.c_str());
    Options o;
    o.page_size = page_size;
    o.max_size = 4 << 20;
    auto f = MustOpen(o);
    ASSERT_NE(f, nullptr);
    for (uint64_t i = 0; i < 300; ++i) {
      ASSERT_TRUE(Append(*f, RecordFor(i))) << i;
      // Flushes after records 36, 73 and so on up to 295, which leaves the last four for the flush
      // after the loop.
      if (i % 37 == 36) {
        ASSERT_TRUE(f->writer().Flush().ok());
      }
    }
    ASSERT_TRUE(f->writer().Flush().ok());
    EXPECT_EQ(Seqs(*f), Range(0, 300));

    // The old object has to go first: in a plain assignment the new file would be opened while the
    // old one still had the same path open.
    f.reset();
    f = MustOpen(o);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->stats().page_size, page_size);
    EXPECT_EQ(Seqs(*f), Range(0, 300));
    // Allowed because the Seqs call above read all 300 records since this reopen; reads made
    // before it would not count.
    ASSERT_TRUE(f->Acknowledge(100).ok());

    f.reset();
    f = MustOpen(o);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Seqs(*f), Range(100, 300));
    EXPECT_EQ(f->stats().head_seq, 100u);
    EXPECT_EQ(f->stats().tail_seq, 300u);
  }
}

TEST_F(PageFileTest, OnlyFlushedRecordsAreSeenAndReadingLeavesThemInPlace) {
  auto f = MustOpen();
  ASSERT_NE(f, nullptr);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(Append(*f, RecordFor(i)));
  EXPECT_EQ(Seqs(*f), std::vector<uint64_t>{});
  ASSERT_TRUE(f->writer().Flush().ok());
  // The callback runs inside Flush on this thread, so the count is already there when Flush
  // returns.
  EXPECT_EQ(flushed_, std::vector<uint64_t>{3});

  ASSERT_TRUE(f->reader().Begin().ok());
  EXPECT_EQ(f->reader().Available(), 3u);
  std::string r;
  ASSERT_TRUE(f->reader().Read(&r).ok());
  EXPECT_EQ(SeqOf(r), 0u);
  EXPECT_EQ(f->reader().Available(), 2u);
  f->reader().End();
  // A new transaction goes on where the last one stopped; the file still holds all three.
  EXPECT_EQ(Seqs(*f), Range(1, 3));
  // All three records have been read by now, so there is no next one, although the file still
  // counts them until they are acknowledged.
  auto size = f->reader().NextSize();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, -1);
  EXPECT_EQ(f->stats().records, 3u);

  ASSERT_TRUE(Append(*f, RecordFor(3)));
  f.reset();  // record 3 was never flushed
  f = MustOpen();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Seqs(*f), Range(0, 3));
}

TEST_F(PageFileTest, AcknowledgementRemovesTheOldestReadRecordsAndFreesTheirPages) {
  Options o;
  // Pages smaller than many of the records make records span pages, so each acknowledgement has
  // pages to give back.
  o.page_size = 512;
  auto f = MustOpen(o);
  ASSERT_NE(f, nullptr);
  // Already leaves out the page kept for the next flush, so the difference taken below counts only
  // pages that hold records.
  const uint64_t free_at_start = f->stats().free_pages;
  for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(Append(*f, RecordFor(i)));
  ASSERT_TRUE(f->writer().Flush().ok());
  const uint64_t used = free_at_start - f->stats().free_pages;
  EXPECT_GT(used, 40u);  // records up to 3 KiB on 512-byte pages

  auto first = ReadAll(*f, 10);
  ASSERT_TRUE(first.ok());
  // Refused as a whole: nothing is removed, and the same ten records can still be acknowledged as
  // 4 and then 6.
  EXPECT_EQ(f->Acknowledge(11).message(), "acknowledging 11 records of which only 10 were read");
  ASSERT_TRUE(f->Acknowledge(4).ok());
  ASSERT_TRUE(f->Acknowledge(6).ok());
  ASSERT_TRUE(ReadAll(*f).ok());
  ASSERT_TRUE(f->Acknowledge(30).ok());
  // Three entries for four calls, since the refused one must not reach the callback.
  ASSERT_EQ(acked_.size(), 3u);
  EXPECT_EQ(acked_[0].first, 4u);
  EXPECT_EQ(acked_[1].first, 6u);
  EXPECT_EQ(acked_[2].first, 30u);
  // Every page the records held is free again; the one kept for the next flush stays taken.
  EXPECT_EQ(acked_[0].second + acked_[1].second + acked_[2].second, used);
  EXPECT_EQ(f->stats().free_pages, free_at_start);
  EXPECT_EQ(f->stats().records, 0u);
}

TEST_F(PageFileTest, FullFileRefusesBytesUntilAcknowledgementsFreePages) {
  Options o;
  o.max_size = 1 << 20;
  auto f = MustOpen(o);
  ASSERT_NE(f, nullptr);
  uint64_t seq = 0;
  // What the file did not take of the refused record. The accepted part stays in the open record,
  // so only this remainder may be written later.
  std::string rest;
  for (;; ++seq) {
    const std::string r = RecordFor(seq);
    Writer::WriteResult w = f->writer().Write(r);
    if (!w.status.ok()) {
      ASSERT_TRUE(IsFull(w.status)) << w.status.message();
      ASSERT_LT(w.accepted, r.size());
      rest = r.substr(w.accepted);
      break;
    }
    ASSERT_TRUE(f->writer().Complete().ok());
    if (seq % 20 == 19) {
      ASSERT_TRUE(f->writer().Flush().ok());
    }
  }
  ASSERT_GT(seq, 200u);  // about a megabyte of records of 8 to 3008 bytes
  // Nothing was freed since the refusal, so no byte may be taken here: rest is written again
  // below, and bytes accepted twice would damage the record.
  EXPECT_TRUE(IsFull(f->writer().Write(rest).status));
  // Completed records still flush; the open one waits in the buffer.
  ASSERT_TRUE(f->writer().Flush().ok());
  ASSERT_TRUE(ReadAll(*f, 50).ok());
  ASSERT_TRUE(f->Acknowledge(50).ok());
  Writer::WriteResult w = f->writer().Write(rest);
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  ASSERT_TRUE(f->writer().Complete().ok());
  ASSERT_TRUE(f->writer().Flush().ok());
  // seq is the record that was refused at first and completed after the acknowledgement, hence the
  // end at seq + 1.
  EXPECT_EQ(Seqs(*f), Range(50, seq + 1));
}

TEST_F(PageFileTest, RecordsUpToTheLargestSizeFitAnEmptyFile) {
  Options o;
  o.max_size = 1 << 20;
  auto f = MustOpen(o);
  ASSERT_NE(f, nullptr);
  const uint64_t max = f->writer().MaxRecordSize();
  EXPECT_GT(max, 1000000u);
  std::string big(max, 'x');
  ASSERT_TRUE(Append(*f, big));
  ASSERT_TRUE(f->writer().Flush().ok());
  auto all = ReadAll(*f);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], big);
  // Empties the file, so that the refusal below is due to the one extra byte and not to space
  // still in use.
  ASSERT_TRUE(f->Acknowledge(1).ok());
  EXPECT_TRUE(IsFull(f->writer().Write(big + "x").status));
}

TEST_F(PageFileTest, AFullBufferFlushesFromWithinWrite) {
  Options o;
  o.write_buffer_size = 16 << 10;
  auto f = MustOpen(o);
  ASSERT_NE(f, nullptr);
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(Append(*f, RecordFor(i)));
  ASSERT_GE(flushed_.size(), 5u);
  // Records completed after the last automatic flush are still only in the buffer, so the
  // callback's counts tell how far the reader can see.
  uint64_t flushed = 0;
  for (uint64_t n : flushed_) flushed += n;
  EXPECT_EQ(Seqs(*f), Range(0, flushed));
  ASSERT_TRUE(f->writer().Flush().ok());
  EXPECT_EQ(Seqs(*f), Range(flushed, 100));
}

TEST_F(PageFileTest, ARecordOpenDuringAFlushIsKeptWhole) {
  auto f = MustOpen();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(Append(*f, RecordFor(0)));
  const std::string r1 = RecordFor(1);
  ASSERT_GT(r1.size(), 100u);
  // Leaves record 1 open with 100 bytes in the buffer when the flush comes.
  ASSERT_EQ(f->writer().Write(std::string_view(r1).substr(0, 100)).accepted, 100u);
  ASSERT_TRUE(f->writer().Flush().ok());
  EXPECT_EQ(Seqs(*f), Range(0, 1));
  ASSERT_EQ(f->writer().Write(std::string_view(r1).substr(100)).accepted, r1.size() - 100);
  ASSERT_TRUE(f->writer().Complete().ok());
  ASSERT_TRUE(f->writer().Flush().ok());
  EXPECT_EQ(Seqs(*f), Range(1, 2));
  // The first flush counts only record 0; record 1 is counted once, by the flush after its
  // Complete.
  EXPECT_EQ(flushed_, (std::vector<uint64_t>{1, 1}));
}

TEST_F(PageFileTest, AFileNotPreallocatedGrowsOnlyAsFarAsThePagesInUse) {
  Options o;
  o.prealloc = false;
  o.max_size = 64 << 20;
  auto f = MustOpen(o);
  ASSERT_NE(f, nullptr);
  uint64_t next_read = 0;
  for (uint64_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(Append(*f, RecordFor(i)));
    if (i % 25 == 24) {
      ASSERT_TRUE(f->writer().Flush().ok());
      std::vector<uint64_t> got = Seqs(*f);
      ASSERT_EQ(got, Range(next_read, i + 1));
      next_read = i + 1;
      // Emptying the file after every flush is what lets the next one reuse the low pages instead
      // of extending the file.
      ASSERT_TRUE(f->Acknowledge(got.size()).ok());
    }
  }
  // About 4.5 MB went through; at most two flushes of 25 records were ever in the file.
  EXPECT_LT(FileSize(), 512u << 10);
  f.reset();

  // Preallocation also applies to an existing file, which is extended to the maximum size on
  // opening.
  o.prealloc = true;
  f = MustOpen(o);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FileSize(), uint64_t{64} << 20);
}

TEST_F(PageFileTest, AnExistingFileKeepsThePageSizeItWasMadeWith) {
  Options o;
  o.page_size = 1024;
  auto f = MustOpen(o);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(Append(*f, RecordFor(7)));
  ASSERT_TRUE(f->writer().Flush().ok());
  f.reset();
  // Differs from the size the file was made with, and must be ignored on reopening.
  o.page_size = 8192;
  f = MustOpen(o);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->stats().page_size, 1024u);
  EXPECT_EQ(Seqs(*f), std::vector<uint64_t>{7});
}

TEST_F(PageFileTest, DamagedFilesAreRefusedAndUnfinishedOnesMadeAgain) {
  {
    // The temporary stream is destroyed at the end of this statement, so the bytes are written out
    // before the file is opened.
    std::ofstream(path_) << std::string(10000, 'z');
    auto f = OpenFile();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.status().message(), "spool file " + path_ + ": no valid meta page");
  }
  {
    // Made, but cut short before anything was committed: starts empty.
    (void)std::remove(path_.c_str());
    std::ofstream(path_) << "SKVSPO";
    auto f = MustOpen();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Seqs(*f), std::vector<uint64_t>{});
  }
  {
    (void)std::remove(path_.c_str());
    auto f = MustOpen();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(Append(*f, RecordFor(1)));
    ASSERT_TRUE(f->writer().Flush().ok());
    f.reset();
    // The first data page's header.
    std::fstream io(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are taken lowest first, so a new file's first flush starts at page 0, the page the
    // check on opening reaches first. Opening the stream for both reading and writing keeps the
    // other bytes.
    io.seekp(kDataStart + 3);
    io.put('!');
    io.close();
    auto bad = OpenFile();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(),
              "spool file " + path_ + ": page 0 does not hold logical page 0");
  }
  {
    Options o;
    // Fewer bytes than three pages of the default size, 12288.
    o.max_size = 10000;
    (void)std::remove(path_.c_str());
    auto f = OpenFile(o);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.status().message(), "spool file " + path_ +
                                        ": a maximum size of 10000 bytes leaves no room for "
                                        "pages of 4096 bytes");
  }
}

}  // namespace
}  // namespace torva::publisher::queue::spool::pagefile
