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
    for (int i = 0; i < 8; ++i, bits >>= 4) id.push_back(kHex[bits & 0x0F]);
  }
  return id;
}

SessionTable::SessionTable(std::size_t max_sessions, NowFn now)
    : max_sessions_(max_sessions == 0 ? 1 : max_sessions), now_(std::move(now)) {}

std::shared_ptr<Session> SessionTable::FindOrCreate(std::string_view id, bool& created) {
  const Clock::time_point now = now_();
  std::shared_ptr<Session> session;
  {
    base::MutexLock lock(mutex_);
    if (!id.empty()) {
      auto it = sessions_.find(std::string(id));
      if (it != sessions_.end()) {
        it->second.last_used = now;
        by_use_.splice(by_use_.end(), by_use_, it->second.position);
        session = it->second.session;
      }
    }
    if (!session) {
      while (sessions_.size() >= max_sessions_ && !by_use_.empty()) {
        sessions_.erase(by_use_.front());
        by_use_.pop_front();
      }
      std::string new_id = NewSessionId();
      while (sessions_.count(new_id) != 0) new_id = NewSessionId();
      session = std::make_shared<Session>(new_id);
      by_use_.push_back(new_id);
      sessions_.emplace(std::move(new_id), Entry{session, now, std::prev(by_use_.end())});
      created = true;
    } else {
      created = false;
    }
  }
  // The session's own lock is taken only after the table's is released.
  session->Touch(now);
  if (created) {
    try {
      session->SetValue("StartTime", StartTimeText());
    } catch (const std::exception& e) {
      LogWebException("HTTPServerSessionStart", e.what());
    }
  }
  return session;
}

void SessionTable::Remove(std::string_view id) {
  base::MutexLock lock(mutex_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return;
  by_use_.erase(it->second.position);
  sessions_.erase(it);
}

std::size_t SessionTable::RemoveIdle(std::chrono::milliseconds timeout) {
  const Clock::time_point now = now_();
  base::MutexLock lock(mutex_);
  std::size_t removed = 0;
  while (!by_use_.empty()) {
    auto it = sessions_.find(by_use_.front());
    if (now - it->second.last_used < timeout) break;  // the rest were used later still
    sessions_.erase(it);
    by_use_.pop_front();
    ++removed;
  }
  return removed;
}

std::size_t SessionTable::Size() const {
  base::MutexLock lock(mutex_);
  return sessions_.size();
}

}  // namespace web
