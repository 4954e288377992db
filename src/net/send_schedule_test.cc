#include "net/send_schedule.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace net {
namespace {

using std::chrono::milliseconds;

Instant At(int ms) { return Instant(milliseconds(ms)); }

TEST(SendScheduleTest, NextReadyWrapsAroundAcrossWords) {
  SendSchedule schedule;
  schedule.Reset(200);
  EXPECT_EQ(schedule.NextReady(0), std::nullopt);
  for (const std::size_t index : {3u, 63u, 64u, 130u}) schedule.MarkReady(index);
  EXPECT_EQ(schedule.NextReady(0), 3u);
  EXPECT_EQ(schedule.NextReady(3), 3u);  // `from` itself counts
  EXPECT_EQ(schedule.NextReady(4), 63u);
  EXPECT_EQ(schedule.NextReady(64), 64u);
  EXPECT_EQ(schedule.NextReady(65), 130u);
  EXPECT_EQ(schedule.NextReady(131), 3u);  // wraps to the front
  schedule.ClearReady(3);
  EXPECT_EQ(schedule.NextReady(131), 63u);
  schedule.Reset(1);
  schedule.MarkReady(0);
  EXPECT_EQ(schedule.NextReady(0), 0u);
}

TEST(SendScheduleTest, GrowKeepsMarksAndTimers) {
  SendSchedule schedule;
  schedule.Reset(3);
  schedule.MarkReady(2);
  schedule.ArmTimer(1, At(5));
  schedule.Grow(70);
  EXPECT_TRUE(schedule.IsReady(2));
  EXPECT_EQ(schedule.EarliestTimer(), At(5));
  schedule.MarkReady(69);
  EXPECT_EQ(schedule.NextReady(3), 69u);
}

TEST(SendScheduleTest, TimersPromoteWhenDueAndMoveWhenRearmed) {
  SendSchedule schedule;
  schedule.Reset(4);
  schedule.ArmTimer(0, At(30));
  schedule.ArmTimer(1, At(10));
  schedule.ArmTimer(2, At(20));
  schedule.ArmTimer(1, At(40));  // moved later
  schedule.ArmTimer(0, At(5));   // moved earlier
  schedule.DisarmTimer(2);
  EXPECT_EQ(schedule.EarliestTimer(), At(5));
  schedule.PromoteExpired(At(4));
  EXPECT_EQ(schedule.NextReady(0), std::nullopt);
  schedule.PromoteExpired(At(39));
  EXPECT_TRUE(schedule.IsReady(0));
  EXPECT_FALSE(schedule.IsReady(1));
  EXPECT_FALSE(schedule.IsReady(2));
  EXPECT_EQ(schedule.EarliestTimer(), At(40));
  schedule.PromoteExpired(At(40));  // due exactly at its instant
  EXPECT_TRUE(schedule.IsReady(1));
  EXPECT_EQ(schedule.EarliestTimer(), std::nullopt);
}

// The heap against a plain map under random arm, disarm and promote steps.
TEST(SendScheduleTest, MatchesASimpleModel) {
  std::mt19937 random(12345);
  constexpr std::size_t kCount = 37;
  SendSchedule schedule;
  schedule.Reset(kCount);
  std::map<std::size_t, int> timers;
  std::set<std::size_t> ready;
  int now = 0;
  for (int step = 0; step < 20000; ++step) {
    const std::size_t index = random() % kCount;
    switch (random() % 4) {
      case 0:
      case 1: {
        const int when = now + static_cast<int>(random() % 50);
        schedule.ArmTimer(index, At(when));
        timers[index] = when;
        break;
      }
      case 2:
        schedule.DisarmTimer(index);
        timers.erase(index);
        break;
      case 3:
        now += static_cast<int>(random() % 10);
        schedule.PromoteExpired(At(now));
        for (auto it = timers.begin(); it != timers.end();) {
          if (it->second <= now) {
            ready.insert(it->first);
            it = timers.erase(it);
          } else {
            ++it;
          }
        }
        break;
    }
    std::optional<Instant> earliest;
    for (const auto& [i, when] : timers) {
      if (!earliest || At(when) < *earliest) earliest = At(when);
    }
    ASSERT_EQ(schedule.EarliestTimer(), earliest) << "step " << step;
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(schedule.IsReady(i), ready.count(i) == 1);
  }
}

}  // namespace
}  // namespace net
