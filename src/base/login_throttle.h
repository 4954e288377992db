// Failed-login throttle of the administration front ends (query console and web administration),
// per key (a peer address, or an account name tried). Passwords that people choose can be
// short, so guessing must be slow: after kMaxFailures failed logins within kWindow, a key is
// refused without any check until kWindow has passed without a failure. Attempts
// refused that way count as failures too, so a client that keeps guessing stays refused. Each
// front end keeps one, shared by its connections; each operation takes the throttle's own lock,
// which nests inside nothing and calls out to nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"

namespace base {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  // Addresses tracked at once. Past this, addresses without a recent failure are forgotten
  // first, then the one whose last failure is oldest: memory stays bounded under a flood.
  static constexpr std::size_t kMaxTracked = 4096;

  // `now` is injectable so that tests need not sleep.
  explicit LoginThrottle(NowFn now = [] { return Clock::now(); });

  // False while `address` is throttled: the attempt must be refused without checking it, and
  // reported with RecordFailure.
  bool Allows(const std::string& address);
  // Counts a failed (or refused) attempt. True exactly when this failure starts a throttle
  // period for the address, so the caller can log it once.
  bool RecordFailure(const std::string& address);
  // A successful login forgets the address's failures.
  void RecordSuccess(const std::string& address);
  // How long `address` stays refused if no further failure comes: whole seconds, rounded up;
  // zero when it is not throttled.
  std::chrono::seconds RetryAfter(const std::string& address);

  std::size_t TrackedForTest();

 private:
  struct Entry {
    Clock::time_point failures[kMaxFailures];  // ring of the latest failure times
    int count = 0;                             // valid entries in `failures`
    int next = 0;
    Clock::time_point last_failure;
    bool throttled = false;
  };

  // True when the entry may be forgotten at `now`: its latest failure left the window.
  static bool Expired(const Entry& entry, Clock::time_point now);
  void MakeRoomLocked(Clock::time_point now) REQUIRES(mutex_);

  NowFn now_;
  Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

// The login throttle of a front end: failures are counted per peer address and, apart, per
// account name tried (cut to the 29 characters an account holds, ASCII case ignored), so neither
// many addresses against one account nor many accounts from one address escape it. An attempt
// is refused while either is throttled. A success forgets only its own account's failures: a
// guesser who logs in to an account of its own between guesses keeps its address's count.
// Thread-safe; each table has its own leaf lock.
class LoginGuard {
 public:
  explicit LoginGuard(LoginThrottle::NowFn now = [] { return LoginThrottle::Clock::now(); });

  bool Allows(const std::string& address, std::string_view account);
  // Counts a failed (or refused) attempt against both. True when this failure starts a throttle
  // period for either, so the caller can log it once.
  bool RecordFailure(const std::string& address, std::string_view account);
  void RecordSuccess(std::string_view account);
  // How long the attempt would stay refused: the longer wait of the two keys, zero when neither
  // is throttled. What a refused user is told to wait.
  std::chrono::seconds RetryAfter(const std::string& address, std::string_view account);

 private:
  static std::string AccountKey(std::string_view account);

  LoginThrottle addresses_;
  LoginThrottle accounts_;
};

}  // namespace base
