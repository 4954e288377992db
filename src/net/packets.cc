/*
 * Implements the voice protocol's datagram: dotted-address text for peers, a byte stream with a
 * read/write position, fixed-offset field access, CRC checks and builders for server packets.
 * Every write that passes the end goes through EnsureSize, then SetSize, then Reserve, so storage
 * is always rounded to a capacity step and grows geometrically only for packets that already hold
 * bytes. Class() gates the checksum and identifier accessors. Each builder sizes its packet first
 * and then writes header fields, so one allocation holds the whole packet.
 */
#include "net/packets.h"

#include <algorithm>
#include <charconv>

#include "net/crc.h"

namespace net {

std::string PeerEndpoint::AddressText() const {
  // Network byte order: the first octet is the lowest-addressed byte.
  const auto* octets = reinterpret_cast<const std::uint8_t*>(&ipv4_be);
  std::string text;
  text.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text.push_back('.');
    text += std::to_string(octets[i]);
  }
  return text;
}

std::optional<std::uint32_t> PeerEndpoint::ParseAddress(std::string_view dotted) {
  std::uint32_t value = 0;
  auto* octets = reinterpret_cast<std::uint8_t*>(&value);
  const char* p = dotted.data();
  const char* end = dotted.data() + dotted.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // An empty part or a non-digit start is rejected before from_chars sees it.
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    unsigned octet = 0;
    // At most three digits are parsed. In "1.2.3.4567" the last part reads 456, which leaves '7'
    // behind for the end check to reject.
    const auto [next, error] = std::from_chars(p, std::min(end, p + 3), octet);
    if (error != std::errc() || octet > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(octet);
    p = next;
  }
  // Trailing text after the fourth part, such as "1.2.3.4.", makes the whole parse fail.
  if (p != end) return std::nullopt;
  return value;
}

TPacket::TPacket(std::size_t size) {
  // Reserving before the resize rounds the storage to the step: a 20-byte packet gets 32 bytes.
  Reserve(size);
  bytes_.resize(size);
}

TPacket::TPacket(std::span<const std::uint8_t> bytes, PeerEndpoint peer) : peer_(peer) {
  // The rounded reservation is enough for the assign, so a received datagram costs one allocation.
  Reserve(bytes.size());
  bytes_.assign(bytes.begin(), bytes.end());
}

// Copying goes through LoadFromPacket, so the copy starts at position 0 with storage rounded to
// its own size rather than the source's capacity.
TPacket::TPacket(const TPacket& other) { LoadFromPacket(other); }

TPacket& TPacket::operator=(const TPacket& other) {
  if (this != &other) LoadFromPacket(other);
  return *this;
}

void TPacket::Reserve(std::size_t capacity, std::size_t step) {
  // Storage never shrinks here; a smaller request is a no-op.
  if (capacity <= bytes_.capacity()) return;
  // The request is rounded up to a multiple of step. With step 32, 45 becomes 64; with step 512,
  // 600 becomes 1024.
  bytes_.reserve((capacity + step - 1) / step * step);
}

void TPacket::SetSize(std::size_t size) {
  // Growing a packet that already holds bytes: at least double, so field-by-field building
  // stays linear.
  if (size > bytes_.capacity() && !bytes_.empty()) {
    // With a capacity of 32 and a request for 33 bytes, this reserves max(33, 64) = 64. An empty
    // packet takes the other branch and is sized exactly, rounded to the step.
    Reserve(std::max(size, 2 * bytes_.capacity()));
  } else {
    Reserve(size);
  }
  bytes_.resize(size);
}

std::size_t TPacket::Read(std::span<std::uint8_t> out) {
  // A Seek past the end leaves nothing to read and nothing to copy.
  if (position_ >= bytes_.size()) return 0;
  const std::size_t count = std::min(out.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, out.begin());
  position_ += count;
  return count;
}

void TPacket::ReadBuffer(std::span<std::uint8_t> out) {
  // The check comes before any copy, so a failed read leaves the position unchanged. The first
  // test keeps the subtraction from wrapping.
  if (position_ > bytes_.size() || bytes_.size() - position_ < out.size()) throw EReadError();
  Read(out);
}

void TPacket::Write(std::span<const std::uint8_t> bytes) {
  // If the position is past the end, the gap is filled with zeros before the new bytes.
  EnsureSize(position_, bytes.size());
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(position_));
  position_ += bytes.size();
}

void TPacket::Clear() {
  // vector::clear keeps the capacity, and the peer is not touched.
  bytes_.clear();
  position_ = 0;
}

void TPacket::EnsureSize(std::size_t offset, std::size_t width) {
  if (offset + width > bytes_.size()) SetSize(offset + width);
}

std::optional<std::uint8_t> TPacket::ReadU8(std::size_t offset) const {
  return wire::ReadU8(bytes_, offset);
}

void TPacket::WriteU8(std::size_t offset, std::uint8_t value) {
  EnsureSize(offset, 1);
  // After EnsureSize the index is in range.
  bytes_[offset] = value;
}
void TPacket::WriteU16(std::size_t offset, std::uint16_t value) {
  EnsureSize(offset, 2);
  wire::WriteU16(bytes_, offset, value);
}
void TPacket::WriteU32(std::size_t offset, std::uint32_t value) {
  EnsureSize(offset, 4);
  wire::WriteU32(bytes_, offset, value);
}

bool TPacket::IsValid() const {
  const wire::PacketClass packet_class = Class();
  if (packet_class == wire::PacketClass::kNone) return false;
  const auto crc_offset = wire::ChecksumOffset(packet_class);
  // Classes without a checksum field pass on the class test alone.
  if (!crc_offset) return true;
  // The class test guarantees the field lies inside the packet.
  return *ReadU32(*crc_offset) == Crc32WithZeroField(bytes_, *crc_offset);
}

void TPacket::UpdateChecksum() {
  const wire::PacketClass packet_class = Class();
  if (packet_class == wire::PacketClass::kNone) throw EPacket();
  const auto crc_offset = wire::ChecksumOffset(packet_class);
  if (!crc_offset) return;
  // The CRC is computed with the field treated as zero, so the stale value in it does not matter.
  wire::WriteU32(bytes_, *crc_offset, Crc32WithZeroField(bytes_, *crc_offset));
}

std::uint32_t TPacket::ConnectionId() const {
  if (Class() == wire::PacketClass::kNone) throw EPacket();
  return *ReadU32(wire::kConnectionIdOffset);
}

std::uint32_t TPacket::PlayerId() const {
  if (Class() == wire::PacketClass::kNone) throw EPacket();
  return *ReadU32(wire::kPlayerIdOffset);
}

void TPacket::LoadFromPacket(const TPacket& other) {
  Reserve(other.bytes_.size());
  bytes_.assign(other.bytes_.begin(), other.bytes_.end());
  position_ = 0;
  // The peer goes with the bytes, but the position does not.
  peer_ = other.peer_;
}

std::unique_ptr<TPacket> NewCommandPacket(std::int32_t code, std::uint32_t connection_id,
                                          std::uint32_t player_id, std::size_t size) {
  // A requested size below the header is raised to the header size. The constructor zero-fills
  // everything past the header.
  auto packet = std::make_unique<TPacket>(std::max(size, wire::kCommandHeaderSize));
  packet->WriteU16(wire::kClassOffset, static_cast<std::uint16_t>(wire::PacketClass::kCommand));
  // A negative code keeps its low 16 bits: -1 is stored as 0xFFFF.
  packet->WriteU16(wire::kCommandCodeOffset, static_cast<std::uint16_t>(code));
  packet->WriteU32(wire::kConnectionIdOffset, connection_id);
  packet->WriteU32(wire::kPlayerIdOffset, player_id);
  return packet;
}

std::unique_ptr<TPacket> NewControlPacket(wire::ControlType type, std::uint32_t connection_id,
                                          std::uint32_t player_id, std::size_t size) {
  auto packet = std::make_unique<TPacket>(std::max(size, wire::kControlHeaderSize));
  packet->WriteU16(wire::kClassOffset, static_cast<std::uint16_t>(wire::PacketClass::kControl));
  packet->WriteU16(wire::kControlTypeOffset, static_cast<std::uint16_t>(type));
  packet->WriteU32(wire::kConnectionIdOffset, connection_id);
  packet->WriteU32(wire::kPlayerIdOffset, player_id);
  return packet;
}

std::unique_ptr<TPacket> NewAckPacket(const TPacket& command, std::uint32_t connection_id,
                                      std::uint32_t player_id) {
  auto packet = std::make_unique<TPacket>(wire::kAckSize);
  packet->WriteU16(wire::kClassOffset, static_cast<std::uint16_t>(wire::PacketClass::kAck));
  packet->WriteU16(wire::kAckResendCountOffset,
                   command.ReadU16(wire::kCommandResendCountOffset).value_or(0));
  packet->WriteU32(wire::kConnectionIdOffset, connection_id);
  packet->WriteU32(wire::kPlayerIdOffset, player_id);
  packet->WriteU32(wire::kAckSequenceOffset,
                   command.ReadU32(wire::kCommandSequenceOffset).value_or(0));
  return packet;
}

void FillServerVoicePacket(TPacket& packet, const TPacket& client_voice, std::size_t voice_offset,
                           std::uint8_t target, std::uint32_t speaker_player_id,
                           std::uint32_t connection_id, std::uint32_t player_id) {
  // voice_offset equal to Size() is allowed and gives an empty voice payload.
  if (!client_voice.IsClientVoicePacket() || voice_offset > client_voice.Size()) throw EPacket();
  const std::span<const std::uint8_t> in = client_voice.Bytes();
  const std::span<const std::uint8_t> voice = in.subspan(voice_offset);
  packet.Clear();
  // Reserve must come before SetSize. After Clear, SetSize would reserve with the default 32-byte
  // step, but here it finds the 512-rounded storage already large enough. A 100-byte payload needs
  // 22 + 100 = 122 bytes and gets 512.
  packet.Reserve(wire::kServerVoiceDataOffset + voice.size(), TPacket::kRelayCapacityStep);
  packet.SetSize(wire::kServerVoiceDataOffset + voice.size());
  // The class test above guarantees the client header; the size set here the server header.
  const std::span<std::uint8_t> out = packet.MutableBytes();
  const std::uint16_t counter = *wire::ReadU16(in, wire::kVoiceCounterOffset);
  wire::WriteU16(out, wire::kClassOffset,
                 static_cast<std::uint16_t>(wire::PacketClass::kServerVoice));
  out[wire::kVoiceTargetOffset] = target;
  out[wire::kVoiceByte3Offset] = in[wire::kVoiceByte3Offset];
  wire::WriteU32(out, wire::kConnectionIdOffset, connection_id);
  wire::WriteU32(out, wire::kPlayerIdOffset, player_id);
  wire::WriteU16(out, wire::kVoiceCounterOffset, counter);
  wire::WriteU16(out, wire::kVoiceCarriedOffset, *wire::ReadU16(in, wire::kVoiceCarriedOffset));
  wire::WriteU32(out, wire::kSpeakerPlayerIdOffset, speaker_player_id);
  // The client's counter goes both into the speaker field and into the counter field written
  // above.
  wire::WriteU16(out, wire::kSpeakerCounterOffset, counter);
  // The payload follows the header directly, so the packet ends exactly at the size set above.
  std::copy(voice.begin(), voice.end(),
            out.begin() + static_cast<std::ptrdiff_t>(wire::kServerVoiceDataOffset));
}

std::unique_ptr<TPacket> NewServerVoicePacket(const TPacket& client_voice, std::size_t voice_offset,
                                              std::uint8_t target, std::uint32_t speaker_player_id,
                                              std::uint32_t connection_id,
                                              std::uint32_t player_id) {
  // The empty packet gets its storage from the relay-step reservation inside
  // FillServerVoicePacket.
  auto packet = std::make_unique<TPacket>();
  FillServerVoicePacket(*packet, client_voice, voice_offset, target, speaker_player_id,
                        connection_id, player_id);
  return packet;
}

}  // namespace net
