#include "base/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using std::chrono::seconds;

class LoginThrottleTest : public testing::Test {
 protected:
  void At(int second) { now_ = LoginThrottle::Clock::time_point{} + seconds(1000 + second); }
  // Number of RecordFailure calls that reported the start of a throttle.
  int FailAt(std::initializer_list<int> times, const std::string& address = "10.0.0.1") {
    int started = 0;
    for (int t : times) {
      At(t);
      if (throttle_.RecordFailure(address)) ++started;
    }
    return started;
  }

  LoginThrottle::Clock::time_point now_{};
  LoginThrottle throttle_{[this] { return now_; }};
};

TEST_F(LoginThrottleTest, FifthFailureWithinTheWindowThrottlesOnce) {
  EXPECT_EQ(FailAt({0, 10, 20, 30}), 0);
  EXPECT_TRUE(throttle_.Allows("10.0.0.1"));
  EXPECT_EQ(FailAt({59}), 1);
  EXPECT_FALSE(throttle_.Allows("10.0.0.1"));
  EXPECT_EQ(FailAt({60}), 0) << "a throttle period is reported only when it starts";
  EXPECT_TRUE(throttle_.Allows("10.0.0.2")) << "other addresses are not affected";
}

TEST_F(LoginThrottleTest, FailuresSpreadWiderThanTheWindowNeverThrottle) {
  EXPECT_EQ(FailAt({0, 20, 40, 60, 80, 100, 120}), 0);
  At(121);
  EXPECT_TRUE(throttle_.Allows("10.0.0.1"));
}

TEST_F(LoginThrottleTest, RefusedAttemptsKeepTheAddressThrottled) {
  FailAt({0, 1, 2, 3, 4});
  At(50);
  ASSERT_FALSE(throttle_.Allows("10.0.0.1"));
  throttle_.RecordFailure("10.0.0.1");  // the refused attempt counts
  At(100);
  EXPECT_FALSE(throttle_.Allows("10.0.0.1")) << "only 50 s since the last failure";
  At(110);
  EXPECT_TRUE(throttle_.Allows("10.0.0.1")) << "60 s without a failure end the throttle";
  EXPECT_EQ(FailAt({111}), 0) << "a fresh start: one failure is not five";
  EXPECT_TRUE(throttle_.Allows("10.0.0.1"));
}

TEST_F(LoginThrottleTest, SuccessForgetsEarlierFailures) {
  FailAt({0, 1, 2, 3});
  throttle_.RecordSuccess("10.0.0.1");
  EXPECT_EQ(FailAt({4, 5, 6, 7}), 0);
  EXPECT_TRUE(throttle_.Allows("10.0.0.1"));
}

TEST_F(LoginThrottleTest, MemoryStaysBoundedAndKeepsTheActiveAttacker) {
  FailAt({0, 1, 2, 3, 4}, "attacker");
  for (std::size_t i = 0; i < LoginThrottle::kMaxTracked + 50; ++i) {
    const int now = 10 + static_cast<int>(i / 1000);
    At(now);
    throttle_.RecordFailure("flood-" + std::to_string(i));
    if (i % 500 == 0) FailAt({now}, "attacker");  // keeps failing, so it is never the oldest
  }
  EXPECT_LE(throttle_.TrackedForTest(), LoginThrottle::kMaxTracked);
  EXPECT_FALSE(throttle_.Allows("attacker"));
  At(200);
  throttle_.RecordFailure("late");
  EXPECT_LE(throttle_.TrackedForTest(), 2u) << "entries whose window passed are forgotten first";
}

TEST(LoginGuardTest, GuessesAtOneAccountAreThrottledBetweenLoginsToAnother) {
  LoginThrottle::Clock::time_point now{std::chrono::seconds(1000)};
  LoginGuard guard([&] { return now; });
  int started = 0;
  for (int guess = 0; guess < 5; ++guess) {
    now += seconds(1);
    ASSERT_TRUE(guard.Allows("10.0.0.1", "Admin")) << "guess " << guess;
    if (guard.RecordFailure("10.0.0.1", "admin")) ++started;
    guard.RecordSuccess("mine");  // a good login to the guesser's own account in between
  }
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(guard.Allows("10.0.0.1", "admin"));
  EXPECT_FALSE(guard.Allows("10.0.0.9", "ADMIN")) << "the account is throttled from anywhere";
  EXPECT_FALSE(guard.Allows("10.0.0.1", "mine")) << "and the address for any account";
  EXPECT_TRUE(guard.Allows("10.0.0.9", "mine"));
  guard.RecordSuccess("admin");
  EXPECT_TRUE(guard.Allows("10.0.0.9", "admin")) << "a success clears its own account";
  EXPECT_FALSE(guard.Allows("10.0.0.1", "other")) << "but not the address";
  now += LoginThrottle::kWindow;
  EXPECT_TRUE(guard.Allows("10.0.0.1", "admin"));
}

// What a refused user is told: the time left until the key's window passes without a failure,
// rounded up, the longer of address and account; nothing before the throttle starts or after.
TEST(LoginGuardTest, RetryAfterCountsDownFromTheLastFailure) {
  LoginThrottle::Clock::time_point now{std::chrono::seconds(1000)};
  LoginGuard guard([&] { return now; });
  for (int guess = 0; guess < 4; ++guess) guard.RecordFailure("10.0.0.1", "admin");
  EXPECT_EQ(guard.RetryAfter("10.0.0.1", "admin"), seconds(0)) << "not throttled yet";
  guard.RecordFailure("10.0.0.1", "admin");
  EXPECT_EQ(guard.RetryAfter("10.0.0.1", "admin"), LoginThrottle::kWindow);
  now += std::chrono::milliseconds(20500);
  EXPECT_EQ(guard.RetryAfter("10.0.0.1", "someone"), seconds(40))
      << "the address alone, rounded up";
  EXPECT_EQ(guard.RetryAfter("10.0.0.9", "ADMIN"), seconds(40)) << "the account alone";
  EXPECT_EQ(guard.RetryAfter("10.0.0.9", "other"), seconds(0));
  guard.RecordFailure("10.0.0.9", "admin");
  EXPECT_EQ(guard.RetryAfter("10.0.0.1", "admin"), LoginThrottle::kWindow)
      << "the account's newer failure is the longer wait";
  now += LoginThrottle::kWindow;
  EXPECT_EQ(guard.RetryAfter("10.0.0.1", "admin"), seconds(0));
}

}  // namespace
}  // namespace base
