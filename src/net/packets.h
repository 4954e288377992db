// TPacket: one datagram of the voice protocol as a growable byte stream with its peer, plus the
// class tests, checksum and identifier accessors of the wire format and builders for the packets
// the server makes. A packet has one owner at a time (it moves between threads through the packet
// buffer's queues); no method locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fixed_text.h"
#include "net/wire.h"

namespace net {

// Raised by the checksum and identifier operations on a packet of no class, and by the packet
// buffer for a datagram that fails its class test or checksum.
class EPacket : public std::runtime_error {
 public:
  EPacket() : std::runtime_error("Invalid Packet") {}
};

// Raised by TPacket::ReadBuffer when fewer bytes remain than asked for.
class EReadError : public std::runtime_error {
 public:
  EReadError() : std::runtime_error("Stream read error") {}
};

// An IPv4 address (network byte order, as the socket layer gives it) and a UDP port.
struct PeerEndpoint {
  std::uint32_t ipv4_be = 0;
  std::uint16_t port = 0;

  // Dotted text, "127.0.0.1".
  std::string AddressText() const;
  // nullopt unless `dotted` is four decimal parts of 0..255.
  static std::optional<std::uint32_t> ParseAddress(std::string_view dotted);
  friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

class TPacket {
 public:
  // Storage is what the packet holds rounded up to this step: a queued notice costs its own bytes
  // (thousands of them queue up when many players come or go at once), a received ping has room
  // for its reply, and every received datagram needs exactly one allocation. A packet that grows
  // past its storage at least doubles it, so one built field by field reallocates rarely.
  static constexpr std::size_t kCapacityStep = 32;
  // Relays of voice are built in the storage of relays already sent (FillServerVoicePacket): they
  // take this larger step so that a relay's storage fits the next one of another size.
  static constexpr std::size_t kRelayCapacityStep = 512;

  TPacket() = default;
  // `size` zero bytes.
  explicit TPacket(std::size_t size);
  // A received datagram: the bytes copied whole, the source attached.
  TPacket(std::span<const std::uint8_t> bytes, PeerEndpoint peer);
  TPacket(const TPacket& other);
  TPacket& operator=(const TPacket& other);
  TPacket(TPacket&&) noexcept = default;
  TPacket& operator=(TPacket&&) noexcept = default;
  ~TPacket() = default;

  // ---- Stream. Reads stop at the end; writes past the end grow the packet with zeros.
  std::size_t Size() const { return bytes_.size(); }
  // Grows with zeros or cuts; the position stays where it was.
  void SetSize(std::size_t size);
  std::size_t Position() const { return position_; }
  void Seek(std::size_t position) { position_ = position; }
  // Copies up to out.size() bytes from the position on and advances; returns the count.
  std::size_t Read(std::span<std::uint8_t> out);
  // Like Read, but raises EReadError (reading nothing) unless all of `out` can be filled.
  void ReadBuffer(std::span<std::uint8_t> out);
  void Write(std::span<const std::uint8_t> bytes);
  // Empty packet, position 0; the storage is kept for reuse.
  void Clear();
  // Makes room for `capacity` bytes without changing the content (rounded up to `step`).
  void Reserve(std::size_t capacity, std::size_t step = kCapacityStep);
  std::span<const std::uint8_t> Bytes() const { return bytes_; }
  // Bytes of storage held (at least Size()).
  std::size_t StorageSize() const { return bytes_.capacity(); }
  std::span<std::uint8_t> MutableBytes() { return bytes_; }

  // ---- Fields by offset. Readers give nullopt outside the packet; writers grow it with zeros.
  std::optional<std::uint8_t> ReadU8(std::size_t offset) const;
  std::optional<std::uint16_t> ReadU16(std::size_t offset) const {
    return wire::ReadU16(bytes_, offset);
  }
  std::optional<std::uint32_t> ReadU32(std::size_t offset) const {
    return wire::ReadU32(bytes_, offset);
  }
  void WriteU8(std::size_t offset, std::uint8_t value);
  void WriteU16(std::size_t offset, std::uint16_t value);
  void WriteU32(std::size_t offset, std::uint32_t value);
  template <std::size_t N>
  std::optional<base::FixedText<N>> ReadText(std::size_t offset) const {
    return base::FixedText<N>::ReadAt(bytes_, offset);
  }
  template <std::size_t N>
  void WriteText(std::size_t offset, const base::FixedText<N>& text) {
    EnsureSize(offset, base::FixedText<N>::kFieldSize);
    text.WriteAt(bytes_, offset);
  }

  // ---- Peer: where the packet came from, or where it goes.
  const PeerEndpoint& Peer() const { return peer_; }
  void SetPeer(PeerEndpoint peer) { peer_ = peer; }
  std::string PeerAddress() const { return peer_.AddressText(); }
  std::uint16_t PeerPort() const { return peer_.port; }

  // ---- The wire format.
  wire::PacketClass Class() const { return wire::ClassOf(bytes_); }
  bool IsCommandPacket() const { return Class() == wire::PacketClass::kCommand; }
  bool IsAckPacket() const { return Class() == wire::PacketClass::kAck; }
  bool IsClientVoicePacket() const { return Class() == wire::PacketClass::kClientVoice; }
  bool IsServerVoicePacket() const { return Class() == wire::PacketClass::kServerVoice; }
  bool IsControlPacket() const { return Class() == wire::PacketClass::kControl; }

  // Command and control packets: the stored CRC equals the CRC of the packet with that field read
  // as zero. Acknowledgements and voice packets: the class test. No class: false.
  bool IsValid() const;
  // Stores the CRC of a command or control packet (computed with the field zeroed); leaves the
  // other classes unchanged. Raises EPacket for a packet of no class.
  void UpdateChecksum();
  // Offsets 4 and 8; raise EPacket for a packet of no class.
  std::uint32_t ConnectionId() const;
  std::uint32_t PlayerId() const;

  // Takes over `other`'s bytes and peer; the position goes to 0.
  void LoadFromPacket(const TPacket& other);

 private:
  void EnsureSize(std::size_t offset, std::size_t width);

  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
  PeerEndpoint peer_;
};

// ---- Builders. Each makes one packet in one allocation of its storage; header fields that the
// packet buffer stamps when sending (sequence numbers, counters, checksums) are left zero.

// A command packet of `size` bytes (at least the 24-byte header), zero past the header. `code`
// may be negative for an error reply: it is stored as its 16-bit two's complement.
std::unique_ptr<TPacket> NewCommandPacket(std::int32_t code, std::uint32_t connection_id,
                                          std::uint32_t player_id, std::size_t size);

// A control packet of `size` bytes (at least the 20-byte header).
std::unique_ptr<TPacket> NewControlPacket(wire::ControlType type, std::uint32_t connection_id,
                                          std::uint32_t player_id, std::size_t size);

// The acknowledgement of `command` (a command packet): its resend count and sequence echoed,
// with the given identifiers.
std::unique_ptr<TPacket> NewAckPacket(const TPacket& command, std::uint32_t connection_id,
                                      std::uint32_t player_id);

// The relay of a client voice packet to one listener: the 22-byte server voice header (target
// byte, byte 3 and the u16 at 14 of the client packet, the listener's identifiers, the speaker's
// player id and the client packet's voice counter, which also stands at offset 12 until the
// buffer stamps the listener's own) followed by the client packet's bytes from `voice_offset` to
// its end. Raises EPacket unless `client_voice` is a client voice packet with `voice_offset`
// inside it.
// NewServerVoicePacket built into `packet`, reusing its storage (a relay that has been sent): every
// byte of the result is written and the position goes to 0; the peer is left for the sender.
void FillServerVoicePacket(TPacket& packet, const TPacket& client_voice, std::size_t voice_offset,
                           std::uint8_t target, std::uint32_t speaker_player_id,
                           std::uint32_t connection_id, std::uint32_t player_id);

std::unique_ptr<TPacket> NewServerVoicePacket(const TPacket& client_voice, std::size_t voice_offset,
                                              std::uint8_t target, std::uint32_t speaker_player_id,
                                              std::uint32_t connection_id, std::uint32_t player_id);

}  // namespace net
