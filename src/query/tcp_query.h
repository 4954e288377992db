// TTCPQuery: the line-oriented TCP administration console of the process. One accept thread,
// and one thread per connection running that connection's handlers one line at a time, so that
// connections never wait for each other. Created by startup when "TCPQueryPort" is above 0 and
// destroyed at shutdown, which closes every connection and joins every thread. Create and the
// destructor are called from the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace query {

class TTCPQuery {
 public:
  // Connections served at once; a further one is closed as soon as it is accepted.
  static constexpr std::size_t kMaxConnections = 100;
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
