/*
 * Keeps a queue of records in one file of fixed-size pages and commits each change by writing a
 * new meta slot. Written records gather in memory; a flush puts the finished ones on free pages,
 * syncs them, and only then writes the meta slot that makes them visible. Reading follows the page
 * chain from the head up to a snapshot of the committed tail, and acknowledging moves the head
 * past records read and frees the pages left behind. io_mu_ is held over the disk work of a flush
 * or acknowledgement; mu_ guards the state shared with the reader, such as the meta record, the
 * page bitmap and the chain.
 */
#include "libtorva/publisher/queue/spool/pagefile/pagefile.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace torva::publisher::queue::spool::pagefile {

namespace {

constexpr const char* kFullText = "spool file is full";
// Pages the reader fetches with one read when they lie one after the other.
constexpr uint64_t kReadAheadBytes = 256 * 1024;

platform::Status Corrupt(const std::string& path, std::string_view what) {
  return platform::Status::Error(fmt::format("spool file {}: {}", path, what));
}

}  // namespace

platform::Status FullError() { return platform::Status::Error(kFullText); }
// Goes by the message text, so a full error that is wrapped or extended on its way is no longer
// recognized.
bool IsFull(const platform::Status& status) {
  return !status.ok() && status.message() == kFullText;
}

// ---- Writer and Reader forward to the page file.

Writer::WriteResult Writer::Write(std::string_view data) { return f_->Write(data); }
platform::Status Writer::Complete() { return f_->Complete(); }
platform::Status Writer::Flush() { return f_->Flush(); }
uint64_t Writer::MaxRecordSize() const {
  // Every page but the one kept for the next flush, less the record's length.
  const uint64_t cap = f_->Capacity();
  // Counts as if no other record were in the file: 10 pages with 4072 payload bytes each give 9 *
  // 4072 - 4 = 36644.
  return f_->data_pages_ < 2 ? 0 : (f_->data_pages_ - 1) * cap - kRecordHeaderSize;
}

platform::Status Reader::Begin() { return f_->BeginRead(); }
uint64_t Reader::Available() const { return f_->snap_tail_seq_ - f_->read_seq_; }
platform::Result<int64_t> Reader::NextSize() { return f_->NextSize(); }
platform::Status Reader::Read(std::string* out) { return f_->Read(out); }
void Reader::End() { f_->EndRead(); }

// ---- Opening.

PageFile::PageFile(platform::FileSystem& fs, std::string path, const Options& options,
                   FlushedFn on_flush, ACKedFn on_ack)
    : fs_(fs),
      path_(std::move(path)),
      options_(options),
      on_flush_(std::move(on_flush)),
      on_ack_(std::move(on_ack)) {}

PageFile::~PageFile() {
  if (file_) (void)file_->Close();
  if (rfile_) (void)rfile_->Close();
}

platform::Result<std::unique_ptr<PageFile>> PageFile::Open(platform::FileSystem& fs,
                                                           const std::string& path,
                                                           const Options& options,
                                                           FlushedFn on_flush, ACKedFn on_ack) {
  std::unique_ptr<PageFile> f(
      new PageFile(fs, path, options, std::move(on_flush), std::move(on_ack)));
  SKARVEL_RETURN_IF_ERROR(f->Init());
  return f;
}

platform::Status PageFile::Init() {
  SKARVEL_ASSIGN_OR_RETURN(
      file_,
      fs_.Open(path_, {.read = true, .write = true, .create = true, .perm = options_.permissions}));
  SKARVEL_ASSIGN_OR_RETURN(uint64_t size, file_->Size());
  std::string slots(static_cast<size_t>(std::min<uint64_t>(size, kDataStart)), '\0');
  if (!slots.empty()) SKARVEL_RETURN_IF_ERROR(file_->ReadAt(0, slots.data(), slots.size()));
  slots.resize(kDataStart, '\0');
  const std::string_view slot0(slots.data(), kMetaSlotSize);
  const std::string_view slot1(slots.data() + kMetaSlotSize, kMetaSlotSize);
  std::optional<Meta> m0 = DecodeMeta(slot0), m1 = DecodeMeta(slot1);

  bool create = false;
  // The higher txid wins: with 6 in slot 0 and 5 in slot 1 the state is 6, and transaction 7 will
  // overwrite slot 1.
  if (m0 && m1) {
    meta_ = m0->txid > m1->txid ? *m0 : *m1;
  } else if (m0 || m1) {
    meta_ = m0 ? *m0 : *m1;
  } else if (AllZero(slot1) &&
             (AllZero(slot0.substr(0, kMetaSize)) || slot0.substr(0, 4) == "SKVS")) {
    // Never committed: new, or cut short while being made (slot 1 is written first by the first
    // flush or acknowledgement).
    create = true;
  } else {
    return Corrupt(path_, "no valid meta page");
  }
  // An existing file keeps the page size it was made with, whatever the options say, because page
  // indexes are scaled by it.
  page_size_ = create ? options_.page_size : meta_.page_size;
  if (page_size_ < kMinPageSize || page_size_ > kMaxPageSize) {
    return Corrupt(path_, fmt::format("page size {} out of range", page_size_));
  }
  data_pages_ = options_.max_size > kDataStart ? (options_.max_size - kDataStart) / page_size_ : 0;
  // A flush of even one page also needs a free page to keep for the flush after it.
  if (data_pages_ < 2) {
    return Corrupt(path_, fmt::format("a maximum size of {} bytes leaves no room for pages of {} "
                                      "bytes",
                                      options_.max_size, page_size_));
  }
  if (options_.prealloc) {
    SKARVEL_RETURN_IF_ERROR(file_->Allocate(kDataStart + data_pages_ * page_size_));
  }
  if (create) SKARVEL_RETURN_IF_ERROR(CreateMeta());
  SKARVEL_RETURN_IF_ERROR(LoadChain());
  SKARVEL_ASSIGN_OR_RETURN(rfile_,
                           fs_.Open(path_, {.read = true, .write = false, .create = false}));
  // Reading starts at the oldest record not acknowledged, so records read but not acknowledged
  // before a restart come again. The equal snapshot makes the queue look empty until BeginRead.
  pos_ = meta_.head;
  read_seq_ = meta_.head_seq;
  snap_tail_seq_ = read_seq_;
  return platform::Status::OK();
}

platform::Status PageFile::CreateMeta() {
  meta_ = Meta{};
  meta_.page_size = page_size_;
  // txid 0 goes to slot 0; slot 1 stays zero until the first transaction.
  SKARVEL_RETURN_IF_ERROR(WriteMeta(meta_));
  // The new name must last too; a failing directory flush only weakens that.
  (void)fs_.SyncDir(platform::DirName(path_));
  return platform::Status::OK();
}

// Walks the pages from the oldest record to the tail, checking every header, and marks them used.
platform::Status PageFile::LoadChain() {
  SKARVEL_ASSIGN_OR_RETURN(uint64_t size, file_->Size());
  const uint64_t file_pages = size > kDataStart ? (size - kDataStart) / page_size_ : 0;
  // A file made under a larger maximum may hold pages past data_pages_, so the limit follows the
  // file's size too. The one page more admits a tail page just beyond the end, kept for the next
  // flush but not yet written.
  const uint64_t limit = std::max(data_pages_, file_pages + 1);
  used_.assign((limit + 63) / 64, 0);
  free_pages_ = data_pages_;
  const Meta& m = meta_;
  if (m.head.lp > m.tail_lp || m.head_seq > m.tail_seq || m.head.page >= limit ||
      m.tail_page >= limit) {
    return Corrupt(path_, "meta page out of range");
  }
  // When every record is acknowledged, the head has moved to offset 0 of the page kept for the
  // next flush, which is the tail page.
  if (m.head.lp == m.tail_lp && (m.head.page != m.tail_page || m.head.off != 0)) {
    return Corrupt(path_, "empty queue with the head apart from the tail");
  }
  uint64_t page = m.head.page;
  char raw[kPageHeaderSize];
  for (uint64_t lp = m.head.lp; lp < m.tail_lp; ++lp) {
    // A page already marked means that the chain runs back into itself.
    if (page >= limit || IsUsed(page)) {
      return Corrupt(path_, fmt::format("page {} of logical page {} out of place", page, lp));
    }
    SKARVEL_RETURN_IF_ERROR(file_->ReadAt(DataOffset(page), raw, sizeof raw));
    std::optional<PageHeader> h = DecodePageHeader(raw);
    if (!h || h->lp != lp || h->used > Capacity() || (lp == m.head.lp && m.head.off >= h->used)) {
      return Corrupt(path_, fmt::format("page {} does not hold logical page {}", page, lp));
    }
    MarkUsed(page);
    chain_.push_back(page);
    page = h->next;
  }
  if (page != m.tail_page || IsUsed(page)) return Corrupt(path_, "pages do not end at the tail");
  // The tail page holds no records yet and is not in chain_, but it must be marked so that
  // LowestFree does not hand it out.
  MarkUsed(page);
  return platform::Status::OK();
}

// Writes and syncs the slot txid % 2: transaction 7 goes to byte 4096 and leaves 6 at byte 0
// intact. An error does not tell whether the slot reached the disk, so flushes and
// acknowledgements take over the new record in memory only after success.
platform::Status PageFile::WriteMeta(const Meta& m) {
  char slot[kMetaSize];
  EncodeMeta(m, slot);
  SKARVEL_RETURN_IF_ERROR(
      file_->WriteAt((m.txid % 2) * kMetaSlotSize, std::string_view(slot, sizeof slot)));
  return file_->DataSync();
}

// ---- Free pages.

void PageFile::MarkUsed(uint64_t page) {
  if (page / 64 >= used_.size()) used_.resize(page / 64 + 1, 0);
  if (IsUsed(page)) return;
  used_[page / 64] |= uint64_t{1} << (page % 64);
  // Pages past the current maximum are tracked but not counted, and once freed they are not handed
  // out again.
  if (page < data_pages_) --free_pages_;
}

void PageFile::MarkFree(uint64_t page) {
  if (!IsUsed(page)) return;
  used_[page / 64] &= ~(uint64_t{1} << (page % 64));
  if (page < data_pages_) ++free_pages_;
}

// Marks a page used without putting it in the chain. Pages in use already are skipped, since
// ReleaseHeld would otherwise free a page that holds committed records. Requires mu_.
void PageFile::Hold(uint64_t page) {
  if (IsUsed(page)) return;
  MarkUsed(page);
  held_.push_back(page);
}

void PageFile::ReleaseHeld() {
  for (uint64_t page : held_) MarkFree(page);
  held_.clear();
}

// Takes the lowest zero bits of the bitmap, clearing each in the inverted copy with bits &= bits -
// 1: with pages 0, 1 and 3 used, the result starts 2, 4. It marks nothing, and returns fewer than
// n when the pages run out. Requires mu_.
std::vector<uint64_t> PageFile::LowestFree(size_t n) const {
  std::vector<uint64_t> out;
  out.reserve(n);
  for (size_t w = 0; w < used_.size() && out.size() < n; ++w) {
    uint64_t bits = ~used_[w];
    while (bits != 0 && out.size() < n) {
      const uint64_t page = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      if (page >= data_pages_) return out;
      out.push_back(page);
      bits &= bits - 1;
    }
  }
  return out;
}

uint64_t PageFile::FreePagesNow() const {
  std::lock_guard lock(mu_);
  return free_pages_;
}

Stats PageFile::stats() const {
  std::lock_guard lock(mu_);
  return Stats{data_pages_,    free_pages_,    meta_.tail_seq - meta_.head_seq,
               meta_.head_seq, meta_.tail_seq, page_size_};
}

// ---- Writing.

void PageFile::NewPage() {
  if (pages_ > 0) page_used_[pages_ - 1] = off_;
  ++pages_;
  buf_.resize(pages_ * page_size_);
  page_used_.resize(pages_, 0);
  off_ = 0;
}

void PageFile::BeginRecord() {
  // A length must not straddle two pages: at offset 4070 of 4072 the last two bytes stay unused
  // and the record begins on a new page.
  if (pages_ == 0 || Capacity() - off_ < kRecordHeaderSize) NewPage();
  rec_page_ = pages_ - 1;
  rec_off_ = off_;
  // The length is not known yet; Complete fills it in.
  std::memset(PageAt(rec_page_) + kPageHeaderSize + rec_off_, 0, kRecordHeaderSize);
  off_ += kRecordHeaderSize;
  rec_len_ = 0;
  in_record_ = true;
}

void PageFile::AppendBytes(const char* p, size_t n) {
  while (n > 0) {
    if (off_ == Capacity()) NewPage();
    const size_t m = std::min<size_t>(n, Capacity() - off_);
    std::memcpy(PageAt(pages_ - 1) + kPageHeaderSize + off_, p, m);
    off_ += static_cast<uint32_t>(m);
    p += m;
    n -= m;
  }
}

// Works out how many pages the buffer would have after `more` further bytes, by the same rules as
// BeginRecord and AppendBytes, and must change with them. From an empty buffer with 4072 payload
// bytes a page, 5000 bytes give 2: 4068 fit after the length and 932 go on the second page.
size_t PageFile::PagesAfter(size_t more) const {
  size_t pages = pages_;
  uint32_t off = off_;
  const uint32_t cap = Capacity();
  if (!in_record_) {
    if (pages == 0 || cap - off < kRecordHeaderSize) {
      ++pages;
      off = 0;
    }
    off += kRecordHeaderSize;
  }
  if (more <= cap - off) return pages;
  more -= cap - off;
  return pages + (more + cap - 1) / cap;
}

// The reverse of PagesAfter: the bytes that still fit in `allowed` pages. From an empty buffer, 2
// pages of 4072 take 4068 + 4072 = 8140; the result is 0 when not even the record's length fits.
size_t PageFile::Fits(size_t allowed) const {
  size_t pages = pages_;
  uint32_t off = off_;
  const uint32_t cap = Capacity();
  if (!in_record_) {
    if (pages == 0 || cap - off < kRecordHeaderSize) {
      ++pages;
      off = 0;
    }
    off += kRecordHeaderSize;
  }
  if (pages > allowed) return 0;
  return (cap - off) + (allowed - pages) * cap;
}

Writer::WriteResult PageFile::Write(std::string_view data) {
  if (data.empty()) return {};
  // Only finished records can be flushed, so a single large record may grow the buffer past
  // write_buffer_size.
  if (done_records_ > 0 && pages_ * page_size_ + data.size() > options_.write_buffer_size) {
    platform::Status st = Flush();
    if (!st.ok()) return {0, st};
  }
  if (rec_len_ + data.size() > std::numeric_limits<uint32_t>::max()) {
    return {0, platform::Status::Invalid("spool record too large")};
  }
  size_t n = data.size();
  // A flush of k pages takes k free ones: k - 1 to follow the tail page already kept, and a new
  // one to keep. The buffer may therefore have as many pages as are free.
  const uint64_t allowed = FreePagesNow();
  if (PagesAfter(n) > allowed) n = std::min(n, Fits(allowed));
  if (n > 0) {
    if (!in_record_) BeginRecord();
    AppendBytes(data.data(), n);
    rec_len_ += n;
  }
  if (n < data.size()) return {n, FullError()};
  return {n, platform::Status::OK()};
}

platform::Status PageFile::Complete() {
  // No record is open when nothing was written since the last Complete; this call then makes a
  // record of length zero.
  if (!in_record_) {
    if (PagesAfter(0) > FreePagesNow()) return FullError();
    BeginRecord();
  }
  PutU32(PageAt(rec_page_) + kPageHeaderSize + rec_off_, static_cast<uint32_t>(rec_len_));
  in_record_ = false;
  // Flush commits up to this point and sets later bytes aside.
  done_pages_ = pages_;
  done_off_ = off_;
  ++done_records_;
  return platform::Status::OK();
}

platform::Status PageFile::Flush() {
  std::unique_lock io(io_mu_);
  const uint64_t records = done_records_;
  if (records == 0) {
    // Callbacks run with io_mu_ released, so one that flushes or acknowledges does not wait for a
    // lock its own thread holds.
    io.unlock();
    if (on_flush_) on_flush_(0);
    return platform::Status::OK();
  }

  // A record still open is set aside and written again after the flush: the next flush starts
  // on a fresh page.
  std::string open;
  const bool had_open = in_record_;
  if (had_open) {
    open.reserve(rec_len_);
    size_t page = rec_page_;
    uint32_t off = rec_off_ + kRecordHeaderSize;
    // The last page is filled up to off_, earlier ones up to their noted length. A record begun at
    // offset 4000 of a 4072-byte payload gives 68 bytes from offset 4004, then continues at offset
    // 0 of the next page.
    while (open.size() < rec_len_) {
      const uint32_t end = page + 1 == pages_ ? off_ : page_used_[page];
      open.append(PageAt(page) + kPageHeaderSize + off, end - off);
      ++page;
      off = 0;
    }
    in_record_ = false;
  }
  pages_ = done_pages_;
  off_ = done_off_;
  buf_.resize(pages_ * page_size_);
  page_used_.resize(pages_);
  // Bytes of the open record may still follow the last finished one here; they must not go to disk
  // with it.
  std::memset(PageAt(pages_ - 1) + kPageHeaderSize + off_, 0, Capacity() - off_);
  // Every return below has to call this first, or bytes that Write has already accepted would be
  // lost. After a failure the record goes back behind the finished ones, after a success to the
  // start of the empty buffer.
  auto reopen = [&] {
    if (!had_open) return;
    BeginRecord();
    AppendBytes(open.data(), open.size());
    rec_len_ = open.size();
  };

  // Pages held for an uncertain meta slot are needed back when the file is nearly full.
  if (!HeldEmpty()) {
    platform::Status st = RewriteMeta();
    if (!st.ok()) {
      reopen();
      return st;
    }
  }
  // The flush's pages: the one kept free by the last flush, then the lowest free ones, and one
  // more to keep for the next flush.
  const size_t k = pages_;
  std::vector<uint64_t> pages;
  uint64_t keep = 0;
  Meta m;
  {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> more = LowestFree(k);
    if (more.size() < k) {
      reopen();
      return FullError();
    }
    // With k = 3, tail page 7 and free pages 2, 3 and 9, the records go to 7, 2 and 3, and 9 is
    // kept.
    pages.push_back(meta_.tail_page);
    pages.insert(pages.end(), more.begin(), more.end() - 1);
    keep = more.back();
    m = meta_;
  }
  for (size_t j = 0; j < k; ++j) {
    PageHeader h;
    h.lp = m.tail_lp + j;
    // The last page already names the kept page, so the next flush can continue the chain without
    // writing to a committed page.
    h.next = j + 1 < k ? pages[j + 1] : keep;
    h.used = j + 1 < k ? page_used_[j] : off_;
    EncodePageHeader(h, PageAt(j));
  }
  platform::Status st;
  for (size_t j = 0; j < k && st.ok();) {
    size_t e = j + 1;
    while (e < k && pages[e] == pages[e - 1] + 1) ++e;
    st = file_->WriteAt(DataOffset(pages[j]), std::string_view(PageAt(j), (e - j) * page_size_));
    j = e;
  }
  // The pages must be on disk before the meta slot that names them, or a crash could leave a
  // committed state that points to missing data.
  if (st.ok()) st = file_->DataSync();
  // No meta slot names these pages yet, so they simply stay free; the buffer and the done counters
  // are kept for the retry.
  if (!st.ok()) {
    reopen();
    return st;
  }
  m.txid++;
  m.tail_lp += k;
  m.tail_page = keep;
  m.tail_seq += records;
  st = WriteMeta(m);
  if (!st.ok()) {
    // The meta slot may still reach the disk and name these pages: keep them until a later
    // transaction has overwritten that slot.
    std::lock_guard lock(mu_);
    for (size_t j = 1; j < k; ++j) Hold(pages[j]);
    // This page was free, so held_ is now not empty and the next flush first rewrites the meta
    // slot. That also protects pages[0], the old tail page, which the retry writes again and the
    // uncertain slot may name.
    Hold(keep);
    reopen();
    return st;
  }
  {
    std::lock_guard lock(mu_);
    for (size_t j = 1; j < k; ++j) MarkUsed(pages[j]);
    MarkUsed(keep);
    chain_.insert(chain_.end(), pages.begin(), pages.end());
    meta_ = m;
    ReleaseHeld();
  }
  pages_ = 0;
  off_ = 0;
  buf_.clear();
  page_used_.clear();
  done_pages_ = 0;
  done_off_ = 0;
  done_records_ = 0;
  reopen();
  io.unlock();
  if (on_flush_) on_flush_(records);
  return platform::Status::OK();
}

bool PageFile::HeldEmpty() const {
  std::lock_guard lock(mu_);
  return held_.empty();
}

// Writes the committed state again as the next transaction, over the slot a failed one may have
// left behind. Requires io_mu_.
platform::Status PageFile::RewriteMeta() {
  Meta m;
  {
    std::lock_guard lock(mu_);
    m = meta_;
  }
  // The failed transaction had this same number, so the write lands on its slot: after a failure
  // at 8, meta_ still says 7 and this is 8 again.
  m.txid++;
  SKARVEL_RETURN_IF_ERROR(WriteMeta(m));
  std::lock_guard lock(mu_);
  meta_ = m;
  ReleaseHeld();
  return platform::Status::OK();
}

// ---- Acknowledging.

platform::Status PageFile::Acknowledge(uint64_t n) {
  if (n == 0) return platform::Status::OK();
  std::unique_lock io(io_mu_);
  Meta m;
  uint64_t freed = 0;
  {
    std::lock_guard lock(mu_);
    // Only records whose reading was closed by EndRead can be acknowledged.
    if (n > read_ends_.size()) {
      return platform::Status::Error(
          fmt::format("acknowledging {} records of which only {} were read", n, read_ends_.size()));
    }
    m = meta_;
    // The end of the n-th record read is the new head. Moving from logical page 4 to 6 frees pages
    // 4 and 5; the page the head stands on stays, even if partly consumed.
    const Position head = read_ends_[n - 1];
    freed = head.lp - m.head.lp;
    m.head = head;
    m.head_seq += n;
    m.txid++;
  }
  // Nothing in memory has changed yet, so after an error the same call can be repeated.
  SKARVEL_RETURN_IF_ERROR(WriteMeta(m));
  {
    std::lock_guard lock(mu_);
    read_ends_.erase(read_ends_.begin(), read_ends_.begin() + static_cast<std::ptrdiff_t>(n));
    // Pages are freed only once the new head is on disk; before that, a crash could bring back the
    // old head with its pages overwritten.
    for (uint64_t i = 0; i < freed && !chain_.empty(); ++i) {
      MarkFree(chain_.front());
      chain_.pop_front();
    }
    meta_ = m;
    // A failed flush used the same txid as this transaction, so its slot has just been overwritten
    // and cannot name the held pages any more.
    ReleaseHeld();
  }
  io.unlock();
  if (on_ack_) on_ack_(n, freed);
  return platform::Status::OK();
}

// ---- Reading.

platform::Status PageFile::BeginRead() {
  std::lock_guard lock(mu_);
  snap_tail_seq_ = meta_.tail_seq;
  snap_tail_lp_ = meta_.tail_lp;
  return platform::Status::OK();
}

// Hands the ends of the records read so far to Acknowledge. They add up over several rounds of
// reading until they are acknowledged.
void PageFile::EndRead() {
  if (ends_.empty()) return;
  std::lock_guard lock(mu_);
  read_ends_.insert(read_ends_.end(), ends_.begin(), ends_.end());
  ends_.clear();
}

// Returns the page from the read-ahead cache, refilling it from pos.page onward when the page is
// absent or fails the checks. The pointer holds only until the next call, which may overwrite the
// cache.
platform::Result<const char*> PageFile::LoadPage(const Position& pos, PageHeader* header) {
  auto cached = [&]() -> const char* {
    if (pos.page < cache_first_ || pos.page >= cache_first_ + cache_pages_) return nullptr;
    const char* p = cache_.data() + (pos.page - cache_first_) * page_size_;
    std::optional<PageHeader> h = DecodePageHeader(p);
    // A page is trusted only if it was committed before it was read into the cache: later it may
    // have been half written while being read.
    if (!h || h->lp != pos.lp || pos.lp >= cache_tail_lp_ || h->used > Capacity()) return nullptr;
    *header = *h;
    return p;
  };
  if (const char* p = cached()) return p;
  {
    // The tail is taken before the file is read, so pages below it were complete when the read
    // began.
    std::lock_guard lock(mu_);
    cache_tail_lp_ = meta_.tail_lp;
  }
  const uint64_t want = std::max<uint64_t>(1, kReadAheadBytes / page_size_);
  cache_.resize(want * page_size_);
  size_t got = 0;
  while (got < cache_.size()) {
    SKARVEL_ASSIGN_OR_RETURN(
        size_t n,
        rfile_->ReadSomeAt(DataOffset(pos.page) + got, cache_.data() + got, cache_.size() - got));
    if (n == 0) break;
    got += n;
  }
  cache_first_ = pos.page;
  // A partial page at the end of the file is not counted.
  cache_pages_ = got / page_size_;
  if (const char* p = cached()) return p;
  return Corrupt(path_, fmt::format("page {} does not hold logical page {}", pos.page, pos.lp));
}

void PageFile::Advance(const PageHeader& h, Position* pos) {
  pos->lp += 1;
  pos->page = h.next;
  pos->off = 0;
}

platform::Result<int64_t> PageFile::NextSize() {
  // Zero is the size of an empty record, so the end of the snapshot needs a value of its own.
  if (snap_tail_seq_ == read_seq_) return int64_t{-1};
  PageHeader h;
  SKARVEL_ASSIGN_OR_RETURN(const char* p, LoadPage(pos_, &h));
  if (pos_.off + kRecordHeaderSize > h.used) {
    return Corrupt(path_, fmt::format("record cut at page {}", pos_.page));
  }
  return static_cast<int64_t>(GetU32(p + kPageHeaderSize + pos_.off));
}

platform::Status PageFile::Read(std::string* out) {
  if (snap_tail_seq_ == read_seq_) return platform::Status::Error("no record to read");
  PageHeader h;
  SKARVEL_ASSIGN_OR_RETURN(const char* p, LoadPage(pos_, &h));
  if (pos_.off + kRecordHeaderSize > h.used) {
    return Corrupt(path_, fmt::format("record cut at page {}", pos_.page));
  }
  const uint32_t len = GetU32(p + kPageHeaderSize + pos_.off);
  // Works on a copy, so an error midway leaves pos_ at the start of this record.
  Position at = pos_;
  at.off += kRecordHeaderSize;
  out->resize(len);
  size_t got = 0;
  while (got < len) {
    if (at.off == h.used) {
      Advance(h, &at);
      SKARVEL_ASSIGN_OR_RETURN(p, LoadPage(at, &h));
    }
    const size_t m = std::min<size_t>(len - got, h.used - at.off);
    // A page without payload cannot continue a record; the loop would otherwise run on along the
    // chain.
    if (m == 0) return Corrupt(path_, fmt::format("record cut at page {}", at.page));
    std::memcpy(out->data() + got, p + kPageHeaderSize + at.off, m);
    got += m;
    at.off += static_cast<uint32_t>(m);
  }
  // Positions at the end of a page's payload are kept as the start of the next page.
  if (at.off == h.used) Advance(h, &at);
  // A record that ends exactly with its page thus puts the head on the next page, and
  // acknowledging it frees the finished one.
  pos_ = at;
  ++read_seq_;
  ends_.push_back(pos_);
  return platform::Status::OK();
}

// Does not flush: records still in the buffer are not written. The first error is returned, and
// the second handle is closed even if the first one fails.
platform::Status PageFile::Close() {
  platform::Status result;
  if (file_) {
    result = file_->Close();
    file_.reset();
  }
  if (rfile_) {
    platform::Status st = rfile_->Close();
    if (result.ok()) result = st;
    rfile_.reset();
  }
  return result;
}

}  // namespace torva::publisher::queue::spool::pagefile
