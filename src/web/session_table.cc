/*
 * Keeps the web sessions in one map from id to entry, plus one list of ids per pool, ordered from
 * least to most recently used. Each entry holds its own position in its list, so touching or
 * erasing a session needs no search. Every table change happens under mutex_, and the *Locked
 * helpers expect it to be held already. New sessions get a random 32-hex-digit id, and their
 * "StartTime" value is set only after the table lock is released.
 */
#include "web/session_table.h"

#include <ctime>
#include <random>


namespace web {
namespace {

// "StartTime": the date and time in the locale's short date and time forms.
std::string StartTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  // strftime returns 0 when the text does not fit in the buffer, and then the value is an empty
  // string.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%x %X", &local);
  return std::string(buffer, n);
}

}  // namespace

std::string NewSessionId() {
  // A session id is the whole of a logged-in browser's credential: it must not be guessable
  // from earlier ids, so it comes from the system's entropy source, not a seeded generator.
  thread_local std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = device();
    // Each device() call gives 32 bits, written as 8 hex digits from the lowest nibble up. Four
    // words make the 32 characters reserved above.
    for (int i = 0; i < 8; ++i, bits >>= 4) id.push_back(kHex[bits & 0x0F]);
  }
  return id;
}

SessionTable::SessionTable(std::size_t max_sessions, NowFn now)
    : max_sessions_(max_sessions == 0 ? 1 : max_sessions), now_(std::move(now)) {}

std::shared_ptr<Session> SessionTable::AddLocked(Pool pool, Clock::time_point now) {
  std::list<std::string>& by_use = ByUse(pool);
  // Only sessions of the same pool are evicted, oldest first, until there is room. With a limit of
  // 2 and two sessions in the pool, the older one is erased before the new one is added.
  while (!by_use.empty() && by_use.size() >= max_sessions_) {
    EraseLocked(sessions_.find(by_use.front()));
  }
  std::string id = NewSessionId();
  while (sessions_.count(id) != 0) id = NewSessionId();
  auto session = std::make_shared<Session>(id);
  by_use.push_back(id);
  // The stored list iterator stays valid, because std::list iterators survive splice and the
  // erasure of other elements.
  sessions_.emplace(std::move(id), Entry{session, now, pool, std::prev(by_use.end())});
  return session;
}

void SessionTable::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  ByUse(it->second.pool).erase(it->second.position);
  sessions_.erase(it);
}

namespace {

// The session's own lock is taken only after the table's is released.
void StartSession(Session& session, SessionTable::Clock::time_point now) {
  session.Touch(now);
  try {
    session.SetValue("StartTime", StartTimeText());
  } catch (const std::exception& e) {
    LogWebException("HTTPServerSessionStart", e.what());
  }
}

}  // namespace

std::shared_ptr<Session> SessionTable::FindOrCreate(std::string_view id, bool& created) {
  const Clock::time_point now = now_();
  std::shared_ptr<Session> session;
  {
    base::MutexLock lock(mutex_);
    if (!id.empty()) {
      auto it = sessions_.find(std::string(id));
      if (it != sessions_.end()) {
        it->second.last_used = now;
        std::list<std::string>& by_use = ByUse(it->second.pool);
        // Moving the id to the end of its list marks it as most recently used, which keeps each
        // list ordered for RemoveIdle and AddLocked.
        by_use.splice(by_use.end(), by_use, it->second.position);
        session = it->second.session;
      }
    }
    created = !session;
    // An empty id or an unknown one gets a fresh visitor session, and `created` tells the caller
    // the id has changed.
    if (created) session = AddLocked(Pool::kVisitor, now);
  }
  if (created) {
    StartSession(*session, now);
  } else {
    session->Touch(now);
  }
  return session;
}

std::shared_ptr<Session> SessionTable::Renew(std::string_view old_id, Pool pool) {
  const Clock::time_point now = now_();
  std::shared_ptr<Session> session;
  {
    base::MutexLock lock(mutex_);
    // The old id stops working at once. When it is unknown, only the new session is created, in
    // the given pool.
    if (auto it = sessions_.find(std::string(old_id)); it != sessions_.end()) EraseLocked(it);
    session = AddLocked(pool, now);
  }
  StartSession(*session, now);
  return session;
}

std::shared_ptr<Session> SessionTable::Find(std::string_view id) const {
  base::MutexLock lock(mutex_);
  const auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second.session;
}

void SessionTable::Remove(std::string_view id) {
  base::MutexLock lock(mutex_);
  if (auto it = sessions_.find(std::string(id)); it != sessions_.end()) EraseLocked(it);
}

std::size_t SessionTable::RemoveIdle(std::chrono::milliseconds timeout) {
  const Clock::time_point now = now_();
  base::MutexLock lock(mutex_);
  std::size_t removed = 0;
  for (std::list<std::string>& by_use : by_use_) {
    while (!by_use.empty()) {
      auto it = sessions_.find(by_use.front());
      // Each list runs from oldest to newest use, so the first session still inside the timeout
      // ends the scan of that pool. With a 30-minute timeout, a front entry used 10 minutes ago
      // stops the scan.
      if (now - it->second.last_used < timeout) break;  // the rest were used later still
      EraseLocked(it);
      ++removed;
    }
  }
  return removed;
}

std::size_t SessionTable::Size() const {
  base::MutexLock lock(mutex_);
  return sessions_.size();
}

}  // namespace web
