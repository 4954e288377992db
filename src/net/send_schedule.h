// TimerHeap: one timer per position (a connection's place in the buffer's list), earliest first;
// timers due at the same instant come out in the order they were set. SendSchedule: which
// connections of a packet buffer may have a packet to send, so that the sender finds the
// next one in round-robin order without visiting every idle connection. Connections are named by
// their position in the buffer's list. A position is "ready" when it has queued output, and a
// timer (the resend time of its command in flight) makes it ready when it expires. Marks may be
// stale in one direction only: a ready position may turn out to have nothing, but a position that
// has something must be ready. Not locked: the packet buffer guards it with its list lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/time_tools.h"

namespace net {

class TimerHeap {
 public:
  struct Due {
    Instant when;
    std::size_t index;
  };
  // `count` positions, no timers.
  void Reset(std::size_t count);
  // Grows to `count` positions (never fewer); existing timers stay.
  void Grow(std::size_t count);
  std::size_t Count() const { return heap_pos_.size(); }

  // Sets (or moves) the one timer of `index` to `when`, behind timers already set for `when`.
  void Arm(std::size_t index, Instant when);
  void Disarm(std::size_t index);
  // The timer of `index`, or nullopt when none is armed.
  std::optional<Instant> When(std::size_t index) const;
  // The earliest timer.
  std::optional<Due> Earliest() const;

 private:
  static constexpr std::size_t kNotInHeap = static_cast<std::size_t>(-1);
  struct Timer {
    Instant when;
    std::uint64_t order;  // ties on `when` go in arming order
    std::size_t index;
    bool Before(const Timer& other) const {
      return when < other.when || (when == other.when && order < other.order);
    }
  };

  void SiftUp(std::size_t pos);
  void SiftDown(std::size_t pos);
  void Place(std::size_t pos, Timer timer);
  void RemoveAt(std::size_t pos);

  std::vector<Timer> heap_;            // binary min-heap
  std::vector<std::size_t> heap_pos_;  // per position: its slot in heap_, or kNotInHeap
  std::uint64_t next_order_ = 0;
};

class SendSchedule {
 public:
  // `count` positions, none ready, no timers.
  void Reset(std::size_t count);
  // Grows to `count` positions (never fewer); marks and timers of existing positions stay.
  void Grow(std::size_t count);
  std::size_t Count() const { return timers_.Count(); }

  void MarkReady(std::size_t index);
  void ClearReady(std::size_t index);
  bool IsReady(std::size_t index) const;
  // The first ready position at or after `from`, wrapping around to the front; nullopt when none.
  // `from` must be below Count().
  std::optional<std::size_t> NextReady(std::size_t from) const;

  // Sets (or moves) the one timer of `index` to `when`.
  void ArmTimer(std::size_t index, Instant when) { timers_.Arm(index, when); }
  void DisarmTimer(std::size_t index) { timers_.Disarm(index); }
  // Marks ready, and disarms, every position whose timer is at or before `now`.
  void PromoteExpired(Instant now);
  // The earliest armed timer.
  std::optional<Instant> EarliestTimer() const;

 private:
  std::vector<std::uint64_t> ready_bits_;
  TimerHeap timers_;
};

}  // namespace net
