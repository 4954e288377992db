#include "net/fifo_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace net {
namespace {

TEST(TFIFOListTest, ArgumentChecksInTheirOrder) {
  const struct {
    long start, max, grow;
    std::string message;  // empty: accepted
  } cases[] = {
      {16, 1024, 16, ""},
      {0, 100000, 10000, ""},
      {5, 4, 1, "StartItems if more than MaxItems"},
      {0, 100001, 1, "100001 Items is to much. A FifoList can contain 100.000 items"},
      {0, 10, 10001, "10001 Items is to much. A FifoList can grow with 10.000 items at a time max"},
      {-1, 10, 1, "Negative parameter is not allowed"},
      {0, 10, -1, "Negative parameter is not allowed"},
      // max below start is checked before negatives, and the size limits before negatives too.
      {0, -1, 1, "StartItems if more than MaxItems"},
      {-5, 100001, -1, "100001 Items is to much. A FifoList can contain 100.000 items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      TFIFOList<int> list(c.start, c.max, c.grow);
      EXPECT_EQ(c.message, "");
    } catch (const EFIFOList& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(TFIFOListTest, KeepsOrderAcrossWrapAndGrowth) {
  TFIFOList<int> list(4, 100, 3);
  int next_in = 0;
  int next_out = 0;
  // Move head and tail into the middle of the ring before it has to grow.
  for (int i = 0; i < 3; ++i) list.Push(std::make_unique<int>(next_in++));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*list.Pop(), next_out++);
  for (int i = 0; i < 10; ++i) list.Push(std::make_unique<int>(next_in++));
  EXPECT_EQ(list.Count(), 11u);
  EXPECT_EQ(list.Capacity(), 13u);  // 4 + 3 + 3 + 3
  EXPECT_EQ(*list.Peek(), next_out);
  while (auto item = list.Pop()) EXPECT_EQ(*item, next_out++);
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(list.Pop(), nullptr);
}

TEST(TFIFOListTest, ARingGrownByABurstGoesBackToItsStartSizeWhenDrained) {
  TFIFOList<int> list(16, 1024, 16);
  for (int i = 0; i < 200; ++i) list.Push(std::make_unique<int>(i));
  EXPECT_EQ(list.Capacity(), 208u);
  for (int i = 0; i < 199; ++i) EXPECT_EQ(*list.Pop(), i);
  EXPECT_EQ(list.Capacity(), 208u);  // kept while anything is queued
  EXPECT_EQ(*list.Pop(), 199);
  EXPECT_EQ(list.Capacity(), 16u);
  // Still a working ring, growing again when it must.
  for (int i = 0; i < 40; ++i) list.Push(std::make_unique<int>(i));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(*list.Pop(), i);
  EXPECT_EQ(list.Pop(), nullptr);
  // A ring that grew by less keeps its storage: no churn around the start size.
  for (int i = 0; i < 20; ++i) list.Push(std::make_unique<int>(i));
  while (list.Pop()) {
  }
  EXPECT_EQ(list.Capacity(), 48u);
}

// Pushes and pops interleaved so that head and tail wrap at every size the ring passes through,
// against a plain deque: order, count, and the capacity's steps (the storage behind it grows
// faster, which must not show).
TEST(TFIFOListTest, MatchesAPlainQueueThroughWrapsGrowthAndShrinking) {
  struct Case {
    long start, max, grow;
  };
  for (const Case c : {Case{16, 1024, 16}, Case{4, 100, 3}, Case{0, 50, 7}, Case{5, 5, 1}}) {
    TFIFOList<int> list(c.start, c.max, c.grow);
    std::deque<int> model;
    std::size_t capacity = static_cast<std::size_t>(c.start);
    unsigned seed = 12345;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
      seed = seed * 1103515245u + 12345u;
      // Phases of mostly pushing and mostly popping, so the ring fills, wraps and drains.
      const bool filling = (step / 500) % 2 == 0;
      const bool push = filling ? (seed >> 16) % 4 != 0 : (seed >> 16) % 4 == 0;
      if (push) {
        if (model.size() == static_cast<std::size_t>(c.max)) {
          EXPECT_TRUE(list.Full());
          EXPECT_THROW(list.Push(std::make_unique<int>(next)), EFIFOList);
          continue;
        }
        if (model.size() == capacity) {
          capacity = std::min(capacity + static_cast<std::size_t>(c.grow),
                              static_cast<std::size_t>(c.max));
        }
        list.Push(std::make_unique<int>(next));
        model.push_back(next++);
      } else {
        std::unique_ptr<int> item = list.Pop();
        if (model.empty()) {
          EXPECT_EQ(item, nullptr);
          continue;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(*item, model.front());
        model.pop_front();
        if (model.empty() && capacity >= 4 * std::max<std::size_t>(c.start, 1)) {
          capacity = static_cast<std::size_t>(c.start);
        }
      }
      ASSERT_EQ(list.Count(), model.size()) << "start " << c.start << " step " << step;
      ASSERT_EQ(list.Capacity(), capacity) << "start " << c.start << " step " << step;
    }
  }
}

TEST(TFIFOListTest, NullIsIgnoredAndTheMaximumHolds) {
  TFIFOList<int> list(2, 5, 2);
  list.Push(nullptr);
  EXPECT_EQ(list.Count(), 0u);
  for (int i = 0; i < 5; ++i) list.Push(std::make_unique<int>(i));
  EXPECT_EQ(list.Capacity(), 5u);  // the last step is cut to the maximum
  EXPECT_TRUE(list.Full());
  try {
    list.Push(std::make_unique<int>(5));
    ADD_FAILURE() << "no exception";
  } catch (const EFIFOList& error) {
    EXPECT_STREQ(error.what(), "Can't allocate needed memory");
  }
  EXPECT_EQ(list.Count(), 5u);
  EXPECT_EQ(*list.Pop(), 0);
  EXPECT_FALSE(list.Full());
}

TEST(TFIFOListTest, ZeroGrowthRefusesInsteadOfWritingPastTheRing) {
  TFIFOList<int> list(1, 10, 0);
  list.Push(std::make_unique<int>(1));
  EXPECT_TRUE(list.Full());
  EXPECT_THROW(list.Push(std::make_unique<int>(2)), EFIFOList);
  TFIFOList<int> empty(0, 0, 0);
  EXPECT_THROW(empty.Push(std::make_unique<int>(1)), EFIFOList);
}

struct Counted {
  explicit Counted(int* live) : live_(live) { ++*live_; }
  ~Counted() { --*live_; }
  int* live_;
};

TEST(TFIFOListTest, FreesWhatIsQueuedAndWhatItRefuses) {
  int live = 0;
  {
    TFIFOList<Counted> list(1, 2, 1);
    list.Push(std::make_unique<Counted>(&live));
    list.Push(std::make_unique<Counted>(&live));
    EXPECT_THROW(list.Push(std::make_unique<Counted>(&live)), EFIFOList);
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace net
