/*
 * Checks the identifier generator against fixed clocks and the add_id processor through a
 * registry. Decode and Split undo the generator's encoding and byte order, so the tests can
 * compare sequence, time and node as numbers. Both repeat the layout by hand, so a change to the
 * byte order in IdGenerator::Next needs the same change in Split.
 */
#include "libtorva/processors/add_id/add_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libtorva/processors/add_id/generator.h"
#include "libtorva/processors/testing/testing.h"

namespace torva::processors::add_id {
namespace {

using processors::testing::BuildOne;
using processors::testing::EventOf;

// The 15 bytes behind an identifier (URL-safe base64 without padding).
std::vector<uint8_t> Decode(const std::string& id) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds six bits, and a byte is taken out as soon as eight are waiting, so 20
  // characters give 15 bytes. At most 12 bits are pending at a time, so the older bits that shift
  // out of the 32-bit accumulator have already been used, and the cast to uint8_t cuts off those
  // still above the byte.
  for (char c : id) {
    size_t v = kAlphabet.find(c);
    EXPECT_NE(v, std::string::npos) << id;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

struct Parts {
  uint32_t seq;
  uint64_t ts;
  std::vector<uint8_t> node;
};

Parts Split(const std::string& id) {
  std::vector<uint8_t> b = Decode(id);
  EXPECT_EQ(b.size(), 15u);
  Parts p;
  // The sequence is spread over bytes 0 (low), 13 (middle) and 1 (high). The time has its two low
  // bytes at 14 and 12 and the other four at 2 to 5. The node lies between them, at 6 to 11.
  p.seq = uint32_t{b[0]} | uint32_t{b[13]} << 8 | uint32_t{b[1]} << 16;
  p.ts = uint64_t{b[14]} | uint64_t{b[12]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24 |
         uint64_t{b[4]} << 32 | uint64_t{b[5]} << 40;
  p.node.assign(b.begin() + 6, b.begin() + 12);
  return p;
}

TEST(IdGeneratorTest, LaysOutSequenceTimeAndNode) {
  int64_t now = 1700000000123;
  // Next adds one before it uses the counter, so a start of 41 makes 42 the first sequence. The
  // clock lambda reads now by reference, which lets a test move time by assigning to it.
  IdGenerator g(41, {1, 2, 3, 4, 5, 6}, [&] { return now; });
  std::string a = g.Next();
  std::string b = g.Next();  // the same millisecond
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  Parts pa = Split(a), pb = Split(b);
  EXPECT_EQ(pa.seq, 42u);
  EXPECT_EQ(pb.seq, 43u);
  EXPECT_EQ(pa.ts, 1700000000123u);
  EXPECT_EQ(pb.ts, 1700000000123u);
  EXPECT_EQ(pa.node, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Exact bytes: seq 42 = 0x00002a, ts = 0x018bcfe5687b.
  EXPECT_EQ(Decode(a), (std::vector<uint8_t>{0x2a, 0x00, 0xe5, 0xcf, 0x8b, 0x01, 1, 2, 3, 4, 5, 6,
                                             0x68, 0x00, 0x7b}));
}

TEST(IdGeneratorTest, TimeNeverGoesBackAndMovesOnWhenTheSequenceWraps) {
  int64_t now = 5000;
  // Starts three steps before the 24-bit wrap: the calls below use 0xfffffe, 0xffffff, 0 and 1.
  IdGenerator g(0xfffffd, {0, 0, 0, 0, 0, 1}, [&] { return now; });
  EXPECT_EQ(Split(g.Next()).ts, 5000u);  // seq 0xfffffe
  now = 4000;                            // the clock steps back
  Parts p = Split(g.Next());             // seq 0xffffff
  EXPECT_EQ(p.seq, 0xffffffu);
  EXPECT_EQ(p.ts, 5000u);
  p = Split(g.Next());  // wraps to 0
  EXPECT_EQ(p.seq, 0u);
  // The clock still says 4000, but a wrap ignores it and takes the last timestamp plus one, 5000 +
  // 1.
  EXPECT_EQ(p.ts, 5001u);
  now = 9000;
  // The clock is ahead of 5001 again, so its own reading is used.
  EXPECT_EQ(Split(g.Next()).ts, 9000u);
}

TEST(IdGeneratorTest, SharedIdentifiersAreUniqueAcrossThreads) {
  // The outer vector gets its full size before the threads start, so the references they capture
  // stay valid. Each thread appends to its own inner vector, which therefore needs no lock.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 2000; ++i) ids.push_back(IdGenerator::Shared().Next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : per_thread) all.insert(ids.begin(), ids.end());
  // 4 threads times 2000 identifiers; a single duplicate would make the set smaller.
  EXPECT_EQ(all.size(), 8000u);
  // One node for the process.
  EXPECT_EQ(Split(per_thread[0][0]).node, Split(per_thread[3][1999]).node);
}

TEST(AddIdTest, PutsTheIdentifierAtTheTarget) {
  Registry registry;
  ASSERT_TRUE(Register(registry).ok());
  auto p = BuildOne(registry, "add_id: {}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ((*p)->String(), "add_id=[target_field=[@metadata._id]]");
  RunResult r = (*p)->Run(EventOf(R"({"a":1})"));
  ASSERT_TRUE(r.error.ok() && r.event.has_value());
  auto id = r.event->GetValue("@metadata._id");
  ASSERT_TRUE(id.ok() && id->is_string());
  EXPECT_EQ(id->AsString()->size(), 20u);

  // The mixed-case type shows that letter case is ignored, and the dotted target that the
  // identifier can go below a key the event does not have yet.
  p = BuildOne(registry, "add_id: {target_field: doc.id, type: VaultIX}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  r = (*p)->Run(EventOf(R"({"a":1})"));
  ASSERT_TRUE(r.event.has_value());
  EXPECT_TRUE(r.event->fields.HasKey("doc.id").value());

  // A target that cannot be written drops the event.
  r = (*p)->Run(EventOf(R"({"doc":"text"})"));
  // "doc" holds text here, so there is no map to take "id".
  EXPECT_FALSE(r.event.has_value());
  EXPECT_EQ(r.error.message(), "failed to compute ID: expected map but type is string");
}

TEST(AddIdTest, UnknownTypeFailsTheBuild) {
  Registry registry;
  ASSERT_TRUE(Register(registry).ok());
  auto p = BuildOne(registry, "add_id: {type: uuid}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(),
            "failed to unpack add_id processor configuration: invalid type [uuid] accessing "
            "'processors.0.add_id.type'");
}

}  // namespace
}  // namespace torva::processors::add_id
