#include "web/web_request.h"

#include "base/log.h"

#include <algorithm>

#include "base/server_functions.h"

namespace web {

std::string ParamList::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (base::SameText(key, name)) return value;
  }
  return {};
}

bool ParamList::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& entry) { return base::SameText(entry.first, name); });
}

void ParamList::Set(std::string_view name, std::string value) {
  for (auto& [key, old_value] : entries_) {
    if (base::SameText(key, name)) {
      old_value = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::move(value));
}

void ParamList::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void ParamList::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& entry) { return base::SameText(entry.first, name); });
}

std::string Session::Value(std::string_view name) const {
  base::MutexLock lock(mutex_);
  return values_.Get(name);
}

void Session::SetValue(std::string_view name, std::string value) {
  base::MutexLock lock(mutex_);
  values_.Set(name, std::move(value));
}

ParamList Session::Snapshot() const {
  base::MutexLock lock(mutex_);
  return values_;
}

void Session::Touch(std::chrono::steady_clock::time_point now) {
  base::MutexLock lock(mutex_);
  last_used_ = now;
}

std::chrono::steady_clock::time_point Session::LastUsed() const {
  base::MutexLock lock(mutex_);
  return last_used_;
}

void LogWebException(std::string_view operation, std::string_view message) {
  base::Log(base::MessageType::kError, base::MessageDepth::kAll, "WEBINTERFACE",
            std::string(operation) + " Exception: " + std::string(message));
}

}  // namespace web
