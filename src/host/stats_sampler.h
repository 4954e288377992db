// The statistics sampler: one process-wide thread that, once a second, takes a reading of every
// running server's counters into that server's ring (server_stats.h). Created by startup after
// the servers start and destroyed first at shutdown; its constructor and destructor run on one
// thread (the main thread).
#pragma once

#include <chrono>
#include <thread>

namespace host {

class StatsSampler {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};

  // Starts the thread: a pass every `interval`, the first one interval from now.
  explicit StatsSampler(std::chrono::milliseconds interval = kInterval);
  // Stops the thread (its wait ends at once) and joins it. Never throws.
  ~StatsSampler();
  StatsSampler(const StatsSampler&) = delete;
  StatsSampler& operator=(const StatsSampler&) = delete;

  // One pass over every running server, under the server-list lock (so no server stops in
  // between): a reading recorded into its ring, with one short hold of its packet buffer's lock;
  // or, for a server that was quiet at its last reading and has received nothing since, a
  // sample of zero added to its cell's run (stats_board.h) without touching the server. Any
  // thread; the sampler thread calls it every interval.
  static void SampleAll();

  // The beat of the sampler that runs now; zero while none runs. Any thread.
  static std::chrono::milliseconds ActiveInterval();

 private:
  void Run(const std::stop_token& stop);

  const std::chrono::milliseconds interval_;
  std::jthread thread_;
};

}  // namespace host
