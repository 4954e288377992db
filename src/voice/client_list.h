// The client list of one virtual server: the logged-in players in list order, with O(1) lookup
// by player id. Guarded by its own mutex, the "client-list lock": the listener holds it for each
// whole event; front ends take it to read players. Every member except Lock() and
// CountWithoutLock() requires the lock.
// Lock order: client list, then channel tree, then the packet buffer (docs/THREADS.md).
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/server_functions.h"
#include "voice/client_object.h"

namespace voice {

class ClientList {
 public:
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  std::mutex& Mutex() { return mutex_; }

  // Player id 0 never names a client.
  TClientObject* Find(PlayerId id) const {
    if (id == 0) return nullptr;
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  // First client in list order whose nick name equals `nick` with ASCII letters upper-cased.
  TClientObject* FindByNick(std::string_view nick) const {
    for (const auto& client : order_) {
      if (base::SameText(client->nick_name.view(), nick)) return client.get();
    }
    return nullptr;
  }

  bool ContainsConnectionId(std::uint32_t connection_id) const {
    return std::any_of(order_.begin(), order_.end(),
                       [&](const auto& c) { return c->connection_id == connection_id; });
  }

  // Appends `client`; its player id must not be in the list yet.
  TClientObject* Add(std::unique_ptr<TClientObject> client) {
    TClientObject* raw = client.get();
    by_id_[raw->player_id] = raw;
    order_.push_back(std::move(client));
    count_.store(order_.size(), std::memory_order_relaxed);
    return raw;
  }

  // Takes the client out of the list and hands it to the caller (null when unknown).
  std::unique_ptr<TClientObject> Remove(PlayerId id) {
    auto it = std::find_if(order_.begin(), order_.end(),
                           [&](const auto& c) { return c->player_id == id; });
    if (it == order_.end()) return nullptr;
    std::unique_ptr<TClientObject> client = std::move(*it);
    order_.erase(it);
    by_id_.erase(id);
    count_.store(order_.size(), std::memory_order_relaxed);
    return client;
  }

  // Frees every client (the server is stopping; its channel tree goes with it).
  void Clear() {
    by_id_.clear();
    order_.clear();
    count_.store(0, std::memory_order_relaxed);
  }

  std::size_t size() const { return order_.size(); }
  // The number of clients as of the last change, read without the lock: for the statistics
  // sampler, which must not make the listener wait.
  std::size_t CountWithoutLock() const { return count_.load(std::memory_order_relaxed); }
  bool empty() const { return order_.empty(); }
  // List order; stays valid until the next Add or Remove.
  const std::vector<std::unique_ptr<TClientObject>>& InOrder() const { return order_; }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TClientObject>> order_;
  std::unordered_map<PlayerId, TClientObject*> by_id_;
  std::atomic<std::size_t> count_{0};  // written under the lock, read without it
};

}  // namespace voice
