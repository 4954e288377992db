// The client list of one virtual server: the logged-in players in list order, with O(1) lookup
// by player id. Guarded by its own mutex, the "client-list lock": the listener holds it for each
// whole event; front ends take it (base::MutexLock on mutex()) to read players. Every member
// except mutex() and CountWithoutLock() requires the lock, and the analysis checks it.
// Lock order: client list, then channel tree, then the packet buffer (docs/THREADS.md).
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/server_functions.h"
#include "voice/client_object.h"

namespace voice {

class ClientList {
 public:
  base::Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

  // Player id 0 never names a client.
  TClientObject* Find(PlayerId id) const REQUIRES(mutex_) {
    if (id == 0) return nullptr;
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  // First client in list order whose nick name equals `nick` with ASCII letters upper-cased.
  // O(1) when no client has it: guest naming asks for one free name after another.
  TClientObject* FindByNick(std::string_view nick) const REQUIRES(mutex_) {
    if (!NickInUse(nick)) return nullptr;
    for (const auto& client : order_) {
      if (base::SameText(client->nick_name.view(), nick)) return client.get();
    }
    return nullptr;
  }

  // True when a listed client's nick name equals `nick` ignoring the case of ASCII letters. O(1).
  bool NickInUse(std::string_view nick) const REQUIRES(mutex_) {
    return nicks_.contains(base::UpperCase(nick));
  }

  // The smallest n from 1 up for which `stem` followed by n in decimal is no listed client's
  // nick name. Remembers per stem a number below which all are taken (forgotten whenever a client
  // leaves), so that naming a crowd of guests does not test every taken number again each time.
  int FreeNumberedNick(std::string_view stem) REQUIRES(mutex_) {
    if (number_floors_.size() > kMaxNumberFloors) number_floors_.clear();
    int& floor = number_floors_[base::UpperCase(stem)];
    int n = std::max(floor, 1);
    while (NickInUse(std::string(stem) + std::to_string(n))) ++n;
    floor = n;
    return n;
  }

  bool ContainsConnectionId(std::uint32_t connection_id) const REQUIRES(mutex_) {
    return connection_ids_.contains(connection_id);
  }

  // The key of a login request's source, IPv4 address and UDP port; never 0 for a real peer.
  static std::uint64_t LoginSourceKey(std::uint32_t ipv4_be, std::uint16_t port) {
    return (std::uint64_t{ipv4_be} << 16) | port;
  }

  // The client whose login request came from `source` (LoginSourceKey) and who has not sent
  // login step 3 yet, or null. O(1): a lossy link repeats login requests, and a repeat must be
  // recognised as one however many clients are logging in.
  TClientObject* FindLoggingInFrom(std::uint64_t source) const REQUIRES(mutex_) {
    if (source == 0) return nullptr;
    auto it = logging_in_by_source_.find(source);
    return it == logging_in_by_source_.end() ? nullptr : Find(it->second);
  }

  // Ends FindLoggingInFrom's answer for `client` (its login step 3 has come).
  void LoginStepped(TClientObject& client) REQUIRES(mutex_) {
    auto it = logging_in_by_source_.find(client.login_source);
    // A later login from the same source may have taken the entry over: only one's own goes.
    if (it != logging_in_by_source_.end() && it->second == client.player_id) {
      logging_in_by_source_.erase(it);
    }
    client.login_source = 0;
  }

  // Appends `client`; its player id must not be in the list yet. Its nick name and connection
  // id must stay as they are while it is listed (both are fixed at login). A client with a
  // `login_source` is found by FindLoggingInFrom until LoginStepped or its removal.
  TClientObject* Add(std::unique_ptr<TClientObject> client) REQUIRES(mutex_) {
    TClientObject* raw = client.get();
    by_id_[raw->player_id] = raw;
    if (raw->login_source != 0) logging_in_by_source_[raw->login_source] = raw->player_id;
    ++nicks_[base::UpperCase(raw->nick_name.view())];
    ++connection_ids_[raw->connection_id];
    order_.push_back(std::move(client));
    count_.store(order_.size(), std::memory_order_relaxed);
    return raw;
  }

  // Takes the client out of the list and hands it to the caller (null when unknown).
  std::unique_ptr<TClientObject> Remove(PlayerId id) REQUIRES(mutex_) {
    auto found = by_id_.find(id);
    if (id == 0 || found == by_id_.end()) return nullptr;
    const TClientObject* raw = found->second;
    // Leave storms remove players from the end of the list as often as from the front: search
    // from the end, where the latest logins are.
    auto it =
        std::find_if(order_.rbegin(), order_.rend(), [&](const auto& c) { return c.get() == raw; });
    std::unique_ptr<TClientObject> client = std::move(*it);
    order_.erase(std::next(it).base());
    by_id_.erase(found);
    if (client->login_source != 0) LoginStepped(*client);
    Forget(nicks_, base::UpperCase(client->nick_name.view()));
    Forget(connection_ids_, client->connection_id);
    number_floors_.clear();  // a number below a floor may be free now
    count_.store(order_.size(), std::memory_order_relaxed);
    return client;
  }

  // Frees every client (the server is stopping; its channel tree goes with it).
  void Clear() REQUIRES(mutex_) {
    by_id_.clear();
    logging_in_by_source_.clear();
    nicks_.clear();
    connection_ids_.clear();
    number_floors_.clear();
    order_.clear();
    count_.store(0, std::memory_order_relaxed);
  }

  std::size_t size() const REQUIRES(mutex_) { return order_.size(); }
  // The number of clients as of the last change, read without the lock: for the statistics
  // sampler, which must not make the listener wait.
  std::size_t CountWithoutLock() const { return count_.load(std::memory_order_relaxed); }
  bool empty() const REQUIRES(mutex_) { return order_.empty(); }
  // List order; stays valid until the next Add or Remove.
  const std::vector<std::unique_ptr<TClientObject>>& InOrder() const REQUIRES(mutex_) {
    return order_;
  }

 private:
  template <typename Map, typename Key>
  static void Forget(Map& counts, const Key& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }

  base::Mutex mutex_;
  std::vector<std::unique_ptr<TClientObject>> order_ GUARDED_BY(mutex_);
  boost::unordered_flat_map<PlayerId, TClientObject*> by_id_ GUARDED_BY(mutex_);
  // Login source -> player id of the clients listed with a login_source.
  boost::unordered_flat_map<std::uint64_t, PlayerId> logging_in_by_source_ GUARDED_BY(mutex_);
  // How many listed clients have each nick name (upper-cased) and each connection id.
  std::unordered_map<std::string, std::size_t> nicks_ GUARDED_BY(mutex_);
  std::unordered_map<std::uint32_t, std::size_t> connection_ids_ GUARDED_BY(mutex_);
  // FreeNumberedNick: per upper-cased stem, a number below which every numbered nick is taken.
  static constexpr std::size_t kMaxNumberFloors = 1024;
  std::unordered_map<std::string, int> number_floors_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> count_{0};  // written under the lock, read without it
};

}  // namespace voice
