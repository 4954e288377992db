#include "net/wire.h"

namespace net::wire {
namespace {

bool Fits(std::size_t size, std::size_t offset, std::size_t width) {
  return offset <= size && width <= size - offset;
}

}  // namespace

std::size_t MinimumSize(PacketClass packet_class) {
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

std::optional<std::size_t> ChecksumOffset(PacketClass packet_class) {
  if (packet_class == PacketClass::kCommand) return kCommandCrcOffset;
  if (packet_class == PacketClass::kControl) return kControlCrcOffset;
  return std::nullopt;
}

PacketClass ClassOf(std::span<const std::uint8_t> datagram) {
  const auto first = ReadU16(datagram, kClassOffset);
  if (!first || *first < 0xBEF0 || *first > 0xBEF4) return PacketClass::kNone;
  const auto packet_class = static_cast<PacketClass>(*first);
  return datagram.size() >= MinimumSize(packet_class) ? packet_class : PacketClass::kNone;
}

std::optional<std::uint8_t> ReadU8(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (!Fits(bytes.size(), offset, 1)) return std::nullopt;
  return bytes[offset];
}

std::optional<std::uint16_t> ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (!Fits(bytes.size(), offset, 2)) return std::nullopt;
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::optional<std::uint32_t> ReadU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (!Fits(bytes.size(), offset, 4)) return std::nullopt;
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

bool WriteU16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  if (!Fits(bytes.size(), offset, 2)) return false;
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  return true;
}

bool WriteU32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  if (!Fits(bytes.size(), offset, 4)) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return true;
}

}  // namespace net::wire
