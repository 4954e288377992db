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

// Figures that the front ends report for a server.
struct ServerStatistics {
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::int64_t uptime_seconds = 0;
  std::size_t current_users = 0;
  std::size_t current_channels = 0;
  std::uint16_t max_users = 0;
};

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
  // Nothing on the server can change before a datagram arrives: no player, no connection,
  // nothing queued and the listener waiting.
  bool quiet = false;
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

// Passes of the statistics sampler that found a quiet server with nothing received since the
// pass before, kept apart from the ring so that such a pass touches nothing of the server: each
// one stands for a sample of zero (no player, no traffic). The passes keep to a fixed beat, so
// the samples lie evenly from `first_wall_ms` to `last_wall_ms`.
struct QuietRun {
  std::uint32_t beats = 0;
  std::int64_t first_wall_ms = 0;
  std::int64_t last_wall_ms = 0;
  std::int64_t last_steady_ms = 0;

  // Adds a pass at `wall_ms` / `steady_ms`. False, adding nothing, when the run is full (as
  // many passes as the ring holds) or the pass is off the run's beat (the sampler's beat started
  // again after a stall, or the clock was set): the run must be written out first.
  bool Add(std::int64_t wall_ms, std::int64_t steady_ms);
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

  // Writes the samples of `run`, a run of quiet passes since the last reading (the counters
  // stood still: the last reading is kept with the run's last time).
  void RecordQuiet(const QuietRun& run) EXCLUDES(mutex_);

  // Every sample, oldest first, followed by those of `pending`, a run not yet written: the
  // newest kCapacity of them.
  std::vector<StatsSample> Samples(const QuietRun& pending = {}) const EXCLUDES(mutex_);

  // The totals as of `now`, a reading taken after the last recorded one (or the totals as of the
  // last reading when `now` is null). Nothing is recorded; so a wrap between two readings is
  // seen only when the ring records at least once per wrap of the 32-bit counters (over 4
  // billion packets: hours even at full load).
  StatsTotals Totals(const StatsReading* now = nullptr) const EXCLUDES(mutex_);

 private:
  void PushLocked(const StatsSample& sample) REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::array<StatsSample, kCapacity> samples_ GUARDED_BY(mutex_){};
  std::size_t next_ GUARDED_BY(mutex_) = 0;  // where the next sample goes
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  StatsReading last_ GUARDED_BY(mutex_);
  StatsTotals totals_ GUARDED_BY(mutex_);
};

}  // namespace host
