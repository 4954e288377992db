// TSingleConnection: the connection layer's state for one client at the server end: the four
// outgoing queues, the one command in flight with its resend timing, the counters stamped into
// outgoing packets and expected from the peer, round-trip and loss measurement, and the state that
// decides time-outs. Owned by TCustomPacketBuffer and used only under its connection-list lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "net/fifo_list.h"
#include "net/packets.h"
#include "net/time_tools.h"

namespace net {

class ECustomPacketBuffer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The resend count of a command is a u16 on the wire; one more retransmission cannot be counted.
class ERangeError : public std::out_of_range {
 public:
  ERangeError() : std::out_of_range("Range check error") {}
};

enum class ConnectionState : std::uint8_t {
  kPreConnected = 0,  // from the login request until the last login step is acknowledged
  kConnected = 1,
  kClosing = 3,  // a packet was queued with close-after
  kClosed = 4,   // closed; the listener removes it
};

// Stopwatch bound of the protocol's resend and round-trip timing.
inline constexpr std::int64_t kTimingBoundMs = 120000;
inline constexpr std::int64_t kPreConnectedTimeoutMs = 2000;
inline constexpr std::int64_t kConnectedTimeoutMs = 15000;
inline constexpr std::int64_t kClosingTimeoutMs = 2000;
// Each outgoing queue: 16 slots at first, 16 more when full, never more than 1024 (the command
// queue of a server for more players may hold more: see SetCommandQueueMax of the buffer).
inline constexpr long kConnectionQueueStart = 16;
inline constexpr long kConnectionQueueMax = 1024;
inline constexpr long kConnectionQueueGrowBy = 16;
// Voice counter gaps from this size on are a restart of the peer's counter, not loss.
inline constexpr std::uint32_t kVoiceLossGapLimit = 10000;

// A command packet as it waits in command queues: one notice to many players is built once and
// held by the queue of each recipient. It does not change once queued; what differs per recipient
// (connection and player id, sequence, resend count, checksum) is stamped into the copy that
// leaves. Freed by its last holder, on whichever thread that is.
struct SharedCommand {
  explicit SharedCommand(TPacket bytes) : packet(std::move(bytes)) {}
  SharedCommand(const SharedCommand&) = delete;
  SharedCommand& operator=(const SharedCommand&) = delete;

  const TPacket packet;

  // `count` holders more, in one atomic step, for a caller that hands the command to many queues
  // at once: each of them then gets a pointer that does not count itself again
  // (SharedCommandPtr(command, false)).
  void AddHolders(std::uint32_t count) const {
    holders_.fetch_add(count, std::memory_order_relaxed);
  }
  // How many hold it now.
  std::uint32_t Holders() const { return holders_.load(std::memory_order_relaxed); }

 private:
  friend void intrusive_ptr_add_ref(const SharedCommand* command) { command->AddHolders(1); }
  friend void intrusive_ptr_release(const SharedCommand* command) {
    if (command->holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete command;
  }
  mutable std::atomic<std::uint32_t> holders_{0};
};
using SharedCommandPtr = boost::intrusive_ptr<const SharedCommand>;

// A shared command of `packet`'s bytes (a command packet); `packet` is used up.
SharedCommandPtr ShareCommand(std::unique_ptr<TPacket> packet);

// A packet a connection gives to be sent (TSingleConnection::NextTransmission): decided, numbered
// and counted under the buffer's lock, but built and signed by Build, which the sender may run
// after letting go of the lock. Either `packet` (acknowledgements, voice, control: already stamped
// and addressed) or `command` (a command in flight: its shared bytes are copied and stamped with
// the fields below).
struct Transmission {
  Transmission() = default;
  explicit Transmission(std::unique_ptr<TPacket> built) : packet(std::move(built)) {}

  std::unique_ptr<TPacket> packet;
  SharedCommandPtr command;
  std::uint32_t sequence = 0;
  std::uint32_t connection_id = 0;
  std::uint32_t player_id = 0;
  std::uint16_t resends = 0;
  PeerEndpoint peer;

  explicit operator bool() const { return packet || command; }
  // Bytes on the wire.
  std::size_t Size() const { return packet ? packet->Size() : command->packet.Size(); }
  bool IsResentCommand() const { return command && resends != 0; }
  // The packet to write: stamped, addressed and with its checksum (`packet` is addressed already).
  std::unique_ptr<TPacket> Build() &&;
};

// What TSingleConnection::TryQueueVoice did with a server voice packet.
enum class VoiceQueueOutcome : std::uint8_t { kQueued, kNotConnected, kQueueFull };

// What GetConnectionInfo reports. connection_id 0 means there is no such connection.
struct ConnectionInfo {
  std::uint32_t connection_id = 0;
  std::uint32_t packets_sent = 0;
  std::uint32_t bytes_sent = 0;  // the low 32 bits of the byte count
  std::uint32_t packets_received = 0;
  std::uint32_t bytes_received = 0;  // the low 32 bits
  std::string peer_address;
  std::uint16_t peer_port = 0;
  std::int32_t loss = 0;  // hundredths of a percent of the packets expected from the peer
  std::int32_t ping = 0;  // round-trip average, ms
};

class alignas(64) TSingleConnection {
 public:
  // Pre-connected, the three expected counters at 1, every round-trip sample at 50 ms (average
  // 50, resend timeout 60), every stopwatch started. `clock` must outlive the connection. The
  // command queue holds at most `command_queue_max` packets (kConnectionQueueMax up to
  // kFifoMaxItemsLimit), the other queues kConnectionQueueMax.
  TSingleConnection(std::uint32_t player_id, std::uint32_t connection_id, PeerEndpoint peer,
                    const Clock& clock, long command_queue_max = kConnectionQueueMax);

  std::uint32_t PlayerId() const { return player_id_; }
  std::uint32_t ConnectionId() const { return connection_id_; }
  const PeerEndpoint& Peer() const { return peer_; }
  ConnectionState State() const { return state_; }
  void SetState(ConnectionState state) { state_ = state; }

  // Control packets sent are numbered from base + 1; the peer's are expected from base + 2.
  void SetControlSequenceBase(std::uint32_t base);

  // ---- Sending.
  // Queues a packet the caller built for this connection: command packets, server voice
  // packets and control packets, each to its queue. Raises ECustomPacketBuffer "Sending voice
  // packet to pre connected, closing or closed connection", "Sending packet to closing or closed
  // connection" or "Invalid packet on buffer", and EFIFOList when the queue is full; the packet
  // is freed then.
  void Queue(std::unique_ptr<TPacket> packet);
  // Queues a command that other connections may hold too. Raises as Queue does; "Invalid packet
  // on buffer" for anything but a command packet.
  void QueueCommand(SharedCommandPtr command);

  // The packet this connection sends next, or null: an acknowledgement, else a due
  // retransmission of the command in flight, else the next command (which goes in flight), else
  // voice, else control. The packet is stamped (sequence or counter, identifiers, checksum),
  // addressed to the peer and counted. `now` was started when the caller's sweep began. A command
  // that would need a 65536th retransmission closes the connection and raises ERangeError.
  std::unique_ptr<TPacket> NextPacket(const TPerformanceTime& now);
  // NextPacket without building the packet: the same choice and bookkeeping, the copying and
  // signing left to Transmission::Build (which touches nothing of the connection's).
  Transmission NextTransmission(const TPerformanceTime& now);

  // Queues a server voice packet without raising, for relaying one voice packet to many
  // listeners: kNotConnected when the connection is not connected (pre-connected, closing or
  // closed: voice may not flow yet or any more), kQueueFull when its voice queue cannot take
  // more. `packet` is moved from only when the result is kQueued.
  VoiceQueueOutcome TryQueueVoice(std::unique_ptr<TPacket>& packet);

  // Hints for a caller that queues one command on many connections in a row (hints only: they
  // change nothing). The first fetches the fields QueueCommand reads; the second, once those
  // have come, the queue slot it writes.
  void PrefetchForCommand() const {
    __builtin_prefetch(this);
    command_queue_.PrefetchFields();
  }
  void PrefetchCommandSlot() const { command_queue_.PrefetchNextSlot(); }

  // Frees the queued commands (not the one in flight) whose code `discard` names; the others
  // keep their order. Returns how many went.
  std::size_t DiscardQueuedCommands(bool (*discard)(std::uint16_t code));

  // True when a server voice packet may leave at once, ahead of the sender: the connection is
  // connected, nothing is queued on it and no resend is due at `now`, so the packet would be the
  // very next one NextPacket gives.
  bool CanSendVoiceNow(Instant now) const;
  // Stamps, addresses and counts a server voice packet exactly as NextPacket would have, for the
  // caller to write now. Only after CanSendVoiceNow.
  void SendVoiceNow(TPacket& packet);

  // True when NextPacket would give a packet without waiting for a resend time.
  bool HasQueuedOutput() const;
  // From when on the command in flight is due for retransmission; nullopt when none is in flight.
  std::optional<Instant> ResendDueAt() const;

  // ---- Receiving: a valid packet of any class but server voice whose player id is this
  // connection's. Checks the connection id and state, takes the packet's source as the peer,
  // then handles it by class. Returns the packet when it is for the listener, else null (it was
  // answered, measured or dropped). `receive_queue_full` says that a packet for the listener
  // could not be queued: such a command is then refused unacknowledged (the peer resends it) and
  // such voice is refused before it counts, by raising EFIFOList. Raises ECustomPacketBuffer
  // "wrong Connection + player combo", "recv data after close", "recv command while closing."
  // (the command is acknowledged first) and "Recv voice data during login".
  std::unique_ptr<TPacket> Receive(std::unique_ptr<TPacket> packet, bool receive_queue_full);

  // ---- Time-outs.
  // When the state's time-out runs out without a packet from the peer: pre-connected 2000 ms,
  // connected 15000 ms, closing 2000 ms (then it is closed); a closed connection is due at once.
  Instant TimeoutAt() const;
  // The state's time-out span (0 when closed).
  std::chrono::milliseconds TimeoutSpan() const;
  // Packets of this connection that wait in the buffer's receive queue for the listener. While
  // any wait, the peer is not silent: the server has not yet served what it sent (a crowd's
  // packets ahead of it), and the time-out counts from when the listener takes the last one.
  std::uint32_t WaitingForListener() const { return waiting_for_listener_; }
  void QueuedForListener() { ++waiting_for_listener_; }
  void TakenByListener() {
    if (waiting_for_listener_ > 0) --waiting_for_listener_;
    last_receive_.Start();
  }

  // ---- Measurement.
  void AddRoundTripSample(std::int32_t ms);
  std::int32_t RoundTripAverage() const { return round_trip_average_; }
  std::int32_t ResendTimeout() const { return resend_timeout_; }
  std::uint64_t PacketsLost() const { return packets_lost_; }
  ConnectionInfo Info() const;

 private:
  Transmission TakeNextPacket(const TPerformanceTime& now);
  // The command in flight as a transmission to this connection.
  Transmission TransmitCommandInFlight() const;
  void StampVoice(TPacket& packet);
  // Checksum, peer and counters of a packet that leaves.
  void Seal(TPacket& packet);
  // The counters of a packet of `bytes` that leaves.
  void CountSent(std::size_t bytes);
  void ReceiveAck(const TPacket& ack);
  std::unique_ptr<TPacket> ReceiveCommand(std::unique_ptr<TPacket> packet, bool receive_queue_full);
  std::unique_ptr<TPacket> ReceiveVoice(std::unique_ptr<TPacket> packet, bool receive_queue_full);
  void ReceiveControl(std::unique_ptr<TPacket> packet);

  // A queue push or pop that keeps queued_output_ in step (the immediate, voice and control
  // queues; the command queue keeps queued_commands_ in step itself).
  void PushOutput(TFIFOList<TPacket>& queue, std::unique_ptr<TPacket> packet);
  std::unique_ptr<TPacket> PopOutput(TFIFOList<TPacket>& queue);

  // What a voice relay reads and writes (CanSendVoiceNow, SendVoiceNow) fills the first cache line
  // of the connection, which is aligned to one: a fan-out touches every listener's connection
  // once per voice packet, one line each.
  std::uint32_t connection_id_;
  PeerEndpoint peer_;
  ConnectionState state_ = ConnectionState::kPreConnected;
  std::uint16_t voice_send_counter_ = 0;
  // Packets in the immediate, voice and control queues, and in the command queue: whether
  // anything waits is then read here rather than from four queues' lines.
  std::uint32_t queued_output_ = 0;
  std::uint32_t queued_commands_ = 0;
  std::int32_t resend_timeout_ = 60;
  std::uint32_t packets_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;
  SharedCommandPtr command_in_flight_;  // its sequence is command_send_sequence_
  TPerformanceTime last_transmission_;

  std::uint32_t player_id_;

  TFIFOList<TPacket> immediate_queue_;  // acknowledgements only, complete as built
  TFIFOList<const SharedCommand, SharedCommandPtr> command_queue_;
  TFIFOList<TPacket> voice_queue_;
  TFIFOList<TPacket> control_queue_;

  std::uint32_t command_send_sequence_ = 0;
  std::uint16_t in_flight_resends_ = 0;      // retransmissions of the command in flight so far
  std::uint32_t control_send_sequence_ = 0;  // also the sequence of the last ping sent
  std::uint32_t expected_command_sequence_ = 1;
  std::uint32_t expected_voice_counter_ = 1;
  std::uint32_t expected_control_sequence_ = 1;

  TPerformanceTime first_send_;
  std::array<std::int32_t, 16> round_trip_samples_;
  std::size_t round_trip_index_ = 0;
  std::int32_t round_trip_average_ = 50;

  TPerformanceTime last_receive_;
  std::uint32_t waiting_for_listener_ = 0;
  TPerformanceTime last_ping_;

  std::uint32_t packets_received_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t packets_lost_ = 0;
};

}  // namespace net
