// Arbitrary datagrams into the receive path of a packet buffer with a few connections, mixed with
// what the other threads do to it: the sender takes packets, the listener takes events, queues
// packets and removes dead connections, and time passes. No input may crash, leak, over-read or
// break the buffer's bookkeeping; exceptions are what the socket layer swallows.
//
// Input: records of one opcode byte and its operands.
//   0 len:u16 bytes   a raw datagram
//   1 who len bytes   a datagram given connection `who`'s identifiers and a correct checksum
//   2                 the sender takes one packet        3   the listener takes one event
//   4 ms:u8           time passes (ms * 8)               5 who kind flags   the listener queues
//   6 who             a connection is added (again)      7 who              one is removed
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>

#include "fuzz_reader.h"
#include "net/packet_buffers.h"
#include "net/test_packets.h"

namespace {

using net::TPacket;
namespace wire = net::wire;

constexpr std::uint32_t kConnections = 4;

std::uint32_t PlayerOf(std::uint8_t who) { return who % kConnections + 1u; }
std::uint32_t ConnectionOf(std::uint8_t who) { return 0x1000u + who % kConnections; }

using fuzzing::Reader;

net::PeerEndpoint Peer(std::uint8_t who) {
  return {0x0100007F, static_cast<std::uint16_t>(5000 + who)};
}

std::unique_ptr<net::TPacket> ListenerPacket(std::uint8_t who, std::uint8_t kind) {
  switch (kind % 4) {
    case 0:
      return net::NewCommandPacket(100 + kind, 0, PlayerOf(who), 24 + kind % 7);
    case 1: {
      auto client = std::make_unique<net::TPacket>(16 + kind % 5);
      client->WriteU16(0, static_cast<std::uint16_t>(net::wire::PacketClass::kClientVoice));
      return net::NewServerVoicePacket(*client, 16, 0, 1, 0, PlayerOf(who));
    }
    case 2:
      return net::NewControlPacket(static_cast<net::wire::ControlType>(kind % 5), 0, PlayerOf(who),
                                   20);
    default:
      return net::NewCommandPacket(net::wire::kLoginStep6Code, 0, PlayerOf(who), 24);
  }
}

void Run(Reader& in, net::ManualClock& clock, net::TCustomPacketBuffer& buffer) {
  while (!in.Done()) {
    const std::uint8_t op = in.Byte() % 8;
    try {
      switch (op) {
        case 0: {
          const std::size_t length = in.Byte() | (in.Byte() << 8);
          buffer.ReceiveDatagram(std::make_unique<net::TPacket>(in.Bytes(length), Peer(0)));
          break;
        }
        case 1: {
          const std::uint8_t who = in.Byte();
          auto packet = std::make_unique<net::TPacket>(in.Bytes(in.Byte()), Peer(who));
          if (packet->Class() != net::wire::PacketClass::kNone) {
            packet->WriteU32(net::wire::kConnectionIdOffset, ConnectionOf(who));
            packet->WriteU32(net::wire::kPlayerIdOffset, PlayerOf(who));
            packet->UpdateChecksum();
          }
          buffer.ReceiveDatagram(std::move(packet));
          break;
        }
        case 2:
          if (auto packet = net::testing_packets::PollOneToSend(buffer)) {
            if (!packet->IsValid()) std::abort();  // everything sent carries a good checksum
          }
          break;
        case 3:
          if (auto event = buffer.PollEvent()) {
            if (event->kind == net::BufferEventKind::kTimedOut ||
                event->kind == net::BufferEventKind::kClosed) {
              buffer.RemoveConnection(event->player_id);
            }
          }
          break;
        case 4:
          clock.Advance(std::chrono::milliseconds(in.Byte() * 8));
          break;
        case 5: {
          const std::uint8_t who = in.Byte();
          const std::uint8_t kind = in.Byte();
          buffer.SendPacket(ListenerPacket(who, kind), (in.Byte() & 1) != 0);
          break;
        }
        case 6: {
          const std::uint8_t who = in.Byte();
          buffer.AddConnection(PlayerOf(who), ConnectionOf(who), 1, Peer(who));
          break;
        }
        case 7:
          buffer.RemoveConnection(PlayerOf(in.Byte()));
          break;
      }
    } catch (const std::exception&) {
      // A refused datagram or packet: counted and dropped, as the socket layer does.
    }
    if (buffer.ConnectionCount() > kConnections) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  net::ManualClock clock;
  net::TCustomPacketBuffer buffer(clock);
  for (std::uint8_t who = 0; who < kConnections; ++who) {
    buffer.AddConnection(PlayerOf(who), ConnectionOf(who), 1, Peer(who));
  }
  Reader in(std::span(data, size));
  Run(in, clock, buffer);
  // Whatever state the input left, draining must end and every figure must be readable.
  for (int i = 0; i < 100000 && net::testing_packets::PollOneToSend(buffer); ++i) {
  }
  for (std::uint8_t who = 0; who < kConnections; ++who) buffer.GetConnectionInfo(PlayerOf(who));
  buffer.GetTotals();
  return 0;
}
