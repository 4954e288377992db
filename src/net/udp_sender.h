// TCXUDPSender: one sender of a virtual server, a task of one of the process's event loops. It
// takes the due packets of its shard of the packet buffer's connections in batches and writes them
// to the server's socket through a batch send function, so it does not depend on the socket class.
// A server runs one per shard; the buffer wakes it when its shard has output, and its own timer
// when a resend comes due.
#pragma once

#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "net/event_loops.h"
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

  // Batches written per pass at most; then the loop serves its other work before the next.
  static constexpr int kBatchesPerPass = 4;

  // `buffer` must outlive the sender; `shard` (below buffer.ShardCount()) names the connections
  // it serves, `loop` runs it. Every packet that is due is written at once through `send_batch`:
  // under load one buffer lock and one system call serve many packets.
  TCXUDPSender(TCustomPacketBuffer& buffer, BatchSendFunction send_batch, std::size_t shard,
               EventLoop& loop);
  // Stops the task.
  ~TCXUDPSender();
  TCXUDPSender(const TCXUDPSender&) = delete;
  TCXUDPSender& operator=(const TCXUDPSender&) = delete;

  // What the buffer calls for this shard (TCustomPacketBuffer::SetWakers).
  std::function<void()> Waker();
  // The first pass; from then on the sender runs whenever woken or due.
  void Start();
  // No pass runs once this returns. Idempotent.
  void Stop();

  // One pass, on the loop: up to kBatchesPerPass batches of PollPacketsToSend, each written
  // through the batch function, the last batch's packets handed back for reuse at the next;
  // a failure in one batch is logged ("TCXUDPSender.Execute", ERROR, depth All, "Exception
  // <class> : <message>") and the next is taken. Returns how long until a packet of the shard
  // comes due (zero: more is due now).
  std::chrono::milliseconds Pass();

 private:
  TCustomPacketBuffer& buffer_;
  std::size_t shard_;
  BatchSendFunction send_batch_;
  // Allocated once; the packets are freed after each batch, the storage is kept.
  std::vector<std::unique_ptr<TPacket>> packets_;
  std::vector<std::unique_ptr<TPacket>> sent_;  // the last batch, handed back for reuse
  std::vector<Datagram> datagrams_;
  std::shared_ptr<LoopTask> task_;
};

}  // namespace net
