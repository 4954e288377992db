#include "base/memory_trim.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <utility>

namespace base {

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this](std::stop_token stop) { Run(stop); }) {}

MemoryTrimmer::~MemoryTrimmer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::size_t MemoryTrimmer::FreeBytes() { return mallinfo2().fordblks; }

std::size_t MemoryTrimmer::ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0, pages_resident = 0;
  if (!(statm >> pages_total >> pages_resident)) return 0;
  return pages_resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t MemoryTrimmer::IdleResidentBytes() {
  const struct mallinfo2 info = mallinfo2();
  const std::size_t in_use = info.uordblks + info.hblkhd;
  const std::size_t resident = ResidentBytes();
  return resident > in_use ? resident - in_use : 0;
}

bool MemoryTrimmer::TrimIfWorthIt(std::size_t threshold) {
  // Resident memory that holds nothing in use: the allocator's free pages (and the program's own
  // code and stacks, which do not move). Freed pages taken back into use and freed again count
  // as well as fresh ones.
  const std::size_t idle = IdleResidentBytes();
  const std::size_t previous = std::exchange(last_idle_, idle);
  // A burst that is over leaves the figure still between two looks: then a smaller growth is
  // worth a trim too, so the tail of a burst does not stay for good.
  const std::size_t tail = threshold / 4;
  const bool quiet = idle < previous + tail && previous < idle + tail;
  const bool grown = idle >= idle_mark_ + threshold || (quiet && idle >= idle_mark_ + tail);
  if (!grown || FreeBytes() < tail) {
    // Nothing to give back and nothing moving: the next look would find the same.
    settled_ = quiet;
    return false;
  }
  settled_ = false;  // the next look sees where the trim left it
  malloc_trim(0);
  idle_mark_ = last_idle_ = IdleResidentBytes();
  return true;
}

std::chrono::nanoseconds MemoryTrimmer::ProcessCpuTime() {
  timespec now{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return {};
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool MemoryTrimmer::LookDue(std::chrono::nanoseconds cpu_used, std::chrono::nanoseconds elapsed) {
  const bool busy = elapsed.count() > 0 && static_cast<double>(cpu_used.count()) >
                                               kBusyShare * static_cast<double>(elapsed.count());
  if (busy && looks_put_off_ < kMaxLooksPutOff) {
    ++looks_put_off_;
    return false;
  }
  looks_put_off_ = 0;
  const bool idle = static_cast<double>(cpu_used.count()) <
                    kIdleShare * static_cast<double>(elapsed.count());
  if (!busy && idle && settled_ && looks_skipped_ < kMaxLooksSkipped) {
    ++looks_skipped_;
    return false;
  }
  looks_skipped_ = 0;
  return true;
}

void MemoryTrimmer::Run(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  auto cpu = ProcessCpuTime();
  auto wall = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    wake.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    const bool due =
        LookDue(ProcessCpuTime() - cpu, std::chrono::steady_clock::now() - wall);
    if (due) TrimIfWorthIt();
    // Measured after the look, so that its own walk does not make the next interval look busy.
    cpu = ProcessCpuTime();
    wall = std::chrono::steady_clock::now();
  }
}

}  // namespace base
