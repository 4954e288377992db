/*
 * Turns successive counter readings of one server into per-second rate samples kept in a fixed
 * ring, plus running 64-bit totals. Record takes each reading's growth over the previous one
 * (last_), divides it by the steady-clock time between them, pushes the sample and folds the
 * growth into totals_. Quiet runs bypass readings: QuietRun::Add checks each pass against the
 * run's beat, and RecordQuiet or Samples spread the run's zero samples evenly from its first to
 * its last wall time.
 */
#include "host/server_stats.h"

#include <algorithm>
#include <chrono>

namespace host {
namespace {

// The growth of each counter from `before` to `after`, wraps included.
StatsTotals Growth(const StatsReading& before, const StatsReading& after) {
  // Each packet difference is cut to 32 bits before widening, so a wrap still gives the true step:
  // from kU32Max - 9 to 40 is 50. Byte counters wrap at 64 bits already.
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

// Growth scaled to one second of elapsed_ms, which callers keep positive: 300 packets over 1500 ms
// gives 200.
double PerSecond(std::uint64_t growth, std::int64_t elapsed_ms) {
  return static_cast<double>(growth) * 1000.0 / static_cast<double>(elapsed_ms);
}

// The time of pass `i` of `run` (0 = the first), the passes lying evenly over the run.
std::int64_t QuietWallMs(const QuietRun& run, std::uint32_t i) {
  // With fewer than two passes there is no beat to spread over; otherwise integer steps, so first
  // 2000, last 5000 and beats 4 put pass 2 at 2000 + 3000 * 2 / 3 = 4000.
  if (run.beats < 2) return run.last_wall_ms;
  return run.first_wall_ms + (run.last_wall_ms - run.first_wall_ms) * i / (run.beats - 1);
}

StatsSample QuietSample(const QuietRun& run, std::uint32_t i) {
  StatsSample sample;
  sample.wall_ms = QuietWallMs(run, i);
  return sample;
}

}  // namespace

bool QuietRun::Add(std::int64_t wall_ms, std::int64_t steady_ms) {
  if (beats >= StatsRing::kCapacity) return false;
  if (beats >= 2) {
    // Off the beat by more than a quarter of it: a pass is late (a stall) or the clock was set.
    const std::int64_t beat = (last_wall_ms - first_wall_ms) / (beats - 1);
    // Distance from where the next beat was due: with passes at 1000, 2000 and 3000 the beat is
    // 1000, so 4040 is 40 off and taken (under 250), while 4300 is 300 off and refused.
    const std::int64_t off = wall_ms - (last_wall_ms + beat);
    if (beat <= 0 || off > beat / 4 || off < -beat / 4) return false;
  }
  if (beats == 0) first_wall_ms = wall_ms;
  last_wall_ms = wall_ms;
  last_steady_ms = steady_ms;
  ++beats;
  return true;
}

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
  // An equal or earlier steady time would divide by zero or give a negative rate; refusing leaves
  // last_ and the totals untouched.
  if (elapsed_ms <= 0) return false;
  const StatsTotals growth = Growth(last_, reading);
  StatsSample sample;
  sample.wall_ms = reading.wall_ms;
  sample.players = reading.players;
  sample.packets_in_per_s = PerSecond(growth.packets_received, elapsed_ms);
  sample.packets_out_per_s = PerSecond(growth.packets_sent, elapsed_ms);
  sample.bytes_in_per_s = PerSecond(growth.bytes_received, elapsed_ms);
  sample.bytes_out_per_s = PerSecond(growth.bytes_sent, elapsed_ms);
  sample.resends_per_s = PerSecond(growth.resends, elapsed_ms);
  sample.round_trip_ms = reading.round_trip_ms;
  PushLocked(sample);
  totals_ = Sum(totals_, growth);
  last_ = reading;
  return true;
}

void StatsRing::RecordQuiet(const QuietRun& run) {
  if (run.beats == 0) return;
  base::MutexLock lock(mutex_);
  if (run.last_steady_ms <= last_.steady_ms) return;
  // Only the newest kCapacity can stay in the ring.
  const std::uint32_t skip =
      run.beats > kCapacity ? run.beats - static_cast<std::uint32_t>(kCapacity) : 0;
  for (std::uint32_t i = skip; i < run.beats; ++i) PushLocked(QuietSample(run, i));
  // The counters stay as they were, since the run saw none move; only the times advance, so the
  // next Record rates its growth over the time since the run's last pass.
  last_.wall_ms = run.last_wall_ms;
  last_.steady_ms = run.last_steady_ms;
  last_.players = 0;
  last_.round_trip_ms = 0;
}

void StatsRing::PushLocked(const StatsSample& sample) {
  samples_[next_] = sample;
  next_ = (next_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
}

std::vector<StatsSample> StatsRing::Samples(const QuietRun& pending) const {
  base::MutexLock lock(mutex_);
  // Ring samples come first and pending ones fill the rest: with count_ 600, next_ 25 and 4
  // pending beats, total is 600, from_ring 596 and oldest (25 + 600 - 596) % 600 = 29.
  const std::size_t total = std::min(count_ + pending.beats, kCapacity);
  const std::size_t from_ring = total - std::min<std::size_t>(pending.beats, total);
  std::vector<StatsSample> out;
  out.reserve(total);
  const std::size_t oldest = (next_ + kCapacity - from_ring) % kCapacity;
  for (std::size_t i = 0; i < from_ring; ++i) out.push_back(samples_[(oldest + i) % kCapacity]);
  for (std::uint32_t i = pending.beats - static_cast<std::uint32_t>(total - from_ring);
       i < pending.beats; ++i) {
    out.push_back(QuietSample(pending, i));
  }
  return out;
}

StatsTotals StatsRing::Totals(const StatsReading* now) const {
  base::MutexLock lock(mutex_);
  // Growth up to now goes into the returned copy only, so later Record calls still start from
  // last_.
  return now == nullptr ? totals_ : Sum(totals_, Growth(last_, *now));
}

}  // namespace host
