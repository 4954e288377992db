// The hot paths of the packet buffer allocate nothing beyond the packets they create: relaying
// voice, delivering received voice and answering pings reuse the packet that came in, and a
// received command costs exactly its acknowledgement. Counted by replacing the global operator new
// for this test binary; only allocations on the counting thread, inside a counted scope, count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "net/packet_buffers.h"
#include "net/test_packets.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace net {
namespace {

using namespace testing_packets;

// Allocations made by `step`.
template <typename F>
long Allocations(F&& step) {
  allocations = 0;
  counting = true;
  step();
  counting = false;
  return allocations;
}

class PacketBufferAllocationTest : public testing::Test {
 protected:
  void SetUp() override {
    buffer_.AddConnection(kPlayer, kConnection, 1, ClientPeer());
    buffer_.SendPacket(NewCommandPacket(wire::kLoginStep6Code, 0, kPlayer, 24), false);
    out_.reserve(1);
    ASSERT_NE(NextSent(), nullptr);
    buffer_.ReceiveDatagram(ClientAck(1));
    ASSERT_EQ(buffer_.GetConnectionState(kPlayer), ConnectionState::kConnected);
  }

  // A batch of one into storage kept across calls, as the sender keeps its own.
  std::unique_ptr<TPacket> NextSent() {
    out_.clear();
    buffer_.PollPacketsToSend(0, out_, 1);
    return out_.empty() ? nullptr : std::move(out_.front());
  }

  std::vector<std::unique_ptr<TPacket>> out_;

  ManualClock clock_;
  TCustomPacketBuffer buffer_{clock_};
};

TEST_F(PacketBufferAllocationTest, RelayingVoiceAllocatesNothingInTheBuffer) {
  auto relay = NewServerVoicePacket(*ClientVoice(1), 16, 0, 2, 0, kPlayer);
  EXPECT_EQ(Allocations([&] {
              buffer_.SendPacket(std::move(relay), false);
              auto sent = NextSent();
              ASSERT_NE(sent, nullptr);
            }),
            0);
  // Building the relayed packet: the packet object and its one block of bytes.
  const auto voice = ClientVoice(1);
  EXPECT_EQ(Allocations([&] { NewServerVoicePacket(*voice, 16, 0, 2, 0, kPlayer); }), 2);
}

TEST_F(PacketBufferAllocationTest, ReceivedVoiceAndPingsAllocateNothing) {
  auto voice = ClientVoice(1);
  auto ping = ClientControl(wire::ControlType::kPing, 3);
  EXPECT_EQ(Allocations([&] {
              buffer_.ReceiveDatagram(std::move(voice));
              auto event = buffer_.PollEvent();
              ASSERT_TRUE(event && event->packet);
              buffer_.ReceiveDatagram(std::move(ping));
              auto reply = NextSent();
              ASSERT_TRUE(reply && reply->IsControlPacket());
            }),
            0);
}

TEST_F(PacketBufferAllocationTest, AReceivedCommandCostsItsAcknowledgement) {
  auto command = ClientCommand(1);
  EXPECT_EQ(Allocations([&] {
              buffer_.ReceiveDatagram(std::move(command));
              auto ack = NextSent();
              ASSERT_TRUE(ack && ack->IsAckPacket());
            }),
            2);
}

// A fan-out spread over two senders: the hand-off to them keeps its storage too.
TEST(SpreadAllocationTest, ASpreadFanOutAllocatesNothingOnceWarm) {
  ManualClock clock;
  TCustomPacketBuffer buffer(clock, 2);
  constexpr std::uint32_t kListeners = kSpreadFanOut + 6;
  for (std::uint32_t player = 1; player <= kListeners; ++player) {
    buffer.AddConnection(player, 0x1000 + player, 1, ClientPeer());
    buffer.SendPacket(NewCommandPacket(wire::kLoginStep6Code, 0, player, 24), false);
    ASSERT_NE(PollOneToSend(buffer, buffer.ShardOf(player)), nullptr);
    buffer.ReceiveDatagram(ClientAck(1, 0, player, 0x1000 + player));
  }
  std::vector<std::unique_ptr<TPacket>> batch, now, spares, out[2], sent[2];
  for (auto* v : {&batch, &now, &spares, &out[0], &out[1], &sent[0], &sent[1]}) v->reserve(512);
  const auto round = [&] {
    spares.clear();  // the listener builds its next relays in them
    buffer.SendVoicePackets(batch, &spares, &now);
    for (std::size_t shard = 0; shard < 2; ++shard) {
      out[shard].clear();
      buffer.WaitForPacketsToSend(shard, out[shard], 256, &sent[shard]);
      sent[shard].clear();
      sent[shard].swap(out[shard]);
    }
    now.clear();
  };
  for (int warm = 0; warm < 3; ++warm) {
    batch.clear();
    for (std::uint32_t player = 1; player <= kListeners; ++player) {
      batch.push_back(NewServerVoicePacket(*ClientVoice(1), 16, 0, 2, 0, player));
    }
    round();
  }
  batch.clear();
  for (std::uint32_t player = 1; player <= kListeners; ++player) {
    batch.push_back(NewServerVoicePacket(*ClientVoice(1), 16, 0, 2, 0, player));
  }
  EXPECT_EQ(Allocations([&] {
              round();
              ASSERT_FALSE(sent[0].empty());
              ASSERT_FALSE(sent[1].empty());
            }),
            0);
}

}  // namespace
}  // namespace net
