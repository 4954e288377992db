#include "net/event_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace net {
namespace {

using std::chrono::milliseconds;

template <typename Done>
bool WaitUntil(Done&& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return done();
}

// Wakes from several threads at once make passes of each task, never two of one task at once,
// and every wake is followed by a pass that begins after it.
TEST(LoopTaskTest, WakesMakePassesThatNeverOverlap) {
  EventLoopPool pool(2);
  constexpr int kTasks = 4;
  std::atomic<int> inside[kTasks] = {};
  std::atomic<int> overlaps{0};
  std::atomic<int> wakes_seen[kTasks] = {};
  std::atomic<int> wakes_made[kTasks] = {};
  std::vector<std::shared_ptr<LoopTask>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(LoopTask::Make(pool.Loop(static_cast<std::size_t>(t)), [&, t] {
      if (++inside[t] > 1) ++overlaps;
      wakes_seen[t] = wakes_made[t].load();
      --inside[t];
      return LoopTask::kIdle;
    }));
  }
  std::vector<std::jthread> wakers;
  for (int w = 0; w < 3; ++w) {
    wakers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const int t = i % kTasks;
        ++wakes_made[t];
        tasks[static_cast<std::size_t>(t)]->Wake();
      }
    });
  }
  wakers.clear();
  for (int t = 0; t < kTasks; ++t) {
    EXPECT_TRUE(WaitUntil([&] { return wakes_seen[t] == wakes_made[t]; })) << t;
  }
  EXPECT_EQ(overlaps, 0);
  for (auto& task : tasks) task->Stop();
}

// A pass asks for the next by its result: at once, after a while, or not until woken; Stop ends
// it for good, timer included.
TEST(LoopTaskTest, ThePassSetsItsNextTurnAndStopEndsIt) {
  EventLoop loop;
  std::atomic<int> passes{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> third_at_ms{0};
  auto task = LoopTask::Make(loop, [&] {
    const int pass = ++passes;
    if (pass == 1) return milliseconds{0};   // again at once
    if (pass == 2) return milliseconds{50};  // again after 50 ms
    if (pass == 3) {
      third_at_ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                              start).count();
    }
    return LoopTask::kIdle;
  });
  task->Wake();
  ASSERT_TRUE(WaitUntil([&] { return passes == 3; }));
  EXPECT_GE(third_at_ms, 50);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(passes, 3);  // idle until woken
  task->Wake();
  ASSERT_TRUE(WaitUntil([&] { return passes == 4; }));
  task->Stop();
  task->Wake();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(passes, 4);
}

// A stop waits for the pass under way on the loop.
TEST(LoopTaskTest, StopWaitsForThePassUnderWay) {
  EventLoop loop;
  std::atomic<bool> in_pass{false};
  std::atomic<bool> finished{false};
  auto task = LoopTask::Make(loop, [&] {
    in_pass = true;
    std::this_thread::sleep_for(milliseconds(50));
    finished = true;
    return LoopTask::kIdle;
  });
  task->Wake();
  ASSERT_TRUE(WaitUntil([&] { return in_pass.load(); }));
  task->Stop();
  EXPECT_TRUE(finished);
}

// What the work raises reaches the caller, from another thread as on the loop's own (a socket
// whose first wait could not be armed must not look started), and the loop goes on serving.
TEST(EventLoopTest, RunAndWaitRaisesWhatTheWorkRaised) {
  EventLoop loop;
  EXPECT_THROW(loop.RunAndWait([] { throw std::runtime_error("no wait armed"); }),
               std::runtime_error);
  bool raised_on_loop = false;
  loop.RunAndWait([&] {
    try {
      loop.RunAndWait([] { throw std::runtime_error("nested"); });
    } catch (const std::runtime_error&) {
      raised_on_loop = true;
    }
  });
  EXPECT_TRUE(raised_on_loop);
  bool ran = false;
  loop.RunAndWait([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace net
