/*
 * Checks StatsRing and QuietRun with hand-built readings: At(s) puts a reading s seconds along a
 * steady clock and a fixed wall offset, so neighbouring readings are exactly 1000 ms apart. The
 * cases cover eviction order, rates across counter wraps and uneven ticks, widened totals, refused
 * readings, quiet runs read pending or written, and the quarter-beat tolerance of QuietRun::Add.
 */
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
  // 625 readings into 600 slots: readings 1 to 25 are overwritten, leaving 26 to 625, oldest
  // first.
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
    // One second between neighbours holds across the ring's wrap point too, so order is kept
    // there.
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
  // Worked rows: kU32Max - 9 to 40 is 10 steps to zero plus 40, so 50 per second; 64-bit max - 99
  // to 900 is 1000 bytes; 300 packets over 1500 ms is 200 per second; 90 over 900 ms is 100.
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
    // Sent, received and resends share the packet values, so each row checks all three rates
    // against one number.
    before.packets_sent = c.packets_before;
    before.resends = c.packets_before;
    before.bytes_received = c.bytes_before;
    before.bytes_sent = c.bytes_before;
    ring.Reset(before);
    StatsReading after = before;
    // Only steady_ms moves while wall_ms stays, so the rates can come from the steady clock alone.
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
  // Growth from the reset's zero is kU32Max - 4; the next reading is 5 steps to the wrap and 10
  // more, adding 15, so the total is kU32Max + 11.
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
  // 400 ms past the last record with 20 more packets: Totals(&now) includes them, while the stored
  // totals and the two samples stay as they were.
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
  // The refused readings left last_ at second 5, so 100 packets over 1000 ms give 100 per second.
  EXPECT_DOUBLE_EQ(sample.packets_in_per_s, 100);
  EXPECT_EQ(sample.round_trip_ms, 42);
  EXPECT_EQ(sample.players, 3u);
  EXPECT_EQ(sample.wall_ms, later.wall_ms);
}

// A run of quiet passes at seconds first..last: what a pass leaves in a quiet server's cell.
QuietRun Quiet(std::int64_t first, std::int64_t last) {
  // Every pass lands exactly one beat after the one before, so each Add is expected to be taken.
  QuietRun run;
  for (std::int64_t s = first; s <= last; ++s) {
    const StatsReading at = At(s);
    EXPECT_TRUE(run.Add(at.wall_ms, at.steady_ms)) << s;
  }
  return run;
}

TEST(StatsRingTest, QuietPassesReadAsZeroSamplesOnTheirBeatWrittenOrNot) {
  StatsRing ring;
  ring.Reset(At(0));
  StatsReading busy = At(1);
  busy.players = 2;
  busy.packets_received = 500;
  busy.round_trip_ms = 30;
  ASSERT_TRUE(ring.Record(busy));
  // One busy sample at second 1 and four quiet passes at seconds 2 to 5 make five samples.
  const QuietRun run = Quiet(2, 5);

  // Pending in the cell or written into the ring, the same samples.
  const std::vector<StatsSample> pending = ring.Samples(run);
  ring.RecordQuiet(run);
  const std::vector<StatsSample> written = ring.Samples();
  for (const std::vector<StatsSample>* samples : {&pending, &written}) {
    ASSERT_EQ(samples->size(), 5u);
    EXPECT_EQ(samples->front().players, 2u);
    for (std::int64_t s = 2; s <= 5; ++s) {
      // Index 0 is the busy sample; second s of the run sits at index s - 1.
      const StatsSample& sample = (*samples)[static_cast<std::size_t>(s - 1)];
      EXPECT_EQ(sample.wall_ms, At(s).wall_ms);
      EXPECT_EQ(sample.players, 0u);
      EXPECT_EQ(sample.packets_in_per_s, 0);
      EXPECT_EQ(sample.round_trip_ms, 0);
    }
  }

  // Traffic after the run is a rate over the time since its last pass, not since the last
  // reading; the totals did not move meanwhile.
  StatsReading after = At(6);
  after.packets_received = 800;
  ASSERT_TRUE(ring.Record(after));
  // last_ now holds 500 packets at second 5, the run's last time, so 300 more over 1000 ms is 300
  // per second; counted from second 1 it would be 60.
  EXPECT_DOUBLE_EQ(ring.Samples().back().packets_in_per_s, 300);
  EXPECT_EQ(ring.Totals().packets_received, 800u);

  // A run longer than the ring shows its newest passes only.
  const QuietRun long_run = Quiet(7, 7 + StatsRing::kCapacity - 1);
  const std::vector<StatsSample> newest = ring.Samples(long_run);
  ASSERT_EQ(newest.size(), StatsRing::kCapacity);
  EXPECT_EQ(newest.front().wall_ms, At(7).wall_ms);
  EXPECT_EQ(newest.back().wall_ms, long_run.last_wall_ms);
  ring.RecordQuiet(long_run);
  EXPECT_EQ(ring.Samples().back().wall_ms, long_run.last_wall_ms);
  EXPECT_EQ(ring.Samples().front().wall_ms, At(7).wall_ms);
}

TEST(StatsRingTest, AQuietRunTakesOnlyPassesOnItsBeat) {
  struct Case {
    const char* name;
    std::int64_t next_ms;  // the next pass, in milliseconds after the run's last
    bool taken;
  };
  // The run at seconds 1 to 3 has a 1000 ms beat and a 250 ms tolerance: 40 late and 200 early
  // fall within it, while 300 late and both clock jumps do not.
  const Case cases[] = {
      {"OnTheBeat", 1000, true},
      {"AFewMillisecondsLate", 1040, true},
      {"EarlyWithinAQuarter", 800, true},
      {"LateAfterAStall", 1300, false},
      {"ClockSetBack", -60'000, false},
      {"ClockSetForward", 3'600'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietRun run = Quiet(1, 3);
    const StatsReading last = At(3);
    EXPECT_EQ(run.Add(last.wall_ms + c.next_ms, last.steady_ms + c.next_ms), c.taken);
    EXPECT_EQ(run.beats, c.taken ? 4u : 3u);
  }
  // Full once it holds as many passes as the ring.
  QuietRun full = Quiet(1, StatsRing::kCapacity);
  const StatsReading next = At(StatsRing::kCapacity + 1);
  EXPECT_FALSE(full.Add(next.wall_ms, next.steady_ms));
}

}  // namespace
}  // namespace host
