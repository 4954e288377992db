// TCXUDPSender: one sender thread of a virtual server. It takes the due packets of its shard of
// the packet buffer's connections in batches and writes them to the server's socket through a
// batch send function, so it does not depend on the socket class. A server runs one per shard; each ends when the
// buffer is terminated.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "net/packet_buffers.h"

namespace net {

class TCXUDPSender {
 public:
  // One datagram of a batch: its bytes (valid during the call only), IPv4 address (network byte
  // order) and port.
  struct Datagram {
    std::span<const std::uint8_t> bytes;
    std::uint32_t ipv4_be = 0;
    std::uint16_t port = 0;
  };
  // Writes several datagrams, in order, in as few system calls as the socket allows. A datagram
  // the kernel refuses is lost, not retried. May throw; the sender logs it and goes on.
  using BatchSendFunction = std::function<void(std::span<const Datagram> datagrams)>;
  // Most packets taken from the buffer per wake-up and written by one batch call.
  static constexpr std::size_t kBatchSize = 256;

  // `buffer` must outlive the sender; `shard` (below buffer.ShardCount()) names the connections
  // it serves. Every packet that is due is written at once through `send_batch`: under load one
  // buffer lock and one system call serve many packets.
  TCXUDPSender(TCustomPacketBuffer& buffer, BatchSendFunction send_batch, std::size_t shard = 0);
  // Terminates the buffer if nobody has (the thread cannot end otherwise) and joins the thread.
  ~TCXUDPSender();
  TCXUDPSender(const TCXUDPSender&) = delete;
  TCXUDPSender& operator=(const TCXUDPSender&) = delete;

  // Registers with the buffer as its sender thread and runs Execute on a thread of its own.
  // Call once.
  void Start();
  // Waits for the thread to end; returns at once when it was never started.
  void Join();

  // The loop: the packets of each WaitForPacketsToSend go to the batch function together and are
  // then handed back to the buffer (relays for reuse) or freed; an exception in one round is logged ("TCXUDPSender.Execute", ERROR, depth All,
  // "Exception <class> : <message>") and the loop goes on. Ends when the buffer is terminated,
  // then reports ThreadFinished(kSender). Runs on the caller's thread.
  void Execute();

 private:
  TCustomPacketBuffer& buffer_;
  std::size_t shard_;
  BatchSendFunction send_batch_;
  std::jthread thread_;
};

}  // namespace net
