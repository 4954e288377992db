#include "net/time_tools.h"

namespace net {
namespace {

class SteadyClockImpl : public Clock {
 public:
  Instant Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SteadyClock() {
  static const SteadyClockImpl clock;
  return clock;
}

Instant ManualClock::Now() const {
  return Instant(std::chrono::steady_clock::duration(ticks_.load(std::memory_order_relaxed)));
}

void ManualClock::Advance(std::chrono::milliseconds step) {
  ticks_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(step).count(),
                   std::memory_order_relaxed);
}

std::int64_t MillisecondsBetween(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool TPerformanceTime::ElapsedPast(std::int64_t lower_ms, std::int64_t upper_ms, bool restart) {
  const std::int64_t elapsed = MillisecondsUntil(clock_->Now());
  if (elapsed >= 0 && elapsed <= upper_ms) return elapsed > lower_ms;
  if (!restart) return true;
  Start();
  return false;
}

std::int64_t TPerformanceTime::Elapsed(std::int64_t bound_ms, bool restart_if_out_of_range) {
  const std::int64_t elapsed = MillisecondsUntil(clock_->Now());
  if (elapsed >= 0 && elapsed <= bound_ms) return elapsed;
  if (!restart_if_out_of_range) return -1;
  Start();
  return 0;
}

std::int64_t TPerformanceTime::ElapsedUntil(std::int64_t bound_ms, const TPerformanceTime& other) {
  const std::int64_t elapsed = MillisecondsUntil(other.start_);
  if (elapsed >= 0 && elapsed <= bound_ms) return elapsed;
  Start();
  return 0;
}

}  // namespace net
