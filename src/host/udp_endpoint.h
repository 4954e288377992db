// The UDP socket of one virtual server. A receive thread of its own waits for readiness through
// Boost.Asio and drains the socket in batches, handing each datagram (at most 8192 bytes; longer
// ones are dropped) with its source to the handler. Sending goes straight to the kernel and is
// safe from any one thread at a time besides the receive thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace host {

class UdpEndpoint {
 public:
  static constexpr std::size_t kMaxDatagram = 8192;

  // Called on the receive thread for each datagram; must not throw (exceptions are swallowed).
  using Handler = std::function<void(std::span<const std::uint8_t> bytes, std::uint32_t ipv4_be,
                                     std::uint16_t port)>;

  UdpEndpoint();
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Binds `port` on `bound_ip` (empty: every local address) and starts the receive thread.
  // False when the address or port cannot be bound; nothing is left running then.
  bool Open(const std::string& bound_ip, std::uint16_t port, Handler handler);
  // Ends the receive thread and waits for it; the socket stays open for sending.
  void StopReceiving();
  // Closes the socket (after StopReceiving).
  void Close();
  bool IsActive() const;

  // One datagram to an IPv4 address in network byte order. False when the kernel refused it.
  bool SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ipv4_be, std::uint16_t port);

  // One datagram of SendBatch.
  struct OutDatagram {
    std::span<const std::uint8_t> bytes;
    std::uint32_t ipv4_be = 0;  // network byte order
    std::uint16_t port = 0;
  };
  // Writes the datagrams in order with as few system calls as possible (sendmmsg). A datagram
  // the kernel refuses is skipped, as SendTo would lose it. Returns how many were written. The
  // same threading rule as SendTo.
  std::size_t SendBatch(std::span<const OutDatagram> datagrams);
  int NativeHandle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
