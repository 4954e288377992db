#include "host/server_stats.h"

#include <chrono>

namespace host {
namespace {

// The growth of each counter from `before` to `after`, wraps included.
StatsTotals Growth(const StatsReading& before, const StatsReading& after) {
  return StatsTotals{
      static_cast<std::uint32_t>(after.packets_sent - before.packets_sent),
      static_cast<std::uint32_t>(after.packets_received - before.packets_received),
      after.bytes_sent - before.bytes_sent,
      after.bytes_received - before.bytes_received,
      static_cast<std::uint32_t>(after.resends - before.resends),
  };
}

StatsTotals Sum(const StatsTotals& a, const StatsTotals& b) {
  return StatsTotals{a.packets_sent + b.packets_sent, a.packets_received + b.packets_received,
                     a.bytes_sent + b.bytes_sent, a.bytes_received + b.bytes_received,
                     a.resends + b.resends};
}

double PerSecond(std::uint64_t growth, std::int64_t elapsed_ms) {
  return static_cast<double>(growth) * 1000.0 / static_cast<double>(elapsed_ms);
}

}  // namespace

StatsReading ZeroReadingNow() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  StatsReading reading;
  reading.wall_ms =
      duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  reading.steady_ms =
      duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return reading;
}

void StatsRing::Reset(const StatsReading& start) {
  base::MutexLock lock(mutex_);
  next_ = 0;
  count_ = 0;
  last_ = start;
  totals_ = StatsTotals{};
}

bool StatsRing::Record(const StatsReading& reading) {
  base::MutexLock lock(mutex_);
  const std::int64_t elapsed_ms = reading.steady_ms - last_.steady_ms;
  if (elapsed_ms <= 0) return false;
  const StatsTotals growth = Growth(last_, reading);
  StatsSample& sample = samples_[next_];
  sample.wall_ms = reading.wall_ms;
  sample.players = reading.players;
  sample.packets_in_per_s = PerSecond(growth.packets_received, elapsed_ms);
  sample.packets_out_per_s = PerSecond(growth.packets_sent, elapsed_ms);
  sample.bytes_in_per_s = PerSecond(growth.bytes_received, elapsed_ms);
  sample.bytes_out_per_s = PerSecond(growth.bytes_sent, elapsed_ms);
  sample.resends_per_s = PerSecond(growth.resends, elapsed_ms);
  sample.round_trip_ms = reading.round_trip_ms;
  next_ = (next_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
  totals_ = Sum(totals_, growth);
  last_ = reading;
  return true;
}

std::vector<StatsSample> StatsRing::Samples() const {
  base::MutexLock lock(mutex_);
  std::vector<StatsSample> out;
  out.reserve(count_);
  const std::size_t oldest = (next_ + kCapacity - count_) % kCapacity;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(samples_[(oldest + i) % kCapacity]);
  return out;
}

StatsTotals StatsRing::Totals(const StatsReading* now) const {
  base::MutexLock lock(mutex_);
  return now == nullptr ? totals_ : Sum(totals_, Growth(last_, *now));
}

}  // namespace host
