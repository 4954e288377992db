#include "net/events.h"

#include <system_error>

namespace net {

void TWindowsEvent::Set() {
  {
    base::MutexLock lock(mutex_);
    signaled_ = true;
  }
  condition_.NotifyOne();
  if (hook_) hook_();
}

void TWindowsEvent::Reset() {
  base::MutexLock lock(mutex_);
  signaled_ = false;
}

TWindowsEvent::WaitResult TWindowsEvent::WaitFor(std::chrono::milliseconds timeout) {
  try {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock lock(mutex_);
    while (!signaled_) {
      if (!condition_.WaitUntil(mutex_, deadline) && !signaled_) return WaitResult::kTimeout;
    }
    signaled_ = false;
    return WaitResult::kSignaled;
  } catch (const std::system_error& error) {
    last_error_ = error.code().value();
    return WaitResult::kError;
  }
}

}  // namespace net
