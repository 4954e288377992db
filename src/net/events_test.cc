#include "net/events.h"

#include <gtest/gtest.h>

#include <thread>

namespace net {
namespace {

using std::chrono::milliseconds;
using WaitResult = TWindowsEvent::WaitResult;

TEST(TWindowsEventTest, AutoResetsOnEachSuccessfulWait) {
  TWindowsEvent event;
  EXPECT_EQ(event.WaitFor(milliseconds(0)), WaitResult::kTimeout);  // created not signalled
  event.Set();
  event.Set();  // setting twice still releases one wait
  EXPECT_EQ(event.WaitFor(milliseconds(0)), WaitResult::kSignaled);
  EXPECT_EQ(event.WaitFor(milliseconds(0)), WaitResult::kTimeout);
  event.Set();
  event.Reset();
  EXPECT_EQ(event.WaitFor(milliseconds(0)), WaitResult::kTimeout);
}

TEST(TWindowsEventTest, SetFromAnotherThreadWakesTheWaiter) {
  TWindowsEvent event;
  std::jthread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
  });
  // Generous bound: the test fails only if the wake-up is lost entirely.
  EXPECT_EQ(event.WaitFor(milliseconds(10000)), WaitResult::kSignaled);
}

}  // namespace
}  // namespace net
