// The web administration's sessions by id: found by the "IDHTTPSESSIONID" cookie, made for a
// request without a known one, removed when closed or idle too long. Bounded, so a flood of
// cookie-less requests cannot exhaust memory. Every operation takes the table's own lock, a leaf
// (a session's lock is never taken inside it); any thread.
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

  static constexpr std::size_t kMaxSessions = 10000;

  // `now` is injectable so that tests need not sleep.
  explicit SessionTable(
      std::size_t max_sessions = kMaxSessions, NowFn now = [] { return Clock::now(); });

  // The session whose id is `id`, marked as used now; or, when `id` is empty or unknown, a new
  // session with a fresh id and its "StartTime" set (`created` tells which). When the table is
  // full, the session unused for longest is dropped to make room.
  std::shared_ptr<Session> FindOrCreate(std::string_view id, bool& created) EXCLUDES(mutex_);
  // Drops the session (the session page's "close"); a request still holding it finishes with it.
  void Remove(std::string_view id) EXCLUDES(mutex_);
  // Drops every session unused for `timeout` or longer; returns how many.
  std::size_t RemoveIdle(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
  std::size_t Size() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    Clock::time_point last_used;
    std::list<std::string>::iterator position;  // in `by_use_`
  };

  std::size_t max_sessions_;
  NowFn now_;
  mutable base::Mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
  // Ids from least to most recently used: the sweep and the eviction take from the front.
  std::list<std::string> by_use_ GUARDED_BY(mutex_);
};

}  // namespace web
