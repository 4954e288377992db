// Test helpers: packets as a client builds them, signed and addressed from a client's peer.
// Used by the voice floor's unit tests, the fuzz target and the benchmark only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/packet_buffers.h"
#include "net/packets.h"

namespace net::testing_packets {

inline constexpr std::uint32_t kPlayer = 7;
inline constexpr std::uint32_t kConnection = 0x00123456;

inline PeerEndpoint ClientPeer(std::uint16_t port = 5000) {
  return {*PeerEndpoint::ParseAddress("127.0.0.1"), port};
}

// The next packet the sender of `shard` would write (a batch of one), or null when none is due.
inline std::unique_ptr<TPacket> PollOneToSend(TCustomPacketBuffer& buffer, std::size_t shard = 0) {
  std::vector<std::unique_ptr<TPacket>> out;
  buffer.PollPacketsToSend(shard, out, 1);
  return out.empty() ? nullptr : std::move(out.front());
}

inline std::unique_ptr<TPacket> Signed(std::unique_ptr<TPacket> packet, PeerEndpoint peer) {
  packet->UpdateChecksum();
  packet->SetPeer(peer);
  return packet;
}

inline std::unique_ptr<TPacket> ClientCommand(std::uint32_t sequence, std::uint16_t resends = 0,
                                              std::uint32_t player = kPlayer,
                                              std::uint32_t connection = kConnection,
                                              PeerEndpoint peer = ClientPeer()) {
  auto packet = NewCommandPacket(300, connection, player, 24);
  packet->WriteU32(wire::kCommandSequenceOffset, sequence);
  packet->WriteU16(wire::kCommandResendCountOffset, resends);
  return Signed(std::move(packet), peer);
}

inline std::unique_ptr<TPacket> ClientAck(std::uint32_t sequence, std::uint16_t resends = 0,
                                          std::uint32_t player = kPlayer,
                                          std::uint32_t connection = kConnection) {
  auto packet = std::make_unique<TPacket>(wire::kAckSize);
  packet->WriteU16(wire::kClassOffset, static_cast<std::uint16_t>(wire::PacketClass::kAck));
  packet->WriteU16(wire::kAckResendCountOffset, resends);
  packet->WriteU32(wire::kConnectionIdOffset, connection);
  packet->WriteU32(wire::kPlayerIdOffset, player);
  packet->WriteU32(wire::kAckSequenceOffset, sequence);
  return Signed(std::move(packet), ClientPeer());
}

inline std::unique_ptr<TPacket> ClientVoice(std::uint16_t counter, std::uint32_t player = kPlayer,
                                            std::uint32_t connection = kConnection,
                                            std::size_t size = 40) {
  auto packet = std::make_unique<TPacket>(size);
  packet->WriteU16(wire::kClassOffset, static_cast<std::uint16_t>(wire::PacketClass::kClientVoice));
  packet->WriteU32(wire::kConnectionIdOffset, connection);
  packet->WriteU32(wire::kPlayerIdOffset, player);
  packet->WriteU16(wire::kVoiceCounterOffset, counter);
  return Signed(std::move(packet), ClientPeer());
}

inline std::unique_ptr<TPacket> ClientControl(wire::ControlType type, std::uint32_t sequence,
                                              std::uint32_t player = kPlayer,
                                              std::uint32_t connection = kConnection,
                                              PeerEndpoint peer = ClientPeer()) {
  auto packet = NewControlPacket(type, connection, player, 20);
  packet->WriteU32(wire::kControlSequenceOffset, sequence);
  return Signed(std::move(packet), peer);
}

inline std::unique_ptr<TPacket> LoginRequest(PeerEndpoint peer = ClientPeer()) {
  auto packet = NewControlPacket(wire::ControlType::kLoginRequest, 0, 0, 180);
  packet->WriteU32(wire::kControlSequenceOffset, 1);
  return Signed(std::move(packet), peer);
}

}  // namespace net::testing_packets
