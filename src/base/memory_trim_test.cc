#include "base/memory_trim.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace base {
namespace {

// Allocates `bytes` in small blocks, as queued notices are (make_unique zeroes, so every page is
// touched), and frees all but one in 512: the ones kept, like the players who stay, pin the heap
// so that the allocator cannot simply give its top back.
std::vector<std::unique_ptr<char[]>> PileUpAndFree(std::size_t bytes) {
  std::vector<std::unique_ptr<char[]>> blocks, kept;
  blocks.reserve(bytes / 96 + 1);
  for (std::size_t held = 0; held < bytes; held += 96) {
    blocks.push_back(std::make_unique<char[]>(96));
  }
  for (std::size_t i = 0; i < blocks.size(); i += 512) kept.push_back(std::move(blocks[i]));
  return kept;
}

TEST(MemoryTrimmerTest, TrimsAfterEachPileUpOfFreedMemoryAndOnlyThen) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator replaces the one this trims";
#endif
  MemoryTrimmer trimmer(std::chrono::hours(1));  // its own thread stays asleep
  constexpr std::size_t kThreshold = std::size_t{4} << 20;
  trimmer.TrimIfWorthIt(kThreshold);  // sets the mark
  EXPECT_FALSE(trimmer.TrimIfWorthIt(kThreshold));
  for (int round = 0; round < 2; ++round) {
    const auto kept = PileUpAndFree(32 << 20);
    ASSERT_GE(MemoryTrimmer::FreeBytes(), kThreshold);
    const std::size_t before = MemoryTrimmer::ResidentBytes();
    EXPECT_TRUE(trimmer.TrimIfWorthIt(kThreshold)) << round;
    EXPECT_LT(MemoryTrimmer::ResidentBytes() + kThreshold, before) << round;
    // The same free memory again is no reason for another trim.
    EXPECT_FALSE(trimmer.TrimIfWorthIt(kThreshold)) << round;
  }
  // A smaller pile-up is trimmed once it has stayed the same for one look.
  const auto kept = PileUpAndFree(kThreshold / 2);
  EXPECT_FALSE(trimmer.TrimIfWorthIt(kThreshold));
  EXPECT_TRUE(trimmer.TrimIfWorthIt(kThreshold));
  EXPECT_FALSE(trimmer.TrimIfWorthIt(kThreshold));
}

TEST(MemoryTrimmerTest, LooksWaitWhileTheProcessIsBusyButNotForever) {
  using std::chrono::milliseconds;
  MemoryTrimmer trimmer(std::chrono::hours(1));
  const milliseconds interval(2000);
  EXPECT_TRUE(trimmer.LookDue(milliseconds(100), interval));  // 5% of a core: quiet
  for (int i = 0; i < MemoryTrimmer::kMaxLooksPutOff; ++i) {
    EXPECT_FALSE(trimmer.LookDue(milliseconds(1500), interval)) << i;  // a storm
  }
  EXPECT_TRUE(trimmer.LookDue(milliseconds(1500), interval));  // put off long enough
  EXPECT_FALSE(trimmer.LookDue(milliseconds(1500), interval));  // the count starts again
  EXPECT_TRUE(trimmer.LookDue(milliseconds(0), interval));
  EXPECT_TRUE(trimmer.LookDue(milliseconds(0), milliseconds(0)));
}

TEST(MemoryTrimmerTest, AnIdleProcessIsNotLookedAtOnceTheFigureHasSettled) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator replaces the one this trims";
#endif
  using std::chrono::milliseconds;
  MemoryTrimmer trimmer(std::chrono::hours(1));
  const milliseconds interval(2000);
  const milliseconds idle(10);  // 0.5% of a core
  EXPECT_TRUE(trimmer.LookDue(idle, interval));  // nothing seen yet
  trimmer.TrimIfWorthIt();
  trimmer.TrimIfWorthIt();  // nothing happened between the two looks
  ASSERT_TRUE(trimmer.Settled());
  for (int i = 0; i < MemoryTrimmer::kMaxLooksSkipped; ++i) {
    EXPECT_FALSE(trimmer.LookDue(idle, interval)) << i;
  }
  EXPECT_TRUE(trimmer.LookDue(idle, interval));  // skipped long enough
  EXPECT_FALSE(trimmer.LookDue(idle, interval));
  EXPECT_TRUE(trimmer.LookDue(milliseconds(100), interval));  // 5% of a core: something happened
  // A look that finds the figure moving unsettles it: the next idle interval is looked at.
  const auto kept = PileUpAndFree(std::size_t{8} << 20);
  trimmer.TrimIfWorthIt();
  EXPECT_FALSE(trimmer.Settled());
  EXPECT_TRUE(trimmer.LookDue(idle, interval));
}

TEST(MemoryTrimmerTest, StopsPromptly) {
  const auto start = std::chrono::steady_clock::now();
  { MemoryTrimmer trimmer(std::chrono::hours(1)); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace base
