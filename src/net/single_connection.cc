#include "net/single_connection.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace net {
namespace {

using wire::PacketClass;

constexpr std::int32_t kInitialRoundTripMs = 50;
constexpr std::int32_t kMinimumResendTimeoutMs = 10;
constexpr std::int64_t kKeepAliveBoundMs = 3000;
constexpr std::uint32_t kMaxResendCount = 0xFFFF;

// numerator / denominator rounded to nearest, ties to even; denominator > 0.
std::uint64_t RoundedQuotient(std::uint64_t numerator, std::uint64_t denominator) {
  std::uint64_t quotient = numerator / denominator;
  const std::uint64_t twice_remainder = 2 * (numerator % denominator);
  if (twice_remainder > denominator || (twice_remainder == denominator && (quotient & 1) != 0)) {
    ++quotient;
  }
  return quotient;
}

}  // namespace

SharedCommandPtr ShareCommand(std::unique_ptr<TPacket> packet) {
  return SharedCommandPtr(new SharedCommand(std::move(*packet)));
}

TSingleConnection::TSingleConnection(std::uint32_t player_id, std::uint32_t connection_id,
                                     PeerEndpoint peer, const Clock& clock, long command_queue_max)
    : connection_id_(connection_id),
      peer_(peer),
      last_transmission_(clock),
      player_id_(player_id),
      immediate_queue_(kConnectionQueueStart, kConnectionQueueMax, kConnectionQueueGrowBy),
      command_queue_(kConnectionQueueStart,
                     std::clamp(command_queue_max, kConnectionQueueMax, kFifoMaxItemsLimit),
                     kConnectionQueueGrowBy),
      voice_queue_(kConnectionQueueStart, kConnectionQueueMax, kConnectionQueueGrowBy),
      control_queue_(kConnectionQueueStart, kConnectionQueueMax, kConnectionQueueGrowBy),
      first_send_(clock),
      last_receive_(clock),
      last_ping_(clock) {
  round_trip_samples_.fill(kInitialRoundTripMs);
}

void TSingleConnection::SetControlSequenceBase(std::uint32_t base) {
  control_send_sequence_ = base;
  expected_control_sequence_ = base + 2;
}

// ---------------------------------------------------------------------------------- sending

void TSingleConnection::Queue(std::unique_ptr<TPacket> packet) {
  const PacketClass packet_class = packet->Class();
  const bool voice =
      packet_class == PacketClass::kServerVoice || packet_class == PacketClass::kClientVoice;
  if (voice && state_ != ConnectionState::kConnected) {
    throw ECustomPacketBuffer(
        "Sending voice packet to pre connected, closing or closed connection");
  }
  if (state_ == ConnectionState::kClosing || state_ == ConnectionState::kClosed) {
    throw ECustomPacketBuffer("Sending packet to closing or closed connection");
  }
  switch (packet_class) {
    case PacketClass::kCommand:
      command_queue_.Push(ShareCommand(std::move(packet)));
      ++queued_commands_;
      return;
    case PacketClass::kServerVoice:
      PushOutput(voice_queue_, std::move(packet));
      return;
    case PacketClass::kControl:
      PushOutput(control_queue_, std::move(packet));
      return;
    default:
      throw ECustomPacketBuffer("Invalid packet on buffer");
  }
}

void TSingleConnection::QueueCommand(SharedCommandPtr command) {
  if (!command->packet.IsCommandPacket()) throw ECustomPacketBuffer("Invalid packet on buffer");
  if (state_ == ConnectionState::kClosing || state_ == ConnectionState::kClosed) {
    throw ECustomPacketBuffer("Sending packet to closing or closed connection");
  }
  command_queue_.Push(std::move(command));
  ++queued_commands_;
}

VoiceQueueOutcome TSingleConnection::TryQueueVoice(std::unique_ptr<TPacket>& packet) {
  if (state_ != ConnectionState::kConnected) return VoiceQueueOutcome::kNotConnected;
  if (voice_queue_.Full()) return VoiceQueueOutcome::kQueueFull;
  PushOutput(voice_queue_, std::move(packet));
  return VoiceQueueOutcome::kQueued;
}

std::unique_ptr<TPacket> Transmission::Build() && {
  std::unique_ptr<TPacket> out = std::move(packet);
  if (!out) {
    out = std::make_unique<TPacket>(command->packet);
    out->WriteU32(wire::kCommandSequenceOffset, sequence);
    out->WriteU32(wire::kConnectionIdOffset, connection_id);
    out->WriteU32(wire::kPlayerIdOffset, player_id);
    out->WriteU16(wire::kCommandResendCountOffset, resends);
    out->SetPeer(peer);
    command.reset();
  }
  out->UpdateChecksum();
  return out;
}

std::unique_ptr<TPacket> TSingleConnection::NextPacket(const TPerformanceTime& now) {
  Transmission transmission = NextTransmission(now);
  if (!transmission) return nullptr;
  return std::move(transmission).Build();
}

Transmission TSingleConnection::NextTransmission(const TPerformanceTime& now) {
  Transmission transmission = TakeNextPacket(now);
  if (transmission.packet) transmission.packet->SetPeer(peer_);
  transmission.peer = peer_;
  if (transmission) CountSent(transmission.Size());
  return transmission;
}

void TSingleConnection::CountSent(std::size_t bytes) {
  ++packets_sent_;
  bytes_sent_ += bytes;
}

void TSingleConnection::Seal(TPacket& packet) {
  packet.UpdateChecksum();
  packet.SetPeer(peer_);
  CountSent(packet.Size());
}

void TSingleConnection::StampVoice(TPacket& packet) {
  ++voice_send_counter_;  // after 65535 comes 0
  packet.WriteU16(wire::kVoiceCounterOffset, voice_send_counter_);
  packet.WriteU32(wire::kConnectionIdOffset, connection_id_);
}

bool TSingleConnection::CanSendVoiceNow(Instant now) const {
  if (state_ != ConnectionState::kConnected || HasQueuedOutput()) return false;
  const std::optional<Instant> resend = ResendDueAt();
  return !resend || *resend > now;
}

void TSingleConnection::SendVoiceNow(TPacket& packet) {
  StampVoice(packet);
  Seal(packet);
}

Transmission TSingleConnection::TakeNextPacket(const TPerformanceTime& now) {
  if (!immediate_queue_.Empty()) return Transmission(PopOutput(immediate_queue_));

  if (command_in_flight_ &&
      last_transmission_.ElapsedUntil(kTimingBoundMs, now) > resend_timeout_) {
    const std::uint32_t resends = in_flight_resends_ + 1u;
    if (resends > kMaxResendCount) {
      // The peer has ignored 65535 retransmissions while keeping the connection alive. Counting
      // on is impossible, and raising on every sweep would stall this connection's turn for
      // good: the connection is closed (the listener removes it) and the error raised once.
      state_ = ConnectionState::kClosed;
      throw ERangeError();
    }
    in_flight_resends_ = static_cast<std::uint16_t>(resends);
    last_transmission_.Start();
    return TransmitCommandInFlight();
  }

  if (!command_in_flight_ && !command_queue_.Empty()) {
    command_in_flight_ = command_queue_.Pop();
    --queued_commands_;
    ++command_send_sequence_;
    in_flight_resends_ = 0;
    first_send_.Start();
    last_transmission_.Assign(first_send_);
    return TransmitCommandInFlight();
  }

  if (!voice_queue_.Empty()) {
    std::unique_ptr<TPacket> packet = PopOutput(voice_queue_);
    StampVoice(*packet);
    return Transmission(std::move(packet));
  }

  if (!control_queue_.Empty()) {
    std::unique_ptr<TPacket> packet = PopOutput(control_queue_);
    ++control_send_sequence_;
    packet->WriteU32(wire::kControlSequenceOffset, control_send_sequence_);
    // The login reply travels before the client knows its connection id: the field stays 0.
    const bool login_reply = packet->ReadU16(wire::kControlTypeOffset) ==
                             static_cast<std::uint16_t>(wire::ControlType::kLoginReply);
    packet->WriteU32(wire::kConnectionIdOffset, login_reply ? 0 : connection_id_);
    return Transmission(std::move(packet));
  }
  return {};
}

Transmission TSingleConnection::TransmitCommandInFlight() const {
  Transmission transmission;
  transmission.command = command_in_flight_;
  transmission.sequence = command_send_sequence_;
  transmission.connection_id = connection_id_;
  transmission.player_id = player_id_;
  transmission.resends = in_flight_resends_;
  return transmission;
}

std::size_t TSingleConnection::DiscardQueuedCommands(bool (*discard)(std::uint16_t code)) {
  const std::size_t removed = command_queue_.RemoveIf([&](const SharedCommand& command) {
    return discard(command.packet.ReadU16(wire::kCommandCodeOffset).value_or(0));
  });
  queued_commands_ -= static_cast<std::uint32_t>(removed);
  return removed;
}

bool TSingleConnection::HasQueuedOutput() const {
  return queued_output_ != 0 || (!command_in_flight_ && queued_commands_ != 0);
}

void TSingleConnection::PushOutput(TFIFOList<TPacket>& queue, std::unique_ptr<TPacket> packet) {
  queue.Push(std::move(packet));
  ++queued_output_;
}

std::unique_ptr<TPacket> TSingleConnection::PopOutput(TFIFOList<TPacket>& queue) {
  --queued_output_;
  return queue.Pop();
}

std::optional<Instant> TSingleConnection::ResendDueAt() const {
  if (!command_in_flight_) return std::nullopt;
  // Due once the whole milliseconds since the last transmission exceed the timeout.
  return last_transmission_.StartTime() + std::chrono::milliseconds(resend_timeout_ + 1);
}

// -------------------------------------------------------------------------------- receiving

std::unique_ptr<TPacket> TSingleConnection::Receive(std::unique_ptr<TPacket> packet,
                                                    bool receive_queue_full) {
  if (packet->ConnectionId() != connection_id_) {
    throw ECustomPacketBuffer("wrong Connection + player combo");
  }
  if (state_ == ConnectionState::kClosed) throw ECustomPacketBuffer("recv data after close");
  peer_ = packet->Peer();
  last_receive_.Start();

  switch (packet->Class()) {
    case PacketClass::kAck:
      ReceiveAck(*packet);
      return nullptr;
    case PacketClass::kCommand:
      return ReceiveCommand(std::move(packet), receive_queue_full);
    case PacketClass::kClientVoice:
      return ReceiveVoice(std::move(packet), receive_queue_full);
    case PacketClass::kControl:
      ReceiveControl(std::move(packet));
      return nullptr;
    default:
      return nullptr;  // server voice is refused before a connection is looked up
  }
}

void TSingleConnection::ReceiveAck(const TPacket& ack) {
  ++packets_received_;
  bytes_received_ += wire::kAckSize;
  if (!command_in_flight_ || *ack.ReadU32(wire::kAckSequenceOffset) != command_send_sequence_) {
    return;
  }
  const std::uint16_t echoed_resends = *ack.ReadU16(wire::kAckResendCountOffset);
  if (echoed_resends == 0) {
    const std::int64_t sample = first_send_.Elapsed(kTimingBoundMs, true);
    if (sample > 0) AddRoundTripSample(static_cast<std::int32_t>(sample));
  } else {
    // A retransmission was needed: what it took counts as loss, and the round trip is unknown
    // (which transmission was answered?).
    packets_lost_ += echoed_resends;
  }
  if (state_ == ConnectionState::kClosing) {
    // Nothing can be queued after the close-after packet, so it is the last command: only its
    // acknowledgement closes. Closing on an earlier command's would drop the goodbye (a kick's
    // reason, the quit notice) unsent.
    if (command_queue_.Empty()) state_ = ConnectionState::kClosed;
  } else if (state_ == ConnectionState::kPreConnected &&
             command_in_flight_->packet.ReadU16(wire::kCommandCodeOffset) ==
                 wire::kLoginStep6Code) {
    state_ = ConnectionState::kConnected;
  }
  command_in_flight_.reset();
}

std::unique_ptr<TPacket> TSingleConnection::ReceiveCommand(std::unique_ptr<TPacket> packet,
                                                           bool receive_queue_full) {
  const std::uint32_t sequence = *packet->ReadU32(wire::kCommandSequenceOffset);
  const bool in_sequence = sequence == expected_command_sequence_;
  // Acknowledging a command that cannot be delivered would lose it for good; refused
  // unacknowledged, it comes again after the peer's resend time.
  if (in_sequence && state_ != ConnectionState::kClosing && receive_queue_full) {
    fifo_detail::ThrowFull();
  }
  PushOutput(immediate_queue_, NewAckPacket(*packet, connection_id_, player_id_));
  ++packets_received_;
  bytes_received_ += packet->Size();
  if (!in_sequence) return nullptr;  // a duplicate: acknowledged again, delivered once
  ++expected_command_sequence_;
  if (state_ == ConnectionState::kClosing) {
    throw ECustomPacketBuffer("recv command while closing.");
  }
  return packet;
}

std::unique_ptr<TPacket> TSingleConnection::ReceiveVoice(std::unique_ptr<TPacket> packet,
                                                         bool receive_queue_full) {
  if (state_ == ConnectionState::kPreConnected) {
    throw ECustomPacketBuffer("Recv voice data during login");
  }
  if (receive_queue_full) fifo_detail::ThrowFull();
  const std::uint32_t counter = *packet->ReadU16(wire::kVoiceCounterOffset);
  if (counter >= expected_voice_counter_) {
    const std::uint32_t gap = counter - expected_voice_counter_;
    if (gap < kVoiceLossGapLimit) packets_lost_ += gap;
    expected_voice_counter_ = counter + 1;
    if (expected_voice_counter_ >= 0xFFFF) expected_voice_counter_ = 0;
  }
  // Late voice (below the expected counter) is still delivered.
  ++packets_received_;
  bytes_received_ += packet->Size();
  return packet;
}

void TSingleConnection::ReceiveControl(std::unique_ptr<TPacket> packet) {
  const std::uint32_t sequence = *packet->ReadU32(wire::kControlSequenceOffset);
  if (sequence < expected_control_sequence_) return;  // late or repeated
  packets_lost_ += sequence - expected_control_sequence_;
  expected_control_sequence_ = sequence + 1;
  if (state_ != ConnectionState::kConnected) return;

  const std::uint16_t type = *packet->ReadU16(wire::kControlTypeOffset);
  if (type == static_cast<std::uint16_t>(wire::ControlType::kPing)) {
    // The ping's own storage becomes the reply: no allocation on the keep-alive path.
    packet->Clear();
    packet->SetSize(wire::kKeepAliveReplySize);
    packet->WriteU16(wire::kClassOffset, static_cast<std::uint16_t>(PacketClass::kControl));
    packet->WriteU16(wire::kControlTypeOffset,
                     static_cast<std::uint16_t>(wire::ControlType::kPingReply));
    packet->WriteU32(wire::kPlayerIdOffset, player_id_);
    packet->WriteU32(wire::kKeepAliveEchoOffset, sequence);
    PushOutput(control_queue_, std::move(packet));
  } else if (type == static_cast<std::uint16_t>(wire::ControlType::kPingReply)) {
    const auto echoed = packet->ReadU32(wire::kKeepAliveEchoOffset);
    if (echoed && *echoed == control_send_sequence_) {
      const std::int64_t sample = last_ping_.Elapsed(kKeepAliveBoundMs, false);
      if (sample != -1) AddRoundTripSample(static_cast<std::int32_t>(sample));
    }
  }
}

// ------------------------------------------------------------------------- time and figures

std::chrono::milliseconds TSingleConnection::TimeoutSpan() const {
  switch (state_) {
    case ConnectionState::kPreConnected:
      return std::chrono::milliseconds(kPreConnectedTimeoutMs);
    case ConnectionState::kConnected:
      return std::chrono::milliseconds(kConnectedTimeoutMs);
    case ConnectionState::kClosing:
      return std::chrono::milliseconds(kClosingTimeoutMs);
    case ConnectionState::kClosed:
      break;
  }
  return std::chrono::milliseconds(0);
}

Instant TSingleConnection::TimeoutAt() const {
  if (state_ == ConnectionState::kClosed) return Instant::min();
  return last_receive_.StartTime() + TimeoutSpan();
}

void TSingleConnection::AddRoundTripSample(std::int32_t ms) {
  round_trip_samples_[round_trip_index_] = ms;
  round_trip_index_ = (round_trip_index_ + 1) % round_trip_samples_.size();
  // Samples are 0..120000 ms, so the sum and the products below stay small and non-negative.
  const std::int64_t sum =
      std::accumulate(round_trip_samples_.begin(), round_trip_samples_.end(), std::int64_t{0});
  round_trip_average_ = static_cast<std::int32_t>(
      RoundedQuotient(static_cast<std::uint64_t>(sum), round_trip_samples_.size()));
  // average * 1.2, computed as average * 6 / 5 so no binary fraction decides the rounding.
  const auto scaled = static_cast<std::int32_t>(
      RoundedQuotient(static_cast<std::uint64_t>(round_trip_average_) * 6, 5));
  resend_timeout_ = std::max(scaled, kMinimumResendTimeoutMs);
}

ConnectionInfo TSingleConnection::Info() const {
  ConnectionInfo info;
  info.connection_id = connection_id_;
  info.packets_sent = packets_sent_;
  info.bytes_sent = static_cast<std::uint32_t>(bytes_sent_);
  info.packets_received = packets_received_;
  info.bytes_received = static_cast<std::uint32_t>(bytes_received_);
  info.peer_address = peer_.AddressText();
  info.peer_port = peer_.port;
  if (packets_received_ > 0) {
    // Loss grows by at most 0xFFFFFFFF per packet; cap it so the product cannot overflow.
    const std::uint64_t lost = std::min<std::uint64_t>(packets_lost_, 1ull << 40);
    info.loss = static_cast<std::int32_t>(RoundedQuotient(lost * 10000, packets_received_ + lost));
  }
  info.ping = round_trip_average_;
  return info;
}

}  // namespace net
