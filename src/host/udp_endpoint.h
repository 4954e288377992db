// The UDP socket of one virtual server. One of the process's event loops waits for its readiness
// through Boost.Asio and drains it in batches, handing each datagram (at most 8192 bytes; longer
// ones are dropped) with its source to the handler. Sending goes straight to the kernel and is
// safe from any thread (each batch keeps its headers on the caller's stack).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace net {
class EventLoop;
}

namespace host {

// What the kernel granted for a socket's buffers, in bytes, beside what was asked.
struct SocketBuffers {
  std::size_t asked = 0;
  std::size_t receive = 0;
  std::size_t send = 0;
};

// The WARNING line for buffers smaller than asked, naming the kernel settings that cap them;
// empty when both were granted.
std::string SocketBufferWarning(const SocketBuffers& buffers);

class UdpEndpoint {
 public:
  static constexpr std::size_t kMaxDatagram = 8192;
  // Room for bursts while the listener is busy.
  static constexpr std::size_t kSocketBufferBytes = 4u << 20;

  // Called on the loop for each datagram; must not throw (exceptions are swallowed).
  using Handler = std::function<void(std::span<const std::uint8_t> bytes, std::uint32_t ipv4_be,
                                     std::uint16_t port)>;

  UdpEndpoint();
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Binds `port` on `bound_ip` (empty: every local address) and starts receiving on `loop`.
  // False when the address or port cannot be bound; nothing is left running then. Asks for
  // `buffer_bytes` of receive and send buffer; the first endpoint of the process that gets
  // less logs one WARNING.
  bool Open(net::EventLoop& loop, const std::string& bound_ip, std::uint16_t port,
            Handler handler, std::size_t buffer_bytes = kSocketBufferBytes);
  // The buffer sizes the last Open asked for and was granted.
  SocketBuffers GrantedBuffers() const;
  // Ends receiving: the handler is not running once this returns and is not called again; the
  // socket stays open for sending. Not from the loop's thread inside the handler.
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
  // Shared with the loop's pending handlers, which may run after the endpoint is gone.
  std::shared_ptr<Impl> impl_;
};

}  // namespace host
