#include "net/events.h"

#include <system_error>

namespace net {

void TWindowsEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    signaled_ = true;
  }
  condition_.notify_one();
}

void TWindowsEvent::Reset() {
  std::lock_guard lock(mutex_);
  signaled_ = false;
}

TWindowsEvent::WaitResult TWindowsEvent::WaitFor(std::chrono::milliseconds timeout) {
  try {
    std::unique_lock lock(mutex_);
    if (!condition_.wait_for(lock, timeout, [this] { return signaled_; })) {
      return WaitResult::kTimeout;
    }
    signaled_ = false;
    return WaitResult::kSignaled;
  } catch (const std::system_error& error) {
    last_error_ = error.code().value();
    return WaitResult::kError;
  }
}

}  // namespace net
