#include "kestrup/input/file/ack_progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/snapshot.h"

namespace kestrup::input::file {
namespace {

using Clock = AckProgress::Clock;
using std::chrono::seconds;

TEST(AckProgressTest, LagGrowsWhileUnacknowledgedAndFallsToZero) {
  const Clock::time_point t0 = Clock::now();
  AckProgress p("1-2-3", 100);
  EXPECT_EQ(p.acked_offset(), 100);
  EXPECT_EQ(p.lag_bytes(), 0);
  EXPECT_EQ(p.OldestUnackedAge(t0), 0);

  p.Read(100, 110, t0);
  p.Read(110, 120, t0 + seconds(1));
  p.Read(120, 130, t0 + seconds(2));
  p.SawSize(150);  // more on disk than read
  EXPECT_EQ(p.lag_bytes(), 50);
  EXPECT_DOUBLE_EQ(p.OldestUnackedAge(t0 + seconds(5)), 5);

  p.Acked(110);  // the oldest pending line is the one read at t0 + 1s
  EXPECT_EQ(p.acked_offset(), 110);
  EXPECT_EQ(p.lag_bytes(), 40);
  EXPECT_DOUBLE_EQ(p.OldestUnackedAge(t0 + seconds(5)), 4);

  p.Acked(130);
  p.SawSize(130);
  EXPECT_EQ(p.lag_bytes(), 0);
  EXPECT_EQ(p.OldestUnackedAge(t0 + seconds(5)), 0);
  EXPECT_FALSE(p.pending());

  // Lines read within kMarkSpacing share the first one's read time.
  p.Read(130, 140, t0 + seconds(10));
  p.Read(140, 150, t0 + seconds(10) + std::chrono::milliseconds(10));
  p.Acked(140);
  EXPECT_DOUBLE_EQ(p.OldestUnackedAge(t0 + seconds(11)), 1);
}

TEST(AckProgressTest, ReadOffsetBeyondTheSizeSeenCounts) {
  AckProgress p("k", 0);
  p.SawSize(10);
  p.Read(0, 40, Clock::now());
  EXPECT_EQ(p.lag_bytes(), 40);
  p.Acked(40);
  EXPECT_EQ(p.lag_bytes(), 0);
}

int64_t TotalLag() {
  auto snap = torva::monitoring::CollectFlatSnapshot(*torva::monitoring::Default(),
                                                     torva::monitoring::Mode::kFull);
  auto it = snap.ints.find("kestrup.input.log.lag_bytes");
  return it == snap.ints.end() ? -1 : it->second;
}

TEST(AckProgressTableTest, TotalsAndLifetime) {
  AckProgressTable& table = AckProgressTable::Shared();
  const size_t before = table.size();
  auto a = std::make_shared<AckProgress>("a", 0);
  auto b = std::make_shared<AckProgress>("b", 0);
  const uint64_t ida = table.Add(a);
  const uint64_t idb = table.Add(b);
  EXPECT_NE(ida, 0u);
  EXPECT_NE(ida, idb);
  const Clock::time_point t0 = Clock::now() - seconds(3);
  a->Read(0, 100, t0);
  b->Read(0, 50, t0 + seconds(2));
  EXPECT_EQ(table.TotalLagBytes(), 150);
  EXPECT_EQ(TotalLag(), 150);  // the registered total is computed when read
  EXPECT_NEAR(table.MaxOldestUnackedAge(t0 + seconds(3)), 3, 1e-9);

  const std::vector<std::pair<uint64_t, int64_t>> acks = {{ida, 100}, {idb, 20}, {12345, 7}};
  table.Acked(acks);
  EXPECT_EQ(table.TotalLagBytes(), 30);

  // A closed harvester's progress stays while it has pending lines and goes with their ack.
  table.Close(idb);
  EXPECT_EQ(table.size(), before + 2);
  const std::vector<std::pair<uint64_t, int64_t>> rest = {{idb, 50}};
  table.Acked(rest);
  EXPECT_EQ(table.size(), before + 1);
  table.Close(ida);  // nothing pending: goes at once
  EXPECT_EQ(table.size(), before);

  // A new harvester for a file drops the closed progress left of it.
  auto c = std::make_shared<AckProgress>("c", 0);
  const uint64_t idc = table.Add(c);
  c->Read(0, 10, Clock::now());
  table.Close(idc);
  EXPECT_EQ(table.size(), before + 1);
  const uint64_t idc2 = table.Add(std::make_shared<AckProgress>("c", 10));
  EXPECT_EQ(table.size(), before + 1);
  table.Close(idc2);
  EXPECT_EQ(table.size(), before);
  EXPECT_EQ(TotalLag(), 0);
}

}  // namespace
}  // namespace kestrup::input::file
