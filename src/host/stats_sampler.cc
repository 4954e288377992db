#include "host/stats_sampler.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "host/server_object.h"
#include "host/stats_board.h"

namespace host {
namespace {

std::atomic<std::int64_t> g_active_interval_ms{0};

}  // namespace

StatsSampler::StatsSampler(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this](std::stop_token stop) { Run(stop); }) {
  g_active_interval_ms.store(interval.count(), std::memory_order_relaxed);
}

StatsSampler::~StatsSampler() {
  g_active_interval_ms.store(0, std::memory_order_relaxed);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds StatsSampler::ActiveInterval() {
  return std::chrono::milliseconds(g_active_interval_ms.load(std::memory_order_relaxed));
}

void StatsSampler::SampleAll() {
  std::optional<StatsReading> now;  // the time of this pass, taken once for the quiet servers
  ForEachStatsCell([&now](StatsCell& cell) REQUIRES(g_server_list_mutex) {
    const bool traffic = cell.traffic.exchange(false, std::memory_order_acq_rel);
    if (cell.quiet && !traffic) {
      if (!now) now = ZeroReadingNow();
      if (cell.run.Add(now->wall_ms, now->steady_ms)) return;
    }
    // Read after the flag was cleared: a datagram that comes in meanwhile sets it again.
    TServerObject& server = *cell.server;
    const std::optional<StatsReading> reading = server.ReadCounters();
    if (!reading) return;
    server.Stats().RecordQuiet(cell.run);
    cell.run = QuietRun{};
    server.Stats().Record(*reading);
    cell.quiet = reading->quiet;
  });
}

void StatsSampler::Run(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Passes keep to a fixed beat instead of drifting by each pass's own time; after a stall
  // (a suspended machine) the beat starts again from now instead of catching up in a burst.
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop.stop_requested()) {
    wake.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    try {
      SampleAll();
    } catch (const std::exception& e) {
      base::Log(base::MessageType::kError, base::MessageDepth::kAll, "SERVER",
                std::string("StatsSampler Exception: ") + e.what());
    } catch (...) {
      base::Log(base::MessageType::kError, base::MessageDepth::kAll, "SERVER",
                "StatsSampler Exception: unknown error");
    }
    next += interval_;
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + interval_;
  }
}

}  // namespace host
