// The web administration's sessions by id: found by the "IDHTTPSESSIONID" cookie, made for a
// request without a known one, removed when closed or idle too long. Two pools, each bounded on
// its own: visitors' sessions, made for any request, and logged-in sessions, made only by a
// successful login. A flood of cookie-less requests thus evicts only other visitors, never an
// administrator. Every operation takes the table's own lock, a leaf (a session's lock is never
// taken inside it); any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "web/web_request.h"

namespace web {

// A new session id: 32 lowercase hex characters (128 bits) from std::random_device.
std::string NewSessionId();

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  enum class Pool { kVisitor = 0, kLoggedIn = 1 };

  // Sessions held in each pool at most.
  static constexpr std::size_t kMaxSessions = 10000;

  // `now` is injectable so that tests need not sleep.
  explicit SessionTable(
      std::size_t max_sessions = kMaxSessions, NowFn now = [] { return Clock::now(); });

  // The session whose id is `id`, marked as used now; or, when `id` is empty or unknown, a new
  // visitor's session with a fresh id and its "StartTime" set (`created` tells which). When the
  // visitors' pool is full, the visitor's session unused for longest is dropped to make room.
  std::shared_ptr<Session> FindOrCreate(std::string_view id, bool& created) EXCLUDES(mutex_);
  // Login and logout: drops the session `old_id` (its id no longer maps to anything) and makes
  // a new one with a fresh id in `pool`, its "StartTime" set; when that pool is full, its
  // session unused for longest is dropped to make room.
  std::shared_ptr<Session> Renew(std::string_view old_id, Pool pool) EXCLUDES(mutex_);
  // The session whose id is `id`, or null; nothing is made or marked used.
  std::shared_ptr<Session> Find(std::string_view id) const EXCLUDES(mutex_);
  // Drops the session (the session page's "close"); a request still holding it finishes with it.
  void Remove(std::string_view id) EXCLUDES(mutex_);
  // Drops every session unused for `timeout` or longer; returns how many.
  std::size_t RemoveIdle(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
  std::size_t Size() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    Clock::time_point last_used;
    Pool pool;
    std::list<std::string>::iterator position;  // in `by_use_` of its pool
  };

  std::list<std::string>& ByUse(Pool pool) REQUIRES(mutex_) {
    return by_use_[static_cast<int>(pool)];
  }
  // A new session in `pool` with a fresh id, after making room in that pool.
  std::shared_ptr<Session> AddLocked(Pool pool, Clock::time_point now) REQUIRES(mutex_);
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it) REQUIRES(mutex_);

  std::size_t max_sessions_;
  NowFn now_;
  mutable base::Mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
  // Each pool's ids from least to most recently used: the sweep and the eviction take from the
  // front.
  std::list<std::string> by_use_[2] GUARDED_BY(mutex_);
};

}  // namespace web
