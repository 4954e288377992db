#include "host/server_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace host {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

StatsReading At(std::int64_t second) {
  StatsReading reading;
  reading.steady_ms = second * 1000;
  reading.wall_ms = 1'700'000'000'000 + second * 1000;
  return reading;
}

TEST(StatsRingTest, KeepsTheLastSixHundredSamplesOldestFirst) {
  StatsRing ring;
  ring.Reset(At(0));
  EXPECT_TRUE(ring.Samples().empty());
  constexpr int kRecorded = StatsRing::kCapacity + 25;
  for (int s = 1; s <= kRecorded; ++s) {
    StatsReading reading = At(s);
    reading.players = static_cast<std::uint32_t>(s);
    ASSERT_TRUE(ring.Record(reading));
  }
  const std::vector<StatsSample> samples = ring.Samples();
  ASSERT_EQ(samples.size(), StatsRing::kCapacity);
  EXPECT_EQ(samples.front().players, 26u);  // the first 25 were pushed out
  EXPECT_EQ(samples.back().players, static_cast<std::uint32_t>(kRecorded));
  for (std::size_t i = 1; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].wall_ms - samples[i - 1].wall_ms, 1000) << i;
  }

  // A restarted server starts with an empty ring and fresh totals.
  ring.Reset(At(kRecorded + 1));
  EXPECT_TRUE(ring.Samples().empty());
  EXPECT_EQ(ring.Totals().packets_received, 0u);
}

// Each case is one step from `before` to `after` counters over `elapsed_ms`.
struct RateCase {
  const char* name;
  std::uint32_t packets_before, packets_after;
  std::uint64_t bytes_before, bytes_after;
  std::int64_t elapsed_ms;
  double packets_per_s;
  double bytes_per_s;
};

TEST(StatsRingTest, RatesComeFromUnsignedDifferencesOverTheTimeThatPassed) {
  const RateCase cases[] = {
      {"Plain", 100, 350, 1000, 26000, 1000, 250, 25000},
      {"PacketCounterWraps", kU32Max - 9, 40, 0, 500, 1000, 50, 500},
      {"WrapsToZero", kU32Max, 0, 0, 0, 1000, 1, 0},
      {"ByteCounterWraps", 0, 0, std::numeric_limits<std::uint64_t>::max() - 99, 900, 1000, 0,
       1000},
      {"LateTickSpreadsOverTheLongerTime", 0, 300, 0, 0, 1500, 200, 0},
      {"EarlyTick", 0, 90, 0, 0, 900, 100, 0},
      {"Idle", 5, 5, 7, 7, 1000, 0, 0},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    StatsRing ring;
    StatsReading before = At(10);
    before.packets_received = c.packets_before;
    before.packets_sent = c.packets_before;
    before.resends = c.packets_before;
    before.bytes_received = c.bytes_before;
    before.bytes_sent = c.bytes_before;
    ring.Reset(before);
    StatsReading after = before;
    after.steady_ms += c.elapsed_ms;
    after.packets_received = c.packets_after;
    after.packets_sent = c.packets_after;
    after.resends = c.packets_after;
    after.bytes_received = c.bytes_after;
    after.bytes_sent = c.bytes_after;
    ASSERT_TRUE(ring.Record(after));
    const StatsSample sample = ring.Samples().back();
    EXPECT_DOUBLE_EQ(sample.packets_in_per_s, c.packets_per_s);
    EXPECT_DOUBLE_EQ(sample.packets_out_per_s, c.packets_per_s);
    EXPECT_DOUBLE_EQ(sample.resends_per_s, c.packets_per_s);
    EXPECT_DOUBLE_EQ(sample.bytes_in_per_s, c.bytes_per_s);
    EXPECT_DOUBLE_EQ(sample.bytes_out_per_s, c.bytes_per_s);
  }
}

TEST(StatsRingTest, TotalsWidenWrappingCountersAndNeverGoBack) {
  StatsRing ring;
  ring.Reset(At(0));
  StatsReading reading = At(1);
  reading.packets_received = kU32Max - 4;
  reading.resends = 3;
  ASSERT_TRUE(ring.Record(reading));
  reading = At(2);
  reading.packets_received = 10;  // wrapped: 15 more
  reading.resends = 5;
  ASSERT_TRUE(ring.Record(reading));
  EXPECT_EQ(ring.Totals().packets_received, std::uint64_t{kU32Max} + 11);
  EXPECT_EQ(ring.Totals().resends, 5u);

  // A reading between samples counts in without being recorded.
  StatsReading now = At(2);
  now.steady_ms += 400;
  now.packets_received = 30;
  now.bytes_received = 1234;
  EXPECT_EQ(ring.Totals(&now).packets_received, std::uint64_t{kU32Max} + 31);
  EXPECT_EQ(ring.Totals(&now).bytes_received, 1234u);
  EXPECT_EQ(ring.Totals().packets_received, std::uint64_t{kU32Max} + 11);
  EXPECT_EQ(ring.Samples().size(), 2u);
}

TEST(StatsRingTest, AReadingNotLaterThanTheLastIsRefused) {
  StatsRing ring;
  ring.Reset(At(5));
  StatsReading same = At(5);
  same.packets_received = 100;
  EXPECT_FALSE(ring.Record(same));  // no time passed: a rate would divide by zero
  StatsReading earlier = At(4);
  EXPECT_FALSE(ring.Record(earlier));
  EXPECT_TRUE(ring.Samples().empty());
  EXPECT_EQ(ring.Totals().packets_received, 0u);
  StatsReading later = At(6);
  later.packets_received = 100;
  later.round_trip_ms = 42;
  later.players = 3;
  ASSERT_TRUE(ring.Record(later));
  const StatsSample sample = ring.Samples().back();
  EXPECT_DOUBLE_EQ(sample.packets_in_per_s, 100);
  EXPECT_EQ(sample.round_trip_ms, 42);
  EXPECT_EQ(sample.players, 3u);
  EXPECT_EQ(sample.wall_ms, later.wall_ms);
}

}  // namespace
}  // namespace host
