// TWindowsEvent, the connection layer's auto-reset event on a condition variable that wakes the
// listener and sender threads. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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

  // Signals the event, then calls the hook when one is set.
  void Set();
  // A function that Set calls besides waking a waiter: for work that does not wait on the event
  // but runs on an event loop (LoopTask::Wake). Called inside whatever locks the caller of Set
  // holds, so it must only queue work. Set before the event is used, never changed afterwards.
  void SetHook(std::function<void()> hook) { hook_ = std::move(hook); }
  void Reset();
  WaitResult WaitFor(std::chrono::milliseconds timeout);
  int LastError() const { return last_error_; }

 private:
  base::Mutex mutex_;
  base::CondVar condition_;
  bool signaled_ GUARDED_BY(mutex_) = false;
  int last_error_ = 0;  // written only by the waiter that failed
  std::function<void()> hook_;
};

}  // namespace net
