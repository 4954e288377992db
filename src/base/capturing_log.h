// Test helper: a process log that keeps every entry in memory, each as
// "<type>|<depth>|<category>|<message>". Used by unit tests and fuzz targets only; safe from any
// thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace base {

class CapturingLog : public TLogObject {
 public:
  CapturingLog() {
    message_types = 0xFF;
    message_depths = 0xFF;
  }
  void DoLog(std::string_view message, std::string_view category, MessageType type,
             MessageDepth depth) override {
    MutexLock lock(mutex_);
    lines_.push_back(std::string(TypeName(type)) + "|" + std::string(DepthName(depth)) + "|" +
                     std::string(category) + "|" + std::string(message));
  }
  std::vector<std::string> Lines() {
    MutexLock lock(mutex_);
    return lines_;
  }
  // The number of entries that contain `text`.
  std::size_t Count(std::string_view text) {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  void Clear() {
    MutexLock lock(mutex_);
    lines_.clear();
  }

 private:
  Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

}  // namespace base
