#include "net/packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "net/crc.h"

namespace net {
namespace {

using wire::PacketClass;

std::vector<std::uint8_t> Datagram(std::uint16_t first_u16, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  wire::WriteU16(bytes, 0, first_u16);
  return bytes;
}

// Each case fails for a real mistake: an off-by-one minimum size, an unknown class accepted.
struct ClassCase {
  std::string name;
  std::uint16_t first_u16;
  std::size_t size;
  PacketClass expected;
};
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class ClassOfTest : public testing::TestWithParam<ClassCase> {};

TEST_P(ClassOfTest, UsesFirstWordAndMinimumSize) {
  const ClassCase& c = GetParam();
  EXPECT_EQ(wire::ClassOf(Datagram(c.first_u16, c.size)), c.expected);
  TPacket packet(Datagram(c.first_u16, c.size), {});
  EXPECT_EQ(packet.Class(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, ClassOfTest,
    testing::Values(ClassCase{"CommandAtMinimum", 0xBEF0, 24, PacketClass::kCommand},
                    ClassCase{"CommandOneShort", 0xBEF0, 23, PacketClass::kNone},
                    ClassCase{"AckAtMinimum", 0xBEF1, 16, PacketClass::kAck},
                    ClassCase{"AckOneShort", 0xBEF1, 15, PacketClass::kNone},
                    ClassCase{"ClientVoiceAtMinimum", 0xBEF2, 16, PacketClass::kClientVoice},
                    ClassCase{"ServerVoiceAtMinimum", 0xBEF3, 22, PacketClass::kServerVoice},
                    ClassCase{"ServerVoiceOneShort", 0xBEF3, 21, PacketClass::kNone},
                    ClassCase{"ControlAtMinimum", 0xBEF4, 20, PacketClass::kControl},
                    ClassCase{"ControlOneShort", 0xBEF4, 19, PacketClass::kNone},
                    ClassCase{"BelowFirstClass", 0xBEEF, 64, PacketClass::kNone},
                    ClassCase{"UnknownClass", 0xBEF5, 64, PacketClass::kNone},
                    ClassCase{"OneByte", 0xBEF0, 1, PacketClass::kNone},
                    ClassCase{"Empty", 0, 0, PacketClass::kNone}),
    [](const auto& p) { return p.param.name; });

TEST(WireTest, ReadsAndWritesRefuseFieldsThatLeaveTheBuffer) {
  std::vector<std::uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 0xFF};
  EXPECT_EQ(wire::ReadU32(bytes, 0), 0x12345678u);
  EXPECT_EQ(wire::ReadU16(bytes, 3), 0xFF12u);
  EXPECT_EQ(wire::ReadU32(bytes, 2), std::nullopt);
  EXPECT_EQ(wire::ReadU8(bytes, 5), std::nullopt);
  // An offset near SIZE_MAX must not wrap into a "valid" range.
  EXPECT_EQ(wire::ReadU32(bytes, std::numeric_limits<std::size_t>::max() - 1), std::nullopt);
  EXPECT_FALSE(wire::WriteU32(bytes, std::numeric_limits<std::size_t>::max() - 1, 1));
  EXPECT_FALSE(wire::WriteU16(bytes, 4, 0xAAAA));
  EXPECT_EQ(bytes[4], 0xFF);  // a refused write leaves the buffer alone
}

TEST(CrcTest, CheckValueAndTheTwoLimits) {
  const std::vector<std::uint8_t> abc = {0x61, 0x62, 0x63};
  EXPECT_EQ(Crc32(abc), 0x352441C2u);
  EXPECT_EQ(Crc32({}), 0u);
  std::vector<std::uint8_t> longest(kCrcMaxLength, 0x5A);
  EXPECT_NE(Crc32(longest), kCrcTooLong);
  longest.push_back(0x5A);
  EXPECT_EQ(Crc32(longest), kCrcTooLong);
}

TEST(CrcTest, ZeroFieldFormEqualsCrcOfZeroedCopy) {
  std::vector<std::uint8_t> bytes(40);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const std::size_t offset : {std::size_t{0}, std::size_t{16}, std::size_t{20},
                                   bytes.size() - 4, bytes.size() - 2, bytes.size() + 3}) {
    SCOPED_TRACE(offset);
    std::vector<std::uint8_t> zeroed = bytes;
    for (std::size_t i = offset; i < offset + 4 && i < zeroed.size(); ++i) zeroed[i] = 0;
    EXPECT_EQ(Crc32WithZeroField(bytes, offset), Crc32(zeroed));
  }
}

std::unique_ptr<TPacket> SignedCommand() {
  auto packet = NewCommandPacket(201, 0x00ABCDEF, 3, 40);
  for (std::size_t i = 24; i < 40; ++i) packet->WriteU8(i, static_cast<std::uint8_t>(i));
  packet->WriteU32(wire::kCommandSequenceOffset, 9);
  packet->UpdateChecksum();
  return packet;
}

TEST(TPacketTest, AnyChangedByteOutsideTheChecksumInvalidatesACommand) {
  auto packet = SignedCommand();
  ASSERT_TRUE(packet->IsValid());
  const TPacket original = *packet;
  for (std::size_t i = 0; i < packet->Size(); ++i) {
    if (i >= wire::kCommandCrcOffset && i < wire::kCommandCrcOffset + 4) continue;
    SCOPED_TRACE(i);
    TPacket changed = original;
    // The top bit: in the class word it leaves no class at all (the low bit would turn 0xBEF0
    // into 0xBEF1, a valid acknowledgement without checksum).
    changed.WriteU8(i, static_cast<std::uint8_t>(*changed.ReadU8(i) ^ 0x80));
    EXPECT_FALSE(changed.IsValid());
    if (changed.Class() == PacketClass::kNone) continue;
    changed.UpdateChecksum();
    EXPECT_TRUE(changed.IsValid());
  }
}

TEST(TPacketTest, ControlChecksumSitsAtOffset16) {
  auto packet = NewControlPacket(wire::ControlType::kPing, 5, 6, 20);
  packet->UpdateChecksum();
  EXPECT_TRUE(packet->IsValid());
  EXPECT_EQ(*packet->ReadU32(wire::kControlCrcOffset),
            Crc32WithZeroField(packet->Bytes(), wire::kControlCrcOffset));
  packet->WriteU8(19, 1);  // inside the header, past the checksum
  EXPECT_FALSE(packet->IsValid());
}

TEST(TPacketTest, ClassesWithoutChecksumAreValidByTheirClassTest) {
  TPacket ack(Datagram(0xBEF1, 16), {});
  EXPECT_TRUE(ack.IsValid());
  const std::vector<std::uint8_t> before(ack.Bytes().begin(), ack.Bytes().end());
  ack.UpdateChecksum();  // leaves the class unchanged
  EXPECT_EQ(std::vector<std::uint8_t>(ack.Bytes().begin(), ack.Bytes().end()), before);
  EXPECT_TRUE(TPacket(Datagram(0xBEF2, 16), {}).IsValid());
  EXPECT_TRUE(TPacket(Datagram(0xBEF3, 22), {}).IsValid());
}

TEST(TPacketTest, NoClassRaisesInvalidPacket) {
  TPacket packet(Datagram(0xBEF0, 23), {});
  EXPECT_FALSE(packet.IsValid());
  for (const auto& call : std::vector<std::function<void()>>{[&] { packet.UpdateChecksum(); },
                                                             [&] { (void)packet.ConnectionId(); },
                                                             [&] { (void)packet.PlayerId(); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EPacket& error) {
      EXPECT_STREQ(error.what(), "Invalid Packet");
    }
  }
}

TEST(TPacketTest, OverlongCommandValidatesOnlyWithTheTooLongMark) {
  auto packet = NewCommandPacket(201, 1, 2, kCrcMaxLength + 1);
  packet->WriteU32(wire::kCommandCrcOffset, 0);
  EXPECT_FALSE(packet->IsValid());
  packet->UpdateChecksum();
  EXPECT_EQ(*packet->ReadU32(wire::kCommandCrcOffset), kCrcTooLong);
  EXPECT_TRUE(packet->IsValid());
}

TEST(TPacketTest, IdentifiersAndNegativeCode) {
  auto packet = NewCommandPacket(-102, 0x00FFFFFE, 42, 24);
  EXPECT_EQ(packet->ConnectionId(), 0x00FFFFFEu);
  EXPECT_EQ(packet->PlayerId(), 42u);
  EXPECT_EQ(packet->ReadU16(wire::kCommandCodeOffset), 0xFF9A);
  EXPECT_EQ(static_cast<std::int16_t>(*packet->ReadU16(wire::kCommandCodeOffset)), -102);
}

TEST(TPacketTest, StreamReadsStopAtTheEndAndWritesGrow) {
  TPacket packet;
  const std::vector<std::uint8_t> data = {1, 2, 3};
  packet.Seek(2);
  packet.Write(data);
  EXPECT_EQ(packet.Size(), 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.Bytes().begin(), packet.Bytes().end()),
            (std::vector<std::uint8_t>{0, 0, 1, 2, 3}));
  packet.Seek(3);
  std::vector<std::uint8_t> out(4);
  EXPECT_THROW(packet.ReadBuffer(out), EReadError);
  EXPECT_EQ(packet.Position(), 3u);  // a refused read consumes nothing
  EXPECT_EQ(packet.Read(out), 2u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
  packet.Seek(100);
  EXPECT_EQ(packet.Read(out), 0u);
  packet.WriteU32(30, 7);  // a field past the end grows the packet with zeros
  EXPECT_EQ(packet.Size(), 34u);
  EXPECT_EQ(packet.ReadU32(30), 7u);
  EXPECT_EQ(packet.ReadU8(10), 0);
}

TEST(TPacketTest, LoadFromPacketCopiesBytesAndPeer) {
  auto source = SignedCommand();
  source->SetPeer({*PeerEndpoint::ParseAddress("10.1.2.3"), 4000});
  TPacket copy;
  copy.WriteU32(100, 1);
  copy.Seek(50);
  copy.LoadFromPacket(*source);
  EXPECT_EQ(copy.Size(), source->Size());
  EXPECT_TRUE(std::equal(copy.Bytes().begin(), copy.Bytes().end(), source->Bytes().begin()));
  EXPECT_EQ(copy.PeerAddress(), "10.1.2.3");
  EXPECT_EQ(copy.PeerPort(), 4000);
  EXPECT_EQ(copy.Position(), 0u);
}

TEST(PeerEndpointTest, DottedTextBothWays) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {{"127.0.0.1", true},  {"0.0.0.0", true},     {"255.255.255.255", true},
               {"256.0.0.1", false}, {"1.2.3", false},      {"1.2.3.4.5", false},
               {"1..3.4", false},    {"a.b.c.d", false},    {"1.2.3.4 ", false},
               {"", false},          {"1234.1.1.1", false}, {"-1.2.3.4", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = PeerEndpoint::ParseAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ((PeerEndpoint{*parsed, 1}.AddressText()), c.text);
    }
  }
  // Network byte order: the first octet is the first byte in memory.
  const std::uint32_t loopback = *PeerEndpoint::ParseAddress("127.0.0.1");
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&loopback)[0], 127);
}

TEST(BuildersTest, AckEchoesSequenceAndResendCount) {
  auto command = SignedCommand();
  command->WriteU16(wire::kCommandResendCountOffset, 3);
  auto ack = NewAckPacket(*command, 0x111, 0x222);
  ASSERT_TRUE(ack->IsAckPacket());
  EXPECT_EQ(ack->Size(), 16u);
  EXPECT_EQ(ack->ReadU16(wire::kAckResendCountOffset), 3);
  EXPECT_EQ(ack->ConnectionId(), 0x111u);
  EXPECT_EQ(ack->PlayerId(), 0x222u);
  EXPECT_EQ(ack->ReadU32(wire::kAckSequenceOffset), 9u);
}

TEST(BuildersTest, ServerVoiceCarriesTheClientFieldsAndData) {
  TPacket client(Datagram(0xBEF2, 16 + 5), {});
  client.WriteU8(wire::kVoiceTargetOffset, 1);
  client.WriteU8(wire::kVoiceByte3Offset, 0x77);
  client.WriteU16(wire::kVoiceCounterOffset, 0x1234);
  client.WriteU16(wire::kVoiceCarriedOffset, 0xCAFE);
  for (std::size_t i = 16; i < 21; ++i) client.WriteU8(i, static_cast<std::uint8_t>(0xA0 + i));
  // A whisper's voice starts after its target list; here after one byte of it.
  auto relay = NewServerVoicePacket(client, 17, 0, 5, 0x333, 9);
  ASSERT_TRUE(relay->IsServerVoicePacket());
  EXPECT_EQ(relay->Size(), 22u + 4);
  EXPECT_EQ(relay->ReadU8(2), 0);
  EXPECT_EQ(relay->ReadU8(3), 0x77);
  EXPECT_EQ(relay->ConnectionId(), 0x333u);
  EXPECT_EQ(relay->PlayerId(), 9u);
  EXPECT_EQ(relay->ReadU16(12), 0x1234);
  EXPECT_EQ(relay->ReadU16(14), 0xCAFE);
  EXPECT_EQ(relay->ReadU32(16), 5u);
  EXPECT_EQ(relay->ReadU16(20), 0x1234);
  EXPECT_EQ(relay->ReadU8(22), 0xA0 + 17);
  EXPECT_EQ(relay->ReadU8(25), 0xA0 + 20);
  EXPECT_THROW(NewServerVoicePacket(client, 22, 0, 5, 1, 1), EPacket);
  EXPECT_THROW(NewServerVoicePacket(*SignedCommand(), 16, 0, 5, 1, 1), EPacket);
}

// A relay built into a packet that carried a longer one before must come out byte for byte as a
// fresh one: no stale header field, no stale voice byte, no stale length.
TEST(BuildersTest, ReusedRelayEqualsAFreshOne) {
  TPacket longer(Datagram(0xBEF2, 16 + 300), {});
  for (std::size_t i = 2; i < 316; ++i) longer.WriteU8(i, 0xEE);
  auto reused = NewServerVoicePacket(longer, 16, 1, 77, 0xAAA, 8);
  reused->SetPeer({1, 2});
  reused->Seek(5);

  TPacket client(Datagram(0xBEF2, 16 + 3), {});
  client.WriteU16(wire::kVoiceCounterOffset, 9);
  client.WriteU8(18, 0x42);
  FillServerVoicePacket(*reused, client, 16, 0, 5, 0x333, 9);
  const auto fresh = NewServerVoicePacket(client, 16, 0, 5, 0x333, 9);
  EXPECT_TRUE(std::equal(reused->Bytes().begin(), reused->Bytes().end(), fresh->Bytes().begin(),
                         fresh->Bytes().end()));
  EXPECT_EQ(reused->Position(), 0u);
}

// Thousands of notices queue up when many players come or go at once: each holds about its own
// size. Relays, built again in the storage of sent ones, keep room for a relay of another size.
TEST(BuildersTest, PacketsHoldAboutTheirOwnSizeAndRelaysLeaveRoom) {
  for (const std::size_t size :
       {std::size_t{24}, std::size_t{64}, std::size_t{70}, std::size_t{488}}) {
    const auto notice = NewCommandPacket(101, 1, 2, size);
    EXPECT_GE(notice->StorageSize(), size);
    EXPECT_LT(notice->StorageSize(), size + TPacket::kCapacityStep) << size;
    EXPECT_LT(TPacket(*notice).StorageSize(), size + TPacket::kCapacityStep) << size;
  }
  const TPacket ping(Datagram(0xBEF4, 20), {});
  EXPECT_GE(ping.StorageSize(), 24u);  // room for the keep-alive reply it turns into

  TPacket short_voice(Datagram(0xBEF2, 16 + 20), {});
  auto relay = NewServerVoicePacket(short_voice, 16, 0, 5, 1, 2);
  const std::uint8_t* storage = relay->Bytes().data();
  TPacket long_voice(Datagram(0xBEF2, 16 + 400), {});
  FillServerVoicePacket(*relay, long_voice, 16, 0, 5, 1, 2);
  EXPECT_EQ(relay->Bytes().data(), storage);  // no new storage
  EXPECT_EQ(relay->Size(), wire::kServerVoiceDataOffset + 400);
}

}  // namespace
}  // namespace net
