#include "base/login_throttle.h"

#include <algorithm>

namespace base {

LoginThrottle::LoginThrottle(NowFn now) : now_(std::move(now)) {}

bool LoginThrottle::Expired(const Entry& entry, Clock::time_point now) {
  return now - entry.last_failure >= kWindow;
}

bool LoginThrottle::Allows(const std::string& address) {
  MutexLock lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return true;
  if (Expired(it->second, now_())) {
    entries_.erase(it);
    return true;
  }
  return !it->second.throttled;
}

bool LoginThrottle::RecordFailure(const std::string& address) {
  MutexLock lock(mutex_);
  const Clock::time_point now = now_();
  auto it = entries_.find(address);
  if (it != entries_.end() && Expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxTracked) MakeRoomLocked(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  entry.failures[entry.next] = now;
  entry.next = (entry.next + 1) % kMaxFailures;
  entry.count = std::min(entry.count + 1, kMaxFailures);
  entry.last_failure = now;
  if (entry.throttled) return false;
  // The ring is full and its oldest entry (the next slot) lies inside the window.
  if (entry.count == kMaxFailures && now - entry.failures[entry.next] < kWindow) {
    entry.throttled = true;
    return true;
  }
  return false;
}

void LoginThrottle::RecordSuccess(const std::string& address) {
  MutexLock lock(mutex_);
  entries_.erase(address);
}

std::chrono::seconds LoginThrottle::RetryAfter(const std::string& address) {
  MutexLock lock(mutex_);
  const auto it = entries_.find(address);
  if (it == entries_.end() || !it->second.throttled) return std::chrono::seconds(0);
  const Clock::duration left = it->second.last_failure + kWindow - now_();
  if (left <= Clock::duration::zero()) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(left);
}

std::size_t LoginThrottle::TrackedForTest() {
  MutexLock lock(mutex_);
  return entries_.size();
}

void LoginThrottle::MakeRoomLocked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return Expired(item.second, now); });
  if (entries_.size() < kMaxTracked) return;
  auto oldest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
  entries_.erase(oldest);
}

LoginGuard::LoginGuard(LoginThrottle::NowFn now) : addresses_(now), accounts_(now) {}

std::string LoginGuard::AccountKey(std::string_view account) {
  constexpr std::size_t kAccountTextLength = 29;
  std::string key(account.substr(0, kAccountTextLength));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool LoginGuard::Allows(const std::string& address, std::string_view account) {
  // Both are asked, so an expired entry of either is forgotten.
  const bool address_allowed = addresses_.Allows(address);
  const bool account_allowed = accounts_.Allows(AccountKey(account));
  return address_allowed && account_allowed;
}

bool LoginGuard::RecordFailure(const std::string& address, std::string_view account) {
  const bool address_started = addresses_.RecordFailure(address);
  const bool account_started = accounts_.RecordFailure(AccountKey(account));
  return address_started || account_started;
}

void LoginGuard::RecordSuccess(std::string_view account) {
  accounts_.RecordSuccess(AccountKey(account));
}

std::chrono::seconds LoginGuard::RetryAfter(const std::string& address, std::string_view account) {
  return std::max(addresses_.RetryAfter(address), accounts_.RetryAfter(AccountKey(account)));
}

}  // namespace base

