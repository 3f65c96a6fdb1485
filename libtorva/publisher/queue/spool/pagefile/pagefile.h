// PageFile: a persistent first-in-first-out queue of byte records in one file of fixed pages.
//
// Records are appended through the Writer into a write buffer and become durable together when the
// buffer is flushed: the flush is one transaction that survives a crash (kill or power cut) at any
// instant. After a crash the file holds exactly the records of the last completed flush minus those
// of the last completed acknowledgement, in order; a torn write never damages what an earlier
// transaction committed (see format.h: a flush writes only free pages, syncs them, then writes
// the meta slot the previous transaction did not use, and syncs again).
//
// The Reader hands out committed records oldest first without removing them; Acknowledge removes
// the oldest records that were read and frees the pages they no longer share with later records.
// Read positions are not persistent: after a reopen, reading starts again at the oldest record.
//
// Space: the file holds at most `max_size` bytes. One page is always kept for the next flush, and
// a flush uses whole pages (its last page is not filled by the next flush). Writing fails with
// the full error once the records waiting in the buffer would need more pages than are free.
// Pages are taken lowest first, so a file that is not preallocated grows only as far as the most
// pages ever in use at once.
//
// Threads: the Writer's calls come from one thread at a time, the Reader's from one thread at a
// time (another one may be the writer's); Acknowledge may be called from any thread. The flushed
// and acknowledged callbacks run on the thread that made the flush or the acknowledgement, after
// the transaction, with no lock of the page file held. Close must not overlap any other call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/publisher/queue/spool/pagefile/format.h"
#include "platform/fs.h"
#include "platform/status.h"

namespace torva::publisher::queue::spool::pagefile {

struct Options {
  uint64_t max_size = uint64_t{100} << 20;  // the file never grows beyond this many bytes
  uint32_t page_size = 4096;    // for a new file; an existing file keeps the size it was made with
  bool prealloc = true;         // reserve `max_size` bytes on disk when opening
  uint32_t permissions = 0600;  // of a new file
  size_t write_buffer_size = size_t{1} << 20;  // a write that would pass this flushes first
};

// Told how many records a flush made durable (0 when there was nothing to flush).
using FlushedFn = std::function<void(uint64_t records)>;
// Told how many records an acknowledgement removed and how many pages that freed.
using ACKedFn = std::function<void(uint64_t records, uint64_t pages)>;

// The error of a write that does not fit; IsFull tells it from I/O errors.
platform::Status FullError();
bool IsFull(const platform::Status& status);

struct Stats {
  uint64_t data_pages = 0;  // pages the maximum size allows
  uint64_t free_pages = 0;  // of those, not holding records nor kept for the next flush
  uint64_t records = 0;     // committed and not yet acknowledged
  uint64_t head_seq = 0;    // records acknowledged since the file was made
  uint64_t tail_seq = 0;    // records committed since the file was made
  uint32_t page_size = 0;
};

class PageFile;

// Appends records. A record is written in any number of Write calls and ended by Complete.
class Writer {
 public:
  struct WriteResult {
    size_t accepted = 0;      // bytes taken into the current record
    platform::Status status;  // FullError when not all were taken for want of room
  };
  // Adds bytes to the current record (starting one when none is open). When the buffer already
  // holds complete records and these bytes would take it past its size, the buffer is flushed
  // first (a failed flush is returned with nothing accepted). Accepts what fits in the free pages.
  WriteResult Write(std::string_view data);
  // Ends the current record (an empty one when nothing was written since the last Complete).
  platform::Status Complete();
  // Makes every completed record durable, then calls the flushed callback. The bytes of a record
  // not yet completed stay in the buffer. On failure nothing changes: the records stay buffered
  // and a later Flush writes them again.
  platform::Status Flush();
  // The largest record an empty file can take.
  uint64_t MaxRecordSize() const;

 private:
  friend class PageFile;
  explicit Writer(PageFile* f) : f_(f) {}
  PageFile* f_;
};

// Reads committed records in order without removing them. Begin starts a read transaction that
// sees the records committed by then; End publishes what was read for Acknowledge.
class Reader {
 public:
  platform::Status Begin();
  // Records committed before Begin and not read yet.
  uint64_t Available() const;
  // The size of the next record, or -1 when there is none.
  platform::Result<int64_t> NextSize();
  // Reads the next record into `out` (resized to fit) and moves past it.
  platform::Status Read(std::string* out);
  void End();

 private:
  friend class PageFile;
  explicit Reader(PageFile* f) : f_(f) {}
  PageFile* f_;
};

class PageFile {
 public:
  // Opens or creates the page file at `path`. A new (or empty) file is made with the options'
  // page size; an existing one must hold a valid meta slot ("spool file ...: ..." otherwise) and
  // its pages are checked from the oldest record to the newest.
  static platform::Result<std::unique_ptr<PageFile>> Open(platform::FileSystem& fs,
                                                          const std::string& path,
                                                          const Options& options,
                                                          FlushedFn on_flush, ACKedFn on_ack);
  ~PageFile();

  Writer& writer() { return writer_; }
  Reader& reader() { return reader_; }

  // Removes the `n` oldest records, all of which must have been read (and published by End),
  // then calls the acknowledged callback. On failure nothing is removed; it may be retried.
  platform::Status Acknowledge(uint64_t n);

  Stats stats() const;
  const std::string& path() const { return path_; }
  // Closes the file; later calls fail. Records not flushed are lost.
  platform::Status Close();

 private:
  friend class Writer;
  friend class Reader;

  PageFile(platform::FileSystem& fs, std::string path, const Options& options, FlushedFn on_flush,
           ACKedFn on_ack);
  platform::Status Init();
  platform::Status CreateMeta();
  platform::Status LoadChain();

  uint64_t DataOffset(uint64_t page) const { return kDataStart + page * page_size_; }
  uint32_t Capacity() const { return page_size_ - static_cast<uint32_t>(kPageHeaderSize); }
  platform::Status WriteMeta(const Meta& m);

  // --- Free pages (guarded by mu_).
  bool IsUsed(uint64_t page) const { return (used_[page / 64] >> (page % 64)) & 1; }
  void MarkUsed(uint64_t page);
  void MarkFree(uint64_t page);
  // Takes a free page out of use until ReleaseHeld: the pages of a flush whose meta write failed
  // (it may still reach the disk), freed once a later meta write has replaced it.
  void Hold(uint64_t page);
  void ReleaseHeld();
  bool HeldEmpty() const;
  platform::Status RewriteMeta();
  // The `n` lowest free pages below data_pages_, or fewer when there are not that many.
  std::vector<uint64_t> LowestFree(size_t n) const;

  // --- Writer (writer thread).
  Writer::WriteResult Write(std::string_view data);
  platform::Status Complete();
  platform::Status Flush();
  size_t PagesAfter(size_t more) const;
  size_t Fits(size_t allowed_pages) const;
  void BeginRecord();
  void AppendBytes(const char* p, size_t n);
  void NewPage();
  char* PageAt(size_t i) { return buf_.data() + i * page_size_; }
  uint64_t FreePagesNow() const;

  // --- Reader (reader thread).
  platform::Status BeginRead();
  platform::Result<int64_t> NextSize();
  platform::Status Read(std::string* out);
  void EndRead();
  // The page at `pos` with a checked header, read through the cache.
  platform::Result<const char*> LoadPage(const Position& pos, PageHeader* header);
  // Moves `pos` to the start of the page after the one `h` heads.
  static void Advance(const PageHeader& h, Position* pos);

  platform::FileSystem& fs_;
  const std::string path_;
  const Options options_;
  const FlushedFn on_flush_;
  const ACKedFn on_ack_;
  Writer writer_{this};
  Reader reader_{this};

  std::unique_ptr<platform::File> file_;   // writes and syncs, under io_mu_
  std::unique_ptr<platform::File> rfile_;  // the reader's
  uint32_t page_size_ = 0;
  uint64_t data_pages_ = 0;  // pages below the maximum size

  // Transactions: a flush or an acknowledgement writes and syncs under io_mu_, then takes mu_ to
  // publish the result. Lock order: io_mu_, then mu_.
  std::mutex io_mu_;
  mutable std::mutex mu_;
  Meta meta_;                       // the last committed transaction
  std::deque<uint64_t> chain_;      // physical pages from the head's page to the tail, in order
  std::vector<uint64_t> used_;      // bitmap over every page index in use or kept for a flush
  uint64_t free_pages_ = 0;         // free pages below data_pages_
  std::deque<Position> read_ends_;  // where each published read record ends, oldest first
  std::vector<uint64_t> held_;      // see Hold

  // Writer state: the buffer holds whole pages laid out as they will be written.
  std::vector<char> buf_;
  std::vector<uint32_t> page_used_;  // payload bytes of every buffered page but the last
  size_t pages_ = 0;                 // pages in the buffer
  uint32_t off_ = 0;                 // payload bytes in the last page
  bool in_record_ = false;
  size_t rec_page_ = 0;  // where the open record's length goes
  uint32_t rec_off_ = 0;
  uint64_t rec_len_ = 0;
  size_t done_pages_ = 0;  // the buffer's end after the last completed record
  uint32_t done_off_ = 0;
  uint64_t done_records_ = 0;

  // Reader state.
  Position pos_;
  uint64_t read_seq_ = 0;
  uint64_t snap_tail_seq_ = 0;
  uint64_t snap_tail_lp_ = 0;
  std::vector<Position> ends_;  // of this transaction, published by End
  std::vector<char> cache_;
  uint64_t cache_first_ = 0;  // physical index of the first cached page
  uint64_t cache_pages_ = 0;
  uint64_t cache_tail_lp_ = 0;  // pages below this logical number were committed when read
};

}  // namespace torva::publisher::queue::spool::pagefile
