// The figures one virtual server keeps over time: a ring of the last 600 samples (ten minutes at
// one a second) of players, traffic and loss rates and round trips, made from readings of the
// counters its packet buffer keeps anyway. The statistics sampler records into it; the web
// administration and the metrics front read it. Every member locks the ring's own mutex, a
// leaf: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/mutex.h"

namespace host {

// One reading of a server's counters. Packet and resend counters wrap at 32 bits, byte counters
// at 64: rates come from unsigned differences, so a wrap between two readings costs nothing.
struct StatsReading {
  std::int64_t wall_ms = 0;    // when, for display: milliseconds since the Unix epoch
  std::int64_t steady_ms = 0;  // when, for rates: a monotonic clock that no clock setting moves
  std::uint32_t players = 0;
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint32_t resends = 0;
  std::int32_t round_trip_ms = 0;  // the average over the server's connections; 0 with none
};

// One point of the ring: the rates since the reading before it.
struct StatsSample {
  std::int64_t wall_ms = 0;
  std::uint32_t players = 0;
  double packets_in_per_s = 0;
  double packets_out_per_s = 0;
  double bytes_in_per_s = 0;
  double bytes_out_per_s = 0;
  double resends_per_s = 0;
  std::int32_t round_trip_ms = 0;
};

// Counters since the server started, widened to 64 bits: they never go back while it runs.
struct StatsTotals {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t resends = 0;
};

// A reading of this instant with every counter at zero: what a server's counters are at start.
StatsReading ZeroReadingNow();

class StatsRing {
 public:
  static constexpr std::size_t kCapacity = 600;

  // Forgets every sample and takes `start` as the reading before the first: the server's
  // counters were zero then. Called at every start of the server, so a restarted server begins
  // with an empty ring.
  void Reset(const StatsReading& start) EXCLUDES(mutex_);

  // Adds the sample for the time since the last reading (the oldest sample goes when the ring
  // is full) and adds the differences to the totals. A counter below its last value has
  // wrapped around. False, recording nothing, when `reading` is not later than the last one.
  bool Record(const StatsReading& reading) EXCLUDES(mutex_);

  // Every sample, oldest first.
  std::vector<StatsSample> Samples() const EXCLUDES(mutex_);

  // The totals as of `now`, a reading taken after the last recorded one (or the totals as of the
  // last reading when `now` is null). Nothing is recorded; so a wrap between two readings is
  // seen only when the ring records at least once per wrap of the 32-bit counters (over 4
  // billion packets: hours even at full load).
  StatsTotals Totals(const StatsReading* now = nullptr) const EXCLUDES(mutex_);

 private:
  mutable base::Mutex mutex_;
  std::array<StatsSample, kCapacity> samples_ GUARDED_BY(mutex_){};
  std::size_t next_ GUARDED_BY(mutex_) = 0;  // where the next sample goes
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  StatsReading last_ GUARDED_BY(mutex_);
  StatsTotals totals_ GUARDED_BY(mutex_);
};

}  // namespace host
