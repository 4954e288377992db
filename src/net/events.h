// TWindowsEvent, the connection layer's auto-reset event on a condition variable that wakes the
// listener and sender threads. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/mutex.h"

namespace net {

// An unnamed auto-reset event, initially not signalled: Set wakes one waiter (or the next one to
// wait), and a successful wait resets it. It carries no data; waiters re-check their state.
class TWindowsEvent {
 public:
  enum class WaitResult : std::uint8_t {
    kSignaled = 0,
    kTimeout = 1,
    kAbandoned = 2,  // kept for the result's numbering; a condition variable is never abandoned
    kError = 3,      // LastError() holds the system error code
  };

  void Set();
  void Reset();
  WaitResult WaitFor(std::chrono::milliseconds timeout);
  int LastError() const { return last_error_; }

 private:
  base::Mutex mutex_;
  base::CondVar condition_;
  bool signaled_ GUARDED_BY(mutex_) = false;
  int last_error_ = 0;  // written only by the waiter that failed
};

}  // namespace net
