// Synchronisation for the connection layer: TWindowsEvent, an auto-reset event on a condition
// variable that wakes the listener and sender threads, and Mutex, a std::mutex carrying Clang's
// thread-safety annotations so that `clang++ -Wthread-safety` checks what each lock guards. Both
// are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define CX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CX_THREAD_ANNOTATION(x)
#endif
#ifndef CAPABILITY
#define CAPABILITY(x) CX_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY CX_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) CX_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) CX_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) CX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) CX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) CX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) CX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

namespace voice {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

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
  std::mutex mutex_;
  std::condition_variable condition_;
  bool signaled_ = false;
  int last_error_ = 0;  // written only by the waiter that failed
};

}  // namespace voice
