// The voice protocol's datagram layout: packet classes, header offsets and bounds-checked,
// little-endian access to raw bytes. A short or garbled datagram is routine on an open UDP port,
// so nothing here throws: each reader returns "no value" and the caller decides whether to count,
// log or drop. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace net::wire {

// The first u16 of every packet.
enum class PacketClass : std::uint16_t {
  kNone = 0,
  kCommand = 0xBEF0,      // reliable, acknowledged one by one, checksum at offset 20
  kAck = 0xBEF1,          // acknowledges one command, never itself acknowledged
  kClientVoice = 0xBEF2,  // client to server
  kServerVoice = 0xBEF3,  // server to client
  kControl = 0xBEF4,      // pings, keep-alive replies, login request and reply; checksum at 16
};

// Control type, the u16 at offset 2 of a control packet.
enum class ControlType : std::uint16_t {
  kPing = 1,
  kPingReply = 2,
  kLoginRequest = 3,
  kLoginReply = 4,
};

// The socket's read buffer: no datagram the server receives is longer.
inline constexpr std::size_t kMaxDatagramSize = 8192;

// Minimum sizes; a shorter datagram is of no class.
inline constexpr std::size_t kCommandHeaderSize = 24;
inline constexpr std::size_t kAckSize = 16;
inline constexpr std::size_t kClientVoiceHeaderSize = 16;
inline constexpr std::size_t kServerVoiceHeaderSize = 22;
inline constexpr std::size_t kControlHeaderSize = 20;
inline constexpr std::size_t kKeepAliveReplySize = 24;

// Every class.
inline constexpr std::size_t kClassOffset = 0;
inline constexpr std::size_t kConnectionIdOffset = 4;
inline constexpr std::size_t kPlayerIdOffset = 8;

// Command packet. The code is read as i16 in error replies (-102 travels as 0xFF9A).
inline constexpr std::size_t kCommandCodeOffset = 2;
inline constexpr std::size_t kCommandSequenceOffset = 12;
inline constexpr std::size_t kCommandResendCountOffset = 16;
inline constexpr std::size_t kCommandCrcOffset = 20;
inline constexpr std::size_t kCommandPayloadOffset = 24;

// The command code of the last login step; its acknowledgement makes a connection connected.
inline constexpr std::uint16_t kLoginStep6Code = 8;

// Acknowledgement.
inline constexpr std::size_t kAckResendCountOffset = 2;
inline constexpr std::size_t kAckSequenceOffset = 12;

// Voice packets (client and server share offsets 2 to 15).
inline constexpr std::size_t kVoiceTargetOffset = 2;
inline constexpr std::size_t kVoiceByte3Offset = 3;
inline constexpr std::size_t kVoiceCounterOffset = 12;  // u16
inline constexpr std::size_t kVoiceCarriedOffset = 14;  // u16 relayed unchanged
inline constexpr std::size_t kClientVoiceDataOffset = 16;
inline constexpr std::size_t kSpeakerPlayerIdOffset = 16;  // server voice: u32
inline constexpr std::size_t kSpeakerCounterOffset = 20;   // server voice: u16
inline constexpr std::size_t kServerVoiceDataOffset = 22;

// Control packet.
inline constexpr std::size_t kControlTypeOffset = 2;
inline constexpr std::size_t kControlSequenceOffset = 12;
inline constexpr std::size_t kControlCrcOffset = 16;
inline constexpr std::size_t kControlBodyOffset = 20;
inline constexpr std::size_t kKeepAliveEchoOffset = 20;  // u32: sequence of the answered ping

// The minimum size of `packet_class`; 0 for kNone.
// Inline: every relay reads and writes its header through these, once per listener.
namespace detail {
inline bool Fits(std::size_t size, std::size_t offset, std::size_t width) {
  return offset <= size && width <= size - offset;
}
}  // namespace detail

inline std::size_t MinimumSize(PacketClass packet_class) {
  switch (packet_class) {
    case PacketClass::kCommand:
      return kCommandHeaderSize;
    case PacketClass::kAck:
      return kAckSize;
    case PacketClass::kClientVoice:
      return kClientVoiceHeaderSize;
    case PacketClass::kServerVoice:
      return kServerVoiceHeaderSize;
    case PacketClass::kControl:
      return kControlHeaderSize;
    case PacketClass::kNone:
      break;
  }
  return 0;
}

// Where the class keeps its CRC-32, or nullopt for the classes without one.
std::optional<std::size_t> ChecksumOffset(PacketClass packet_class);

// nullopt when [offset, offset + width) does not lie inside `bytes`; never wraps around.
inline std::optional<std::uint8_t> ReadU8(std::span<const std::uint8_t> bytes,
                                          std::size_t offset) {
  if (!detail::Fits(bytes.size(), offset, 1)) return std::nullopt;
  return bytes[offset];
}
inline std::optional<std::uint16_t> ReadU16(std::span<const std::uint8_t> bytes,
                                            std::size_t offset) {
  if (!detail::Fits(bytes.size(), offset, 2)) return std::nullopt;
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}
inline std::optional<std::uint32_t> ReadU32(std::span<const std::uint8_t> bytes,
                                            std::size_t offset) {
  if (!detail::Fits(bytes.size(), offset, 4)) return std::nullopt;
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// False, writing nothing, when the field does not lie inside `bytes`.
inline bool WriteU16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  if (!detail::Fits(bytes.size(), offset, 2)) return false;
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  return true;
}
inline bool WriteU32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  if (!detail::Fits(bytes.size(), offset, 4)) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return true;
}

// kNone when the first u16 names no class or the datagram is shorter than that class's minimum.
inline PacketClass ClassOf(std::span<const std::uint8_t> datagram) {
  const auto first = ReadU16(datagram, kClassOffset);
  if (!first || *first < 0xBEF0 || *first > 0xBEF4) return PacketClass::kNone;
  const auto packet_class = static_cast<PacketClass>(*first);
  return datagram.size() >= MinimumSize(packet_class) ? packet_class : PacketClass::kNone;
}

}  // namespace net::wire
