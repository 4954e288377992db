#include "base/memory_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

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

bool MemoryTrimmer::TrimIfWorthIt(std::size_t threshold) {
  const std::size_t resident = ResidentBytes();
  const std::size_t free_bytes = FreeBytes();
  if (free_bytes < threshold) return false;
  // Something must have changed since the last trim: more memory freed (a burst that was under
  // way then has ended since), or pages taken back into use and freed again (the next burst).
  const auto distance = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };
  const bool first = resident_mark_ == 0;
  if (!first && distance(free_bytes, free_mark_) < threshold &&
      resident < resident_mark_ + threshold) {
    return false;
  }
  malloc_trim(0);
  resident_mark_ = ResidentBytes();
  free_mark_ = FreeBytes();
  return true;
}

void MemoryTrimmer::Run(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    wake.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    TrimIfWorthIt();
  }
}

}  // namespace base
