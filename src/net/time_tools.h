// Time for the connection layer: an injectable monotonic clock and TPerformanceTime, the
// millisecond stopwatch that times resends, round trips and connection time-outs. Built on
// std::chrono::steady_clock, so a span never turns negative at midnight or when the wall clock is
// set. A stopwatch has one owner (the packet buffer guards its connections' stopwatches); the
// clocks themselves are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace net {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};

// The process's monotonic clock.
const Clock& SteadyClock();

// A clock that moves only when told to: tests drive resends and time-outs with it.
class ManualClock : public Clock {
 public:
  Instant Now() const override;
  void Advance(std::chrono::milliseconds step);

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

// Whole milliseconds from `from` to `to` (truncated toward zero; negative when `to` is earlier).
std::int64_t MillisecondsBetween(Instant from, Instant to);

// A stopwatch reading `clock`, which must outlive it. Created started.
class TPerformanceTime {
 public:
  explicit TPerformanceTime(const Clock& clock) : clock_(&clock), start_(clock.Now()) {}

  // When the elapsed milliseconds lie in 0..upper_ms: true when they exceed lower_ms. Otherwise
  // true when `restart` is false; with `restart` the stopwatch restarts and the result is false.
  bool ElapsedPast(std::int64_t lower_ms, std::int64_t upper_ms, bool restart);

  // Milliseconds since the start. When negative or above bound_ms: -1, or with
  // `restart_if_out_of_range` the stopwatch restarts and the result is 0.
  std::int64_t Elapsed(std::int64_t bound_ms, bool restart_if_out_of_range);

  // Milliseconds from this stopwatch's start to `other`'s start. When negative or above bound_ms
  // this stopwatch restarts and the result is 0.
  std::int64_t ElapsedUntil(std::int64_t bound_ms, const TPerformanceTime& other);

  // Takes over `other`'s start time.
  void Assign(const TPerformanceTime& other) { start_ = other.start_; }

  void Start() { start_ = clock_->Now(); }

  // Milliseconds from the start to `now`, without any bound.
  std::int64_t MillisecondsUntil(Instant now) const { return MillisecondsBetween(start_, now); }
  Instant StartTime() const { return start_; }

 private:
  const Clock* clock_;
  Instant start_;
};

}  // namespace net
