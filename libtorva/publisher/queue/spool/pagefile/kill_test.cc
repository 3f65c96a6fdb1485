// A page file writer killed at random moments: each time, the file must open again and hold every
// record the writer was told was committed and none it was told was removed, in order and intact.
//
// The writer (a forked child) appends, flushes, reads and acknowledges at random, and notes in a
// report file what it is about to do and what has been done; the test kills it, checks the file
// against the notes and starts the next writer on the same file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "libtorva/publisher/queue/spool/pagefile/pagefile.h"
#include "libtorva/publisher/queue/spool/pagefile/testing_util.h"
#include "platform/testing/temp_dir.h"

namespace torva::publisher::queue::spool::pagefile {
namespace {

using testing::Append;
using testing::ReadAll;
using testing::RecordFor;
using testing::SeqOf;

// One note of the writer: the kind and a record count.
struct Note {
  char kind;  // 'W' may commit up to, 'C' committed up to, 'I' may remove up to, 'A' removed up to
  uint64_t value;
};

void Tell(int fd, char kind, uint64_t value) {
  char buf[9];
  buf[0] = kind;
  PutU64(buf + 1, value);
  if (::write(fd, buf, sizeof buf) != sizeof buf) _exit(5);
}

Options WriterOptions(uint32_t page_size, bool prealloc) {
  Options o;
  o.max_size = 512 << 10;  // small, so that pages are reused all the time
  o.page_size = page_size;
  o.prealloc = prealloc;
  o.write_buffer_size = 64 << 10;
  return o;
}

[[noreturn]] void RunWriter(const std::string& path, const std::string& notes, uint32_t seed,
                            const Options& options, int ready_fd) {
  auto opened = PageFile::Open(platform::FileSystem::Default(), path, options, nullptr, nullptr);
  if (!opened.ok()) _exit(3);
  PageFile& f = **opened;
  const Stats s = f.stats();
  if (!ReadAll(f).ok()) _exit(4);
  const int fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) _exit(6);
  uint64_t next = s.tail_seq, read = s.tail_seq, removed = s.head_seq;
  std::mt19937 rng(seed);
  char c = 'r';
  if (::write(ready_fd, &c, 1) != 1) _exit(7);
  for (;;) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 7) {
      Tell(fd, 'W', next + 1);
      if (Append(f, RecordFor(next))) {
        ++next;
        continue;
      }
      // Full: flush what is complete and make room; the open record is finished below.
    }
    if (op < 8) {
      if (f.writer().Flush().ok()) Tell(fd, 'C', f.stats().tail_seq);
      if (op < 7) _exit(0);  // a record left half written: end this writer
      continue;
    }
    auto got = ReadAll(f, 1 + rng() % 64);
    if (!got.ok()) _exit(8);
    read += got->size();
    if (read > removed) {
      Tell(fd, 'I', read);
      if (f.Acknowledge(read - removed).ok()) {
        removed = read;
        Tell(fd, 'A', removed);
      }
    }
  }
}

TEST(PageFileKillTest, KilledWriterLeavesEveryCommittedRecordInOrder) {
  const uint32_t seed = platform::testing::TestSeed();
  std::mt19937 rng(seed);
  platform::testing::TempDir dir("pagefile_kill");
  const std::string path = dir / "spool.dat";
  const uint32_t page_size = seed % 3 == 0 ? 512 : seed % 3 == 1 ? 1000 : 4096;
  std::uniform_int_distribution<int> delay_us(0, 150000);
  uint64_t head = 0, tail = 0;
  int runs = 0;

  while (runs < 50) {
    SCOPED_TRACE("run " + std::to_string(runs) + ", seed " + std::to_string(seed));
    const std::string notes = dir / ("notes." + std::to_string(runs));
    const Options options = WriterOptions(page_size, rng() % 2 == 0);
    const uint32_t child_seed = static_cast<uint32_t>(rng());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunWriter(path, notes, child_seed, options, fds[1]);
    }
    ::close(fds[1]);
    char c;
    const bool started = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    // Kill at an arbitrary moment of the write loop: that is the point of this test, not a wait.
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started || WIFSIGNALED(status)) << "writer failed to start: " << status;
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "writer failed";  // it stopped on a full file
    }

    // What the notes promise.
    uint64_t may_tail = tail, committed = tail, may_head = head, removed = head;
    const std::string text = platform::ReadWholeFile(notes).value_or("");
    for (size_t at = 0; at + 9 <= text.size(); at += 9) {
      const uint64_t v = GetU64(text.data() + at + 1);
      switch (text[at]) {
        case 'W':
          may_tail = std::max(may_tail, v);
          break;
        case 'C':
          committed = std::max(committed, v);
          break;
        case 'I':
          may_head = std::max(may_head, v);
          break;
        case 'A':
          removed = std::max(removed, v);
          break;
      }
    }

    auto f = PageFile::Open(platform::FileSystem::Default(), path, options, nullptr, nullptr);
    ASSERT_TRUE(f.ok()) << f.status().message();
    const Stats s = (*f)->stats();
    EXPECT_GE(s.tail_seq, committed);
    EXPECT_LE(s.tail_seq, may_tail);
    EXPECT_GE(s.head_seq, removed);
    EXPECT_LE(s.head_seq, may_head);
    auto all = ReadAll(**f);
    ASSERT_TRUE(all.ok()) << all.status().message();
    ASSERT_EQ(all->size(), s.tail_seq - s.head_seq);
    for (size_t i = 0; i < all->size(); ++i) {
      ASSERT_EQ(SeqOf((*all)[i]), s.head_seq + i) << "record " << i << " damaged or out of place";
    }
    if (::testing::Test::HasFailure()) break;
    head = s.head_seq;
    tail = s.tail_seq;
    ++runs;
  }
  std::cout << "records committed: " << tail << ", removed: " << head << "\n";
  EXPECT_GT(tail, 0u);
}

}  // namespace
}  // namespace torva::publisher::queue::spool::pagefile
