// TTCPQuery: the line-oriented TCP administration console of the process. One accept thread,
// and one thread per connection running that connection's handlers one line at a time, so that
// connections never wait for each other. Created by startup when "TCPQueryPort" is above 0 and
// destroyed at shutdown, which closes every connection and joins every thread. Create and the
// destructor are called from the main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace query {

class TTCPQuery {
 public:
  // Connections served at once; a further one is closed as soon as it is accepted.
  static constexpr std::size_t kMaxConnections = 100;
  // Connections from one peer address at once, so that one host cannot take every slot and
  // lock the administrators out; a further one from that address is closed at once.
  static constexpr std::size_t kMaxConnectionsPerAddress = 8;
  // A connection that is not logged in is closed after this long without input; a logged-in
  // one is never closed for idleness. CHORVALIX_QUERY_IDLE_TIMEOUT_MS in the environment, read
  // by Create, replaces it (tests).
  static constexpr std::chrono::milliseconds kIdleTimeout{60'000};
  // Reply bytes a connection may hold back for a peer that does not read: past this the
  // connection stops reading lines until the peer has taken its output.
  static constexpr std::size_t kMaxPendingOutput = 1 << 20;

  // Listens on `port` of `bound_ip` (every local IPv4 address when empty) and starts accepting.
  // Null, after logging "TTCPQuery.Create: unable to initialize communication", when the address
  // or port cannot be used.
  static std::unique_ptr<TTCPQuery> Create(std::int32_t port, const std::string& bound_ip);

  ~TTCPQuery();
  TTCPQuery(const TTCPQuery&) = delete;
  TTCPQuery& operator=(const TTCPQuery&) = delete;

  // The port listened on (useful when 0 asked the kernel for one).
  std::uint16_t Port() const;

 private:
  struct Impl;
  explicit TTCPQuery(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace query
