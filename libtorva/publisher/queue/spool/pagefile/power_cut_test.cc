// Power cuts, simulated: the page file runs on an in-memory disk that remembers which writes were
// synced. At a random call the power goes: every write not yet synced is then lost, kept, or kept
// only in part (whole 512-byte sectors), each on its own, as a disk that reorders its writes may
// leave them. The page file opened on what is left must hold every record it reported committed,
// none it reported removed, all in order and intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libtorva/publisher/queue/spool/pagefile/pagefile.h"
#include "libtorva/publisher/queue/spool/pagefile/testing_util.h"
#include "platform/testing/temp_dir.h"

namespace torva::publisher::queue::spool::pagefile {
namespace {

using testing::ReadAll;
using testing::RecordFor;
using testing::SeqOf;

constexpr size_t kSector = 512;

// One file's bytes as readers see them, the bytes that are surely on the disk, and the writes in
// between.
struct Inode {
  std::string current;
  std::string durable;
  struct Pending {
    uint64_t offset;
    std::string data;
  };
  std::vector<Pending> pending;
};

class PowerCutDisk;

class DiskFile final : public platform::File {
 public:
  DiskFile(PowerCutDisk* disk, std::string path, std::shared_ptr<Inode> inode)
      : File(std::move(path)), disk_(disk), inode_(std::move(inode)) {}
  platform::Result<size_t> WriteSome(std::string_view) override {
    return platform::Status::Unsupported("positional writes only");
  }
  platform::Result<size_t> WriteSomeAt(uint64_t offset, std::string_view data) override;
  platform::Result<size_t> ReadSome(char*, size_t) override {
    return platform::Status::Unsupported("positional reads only");
  }
  platform::Result<size_t> ReadSomeAt(uint64_t offset, char* buf, size_t n) override;
  platform::Status Sync() override;
  platform::Status DataSync() override { return Sync(); }
  platform::Status Truncate(uint64_t size) override;
  platform::Status Allocate(uint64_t size) override;
  platform::Result<uint64_t> Size() override;
  platform::Status Close() override { return platform::Status::OK(); }

 private:
  PowerCutDisk* disk_;
  std::shared_ptr<Inode> inode_;
};

// The in-memory disk. After `calls_left` writes and syncs the power goes: the call fails, as does
// every later one, and Image() is what the disk holds.
class PowerCutDisk final : public platform::FileSystem {
 public:
  PowerCutDisk(std::map<std::string, std::string> image, std::mt19937* rng, int calls_left)
      : rng_(rng), calls_left_(calls_left) {
    for (auto& [path, bytes] : image) {
      auto inode = std::make_shared<Inode>();
      inode->current = bytes;
      inode->durable = std::move(bytes);
      files_[path] = std::move(inode);
    }
  }

  platform::Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                                         const platform::OpenOptions& o) override {
    if (down_) return Down();
    auto it = files_.find(path);
    if (it == files_.end()) {
      if (!o.create) return platform::Status::NotFound("open " + path + ": no such file");
      it = files_.emplace(path, std::make_shared<Inode>()).first;
    }
    return std::unique_ptr<platform::File>(std::make_unique<DiskFile>(this, path, it->second));
  }
  platform::Status Rename(const std::string&, const std::string&) override { return Unused(); }
  platform::Status Link(const std::string&, const std::string&) override { return Unused(); }
  platform::Status Remove(const std::string&) override { return Unused(); }
  platform::Status SyncDir(const std::string&) override { return platform::Status::OK(); }

  // Counts a write or sync; false once the power is gone (this call included).
  bool Tick() {
    if (down_) return false;
    if (--calls_left_ < 0) {
      Cut();
      return false;
    }
    return true;
  }
  bool down() const { return down_; }
  static platform::Status Down() { return platform::Status::FromErrno("power cut", EIO); }
  const std::map<std::string, std::string>& Image() const { return image_; }
  // What a clean shutdown would leave: every write.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, inode] : files_) out[path] = inode->current;
    return out;
  }

 private:
  static platform::Status Unused() { return platform::Status::Unsupported("not used"); }

  // What the disk keeps: the synced bytes, and of every later write nothing, all, or some of its
  // sectors.
  void Cut() {
    down_ = true;
    for (auto& [path, inode] : files_) {
      std::string bytes = inode->durable;
      for (const Inode::Pending& w : inode->pending) {
        const int fate = static_cast<int>((*rng_)() % 3);
        if (fate == 0) continue;
        if (bytes.size() < w.offset + w.data.size()) bytes.resize(w.offset + w.data.size(), '\0');
        for (size_t s = 0; s < w.data.size(); s += kSector) {
          if (fate == 2 && (*rng_)() % 2 == 0) continue;
          const size_t n = std::min(kSector, w.data.size() - s);
          bytes.replace(w.offset + s, n, w.data, s, n);
        }
      }
      image_[path] = std::move(bytes);
    }
  }

  std::mt19937* rng_;
  int calls_left_;
  bool down_ = false;
  std::map<std::string, std::shared_ptr<Inode>> files_;
  std::map<std::string, std::string> image_;
};

platform::Result<size_t> DiskFile::WriteSomeAt(uint64_t offset, std::string_view data) {
  if (!disk_->Tick()) return PowerCutDisk::Down();
  std::string& cur = inode_->current;
  if (cur.size() < offset + data.size()) cur.resize(offset + data.size(), '\0');
  cur.replace(offset, data.size(), data);
  inode_->pending.push_back({offset, std::string(data)});
  return data.size();
}

platform::Result<size_t> DiskFile::ReadSomeAt(uint64_t offset, char* buf, size_t n) {
  if (disk_->down()) return PowerCutDisk::Down();
  const std::string& cur = inode_->current;
  if (offset >= cur.size()) return size_t{0};
  const size_t m = std::min<size_t>(n, cur.size() - offset);
  std::copy_n(cur.data() + offset, m, buf);
  return m;
}

platform::Status DiskFile::Sync() {
  if (!disk_->Tick()) return PowerCutDisk::Down();
  inode_->durable = inode_->current;
  inode_->pending.clear();
  return platform::Status::OK();
}

platform::Status DiskFile::Truncate(uint64_t size) {
  if (disk_->down()) return PowerCutDisk::Down();
  inode_->current.resize(size, '\0');
  inode_->durable.resize(size, '\0');
  return platform::Status::OK();
}

// Reserving space changes only the file's length, which the simulation keeps at once.
platform::Status DiskFile::Allocate(uint64_t size) {
  if (disk_->down()) return PowerCutDisk::Down();
  if (inode_->current.size() < size) inode_->current.resize(size, '\0');
  if (inode_->durable.size() < size) inode_->durable.resize(size, '\0');
  return platform::Status::OK();
}

platform::Result<uint64_t> DiskFile::Size() {
  if (disk_->down()) return PowerCutDisk::Down();
  return static_cast<uint64_t>(inode_->current.size());
}

TEST(PageFilePowerCutTest, EveryCommittedRecordSurvivesAndNoRemovedOneComesBack) {
  const uint32_t seed = platform::testing::TestSeed();
  std::mt19937 rng(seed);
  const std::string path = "/disk/spool.dat";
  std::map<std::string, std::string> image;
  uint64_t cuts = 0;

  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    PowerCutDisk disk(image, &rng, static_cast<int>(rng() % 60));
    Options o;
    o.max_size = 256 << 10;  // small, so that pages are reused all the time
    o.page_size = round % 3 == 0 ? 512 : round % 3 == 1 ? 1000 : 4096;
    o.prealloc = round % 2 == 0;
    o.write_buffer_size = 8 << 10;
    auto opened = PageFile::Open(disk, path, o, nullptr, nullptr);
    if (!opened.ok()) {
      // Only a cut while the file is being made may keep it from opening.
      ASSERT_TRUE(disk.down()) << opened.status().message();
      image = disk.Image();
      ++cuts;
      continue;
    }
    PageFile& f = **opened;

    // What the file must hold: the records in [head, tail) by the model of the last run.
    Stats s = f.stats();
    auto all = ReadAll(f);
    ASSERT_TRUE(all.ok()) << all.status().message();
    ASSERT_EQ(all->size(), s.tail_seq - s.head_seq);
    for (size_t i = 0; i < all->size(); ++i) {
      ASSERT_EQ(SeqOf((*all)[i], 600), s.head_seq + i) << "record " << i << " damaged or lost";
    }

    // Writes, flushes, reads and acknowledgements until the power goes.
    uint64_t next = s.tail_seq, committed = s.tail_seq, removed = s.head_seq;
    uint64_t read = s.tail_seq, tried_removed = s.head_seq;
    while (!disk.down()) {
      const int op = static_cast<int>(rng() % 4);
      if (op < 2) {
        const std::string r = RecordFor(next, 600);
        Writer::WriteResult w = f.writer().Write(r);
        if (w.accepted == r.size() && w.status.ok() && f.writer().Complete().ok())
          ++next;
        else if (!disk.down())
          break;  // full: a record left open ends this run's writing
      } else if (op == 2) {
        if (f.writer().Flush().ok()) committed = next;
      } else {
        auto got = ReadAll(f, 1 + rng() % 8);
        if (!got.ok()) break;
        read += got->size();
        const uint64_t n = read - removed;
        tried_removed = read;
        if (n > 0 && f.Acknowledge(n).ok()) removed = read;
      }
    }
    if (!disk.down()) {
      image = disk.Snapshot();  // the run ended on a full file: a clean stop
      continue;
    }
    image = disk.Image();
    ++cuts;

    // Checked at the next open: every committed record is there and nothing removed came back.
    PowerCutDisk check(image, &rng, 1 << 30);
    auto again = PageFile::Open(check, path, o, nullptr, nullptr);
    ASSERT_TRUE(again.ok()) << again.status().message();
    Stats t = (*again)->stats();
    EXPECT_GE(t.tail_seq, committed);
    EXPECT_LE(t.tail_seq, next);
    EXPECT_GE(t.head_seq, removed);
    EXPECT_LE(t.head_seq, tried_removed);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(cuts, 100u);
}

}  // namespace
}  // namespace torva::publisher::queue::spool::pagefile
