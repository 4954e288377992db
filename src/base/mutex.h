// Mutex and MutexLock: a std::mutex carrying Clang's thread-safety annotations, so that
// `clang++ -Wthread-safety` checks what each lock guards; RecursiveMutex for the few locks a
// holder takes again; CondVar to wait on a Mutex; and the annotation macros (GUARDED_BY,
// REQUIRES, ...). docs/THREADS.md lists every lock and the order they are taken in. Used on every
// floor; safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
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
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) CX_THREAD_ANNOTATION(lock_returned(x))
#endif
// Only for trampolines that call what their caller annotated (see TCXUDPListener::Guard).
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS CX_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// A mutex its holder may take again. The analysis cannot tell a second acquisition from a
// mistake, so only locks whose callers must join several self-locking operations into one are
// recursive; docs/THREADS.md names them and says why.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.Lock();
  }
  ~RecursiveMutexLock() RELEASE() { mutex_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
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

// A condition variable for a Mutex: the waits release the mutex while they sleep and hold it
// again when they return. Wake-ups may be spurious: the waiter re-checks its state.
class CondVar {
 public:
  // False when `deadline` passed without a notification.
  bool WaitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    // However the wait ends, the caller's scoped lock still owns the mutex.
    struct Keep {
      std::unique_lock<std::mutex>& lock;
      ~Keep() { lock.release(); }
    } keep{lock};
    return condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace base
