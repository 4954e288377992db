#include "net/time_tools.h"

#include <gtest/gtest.h>

namespace net {
namespace {

using std::chrono::milliseconds;

TEST(TPerformanceTimeTest, ElapsedInsideAndOutsideItsBound) {
  ManualClock clock;
  TPerformanceTime watch(clock);
  clock.Advance(milliseconds(120000));
  EXPECT_EQ(watch.Elapsed(120000, false), 120000);  // the bound itself is inside
  clock.Advance(milliseconds(1));
  EXPECT_EQ(watch.Elapsed(120000, false), -1);
  EXPECT_EQ(watch.Elapsed(120000, false), -1);  // without restart nothing changes
  EXPECT_EQ(watch.Elapsed(120000, true), 0);    // restarted...
  clock.Advance(milliseconds(7));
  EXPECT_EQ(watch.Elapsed(120000, false), 7);  // ...from then on
}

TEST(TPerformanceTimeTest, ElapsedUntilRestartsWhenOutOfRange) {
  ManualClock clock;
  TPerformanceTime first(clock);
  clock.Advance(milliseconds(250));
  TPerformanceTime later(clock);
  EXPECT_EQ(first.ElapsedUntil(120000, later), 250);
  // The other way round the span is negative: out of range, so `later` restarts at now.
  clock.Advance(milliseconds(30));
  EXPECT_EQ(later.ElapsedUntil(120000, first), 0);
  EXPECT_EQ(later.StartTime(), clock.Now());
  // Above the bound: restart too.
  TPerformanceTime old(clock);
  clock.Advance(milliseconds(120001));
  const TPerformanceTime now(clock);
  EXPECT_EQ(old.ElapsedUntil(120000, now), 0);
  EXPECT_EQ(old.StartTime(), clock.Now());
}

TEST(TPerformanceTimeTest, ElapsedPastTable) {
  const struct {
    std::int64_t elapsed;
    bool restart;
    bool expected;
    bool restarted;
  } cases[] = {
      {10, false, false, false},  // inside, not above the lower bound
      {11, false, true, false},   // inside, above it
      {101, false, true, false},  // above the upper bound, no restart: true
      {101, true, false, true},   // above the upper bound with restart: false and restarted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed);
    ManualClock clock;
    TPerformanceTime watch(clock);
    clock.Advance(milliseconds(c.elapsed));
    EXPECT_EQ(watch.ElapsedPast(10, 100, c.restart), c.expected);
    EXPECT_EQ(watch.StartTime() == clock.Now(), c.restarted);
  }
}

TEST(TPerformanceTimeTest, AssignTakesTheOthersStart) {
  ManualClock clock;
  TPerformanceTime a(clock);
  clock.Advance(milliseconds(40));
  TPerformanceTime b(clock);
  b.Assign(a);
  EXPECT_EQ(b.Elapsed(120000, false), 40);
  b.Start();
  EXPECT_EQ(b.Elapsed(120000, false), 0);
}

TEST(TPerformanceTimeTest, WholeMillisecondsAreTruncated) {
  ManualClock clock;
  TPerformanceTime watch(clock);
  clock.Advance(std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(999)));
  EXPECT_EQ(watch.Elapsed(120000, false), 0);
  EXPECT_EQ(MillisecondsBetween(clock.Now() + std::chrono::microseconds(1999), clock.Now()), -1);
}

}  // namespace
}  // namespace net
