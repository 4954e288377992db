// Handing freed memory back to the system after a burst. A join or leave storm queues hundreds of
// thousands of small notices; once they are sent and freed, the allocator keeps their pages for
// reuse, so the process would stay at its peak size for good. MemoryTrimmer looks every few
// seconds at the process's resident memory that holds nothing in use and returns the free pages
// (malloc_trim) when that has grown by a threshold since its last trim. Process-wide; started
// once by startup.
//
// A look is not free: the allocator's figures come from a walk over every free block under the
// allocator's locks, which holds up every thread that allocates meanwhile (after a storm,
// hundreds of thousands of blocks). So while the process is busy (it used more than kBusyShare of
// a core since the last look), the look waits for a quieter interval, at most kMaxLooksPutOff
// times in a row: in the middle of a storm the freed pages are about to be taken again anyway.
// Nor does it look while nothing happens: once a look found the figure settled, an interval in
// which the process used under kIdleShare of a core cannot have freed enough to matter, and the
// walk over memory nobody touched costs more than it could return (on a virtual machine, touching
// cold pages costs tens of microseconds each). Such looks are skipped, at most kMaxLooksSkipped in
// a row.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace base {

class MemoryTrimmer {
 public:
  static constexpr std::chrono::milliseconds kInterval{2000};
  // Idle resident memory (bytes) that must have piled up since the last trim before the next.
  static constexpr std::size_t kThresholdBytes = std::size_t{4} << 20;
  static constexpr double kBusyShare = 0.25;
  static constexpr int kMaxLooksPutOff = 15;  // 30 s at the usual interval: longer than a storm
  static constexpr double kIdleShare = 0.02;
  static constexpr int kMaxLooksSkipped = 30;  // a minute at the usual interval

  // Starts the thread: a look every `interval`, the first one interval from now.
  explicit MemoryTrimmer(std::chrono::milliseconds interval = kInterval);
  // Stops the thread (its wait ends at once) and joins it. Never throws.
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // One look: trims when the resident memory that holds nothing in use has grown by `threshold`
  // since the last trim, or by a quarter of it and stayed there since the previous look (a burst
  // is over); returns true when it trimmed. The thread calls it every interval; tests call it
  // directly.
  bool TrimIfWorthIt(std::size_t threshold = kThresholdBytes);

  // Whether the look of this interval happens, given the CPU time the process used in it and the
  // interval's length: not while busy, unless kMaxLooksPutOff looks have been put off in a row;
  // nor while idle after a look that found the figure settled, unless kMaxLooksSkipped looks have
  // been skipped in a row. The thread asks it every interval; tests call it directly.
  bool LookDue(std::chrono::nanoseconds cpu_used, std::chrono::nanoseconds elapsed);

  // CPU time used by the whole process so far.
  static std::chrono::nanoseconds ProcessCpuTime();
  // Bytes the allocator holds free (in its heaps, not yet returned).
  static std::size_t FreeBytes();
  // The process's resident size in bytes; 0 when unknown.
  static std::size_t ResidentBytes();
  // The resident size less what the allocator has handed out and not had back.
  static std::size_t IdleResidentBytes();
  // Whether the last look found the figure where the look before left it, with nothing to trim.
  bool Settled() const { return settled_; }

 private:
  void Run(const std::stop_token& stop);

  const std::chrono::milliseconds interval_;
  // IdleResidentBytes right after the last trim (thread only, or the caller of TrimIfWorthIt).
  std::size_t idle_mark_ = 0;
  std::size_t last_idle_ = 0;  // at the previous look
  int looks_put_off_ = 0;       // in a row, by LookDue
  int looks_skipped_ = 0;       // in a row, by LookDue
  bool settled_ = false;        // see Settled
  std::jthread thread_;
};

}  // namespace base
