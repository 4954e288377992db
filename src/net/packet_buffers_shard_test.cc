// The packet buffer split into shards, one per sender thread: which shard serves a connection,
// the per-connection rules under the split, relays handed to the senders, and the end of
// every sender.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/event_loops.h"
#include "net/packet_buffers.h"
#include "net/test_packets.h"
#include "net/udp_sender.h"

namespace net {
namespace {

using namespace testing_packets;
using std::chrono::milliseconds;

constexpr std::uint32_t ConnectionOf(std::uint32_t player) { return 0x1000 + player; }

std::unique_ptr<TPacket> ServerCommand(std::uint32_t player) {
  return NewCommandPacket(130, 0, player, 24);
}
std::unique_ptr<TPacket> ServerVoice(std::uint32_t player) {
  return NewServerVoicePacket(*ClientVoice(9), 16, 0, 99, 0, player);
}
std::unique_ptr<TPacket> ServerControl(std::uint32_t player) {
  return NewControlPacket(wire::ControlType::kPingReply, 0, player, 24);
}

class ShardedBufferTest : public testing::TestWithParam<std::size_t> {
 protected:
  ShardedBufferTest() : buffer_(clock_, GetParam()) {}

  std::size_t Shards() const { return buffer_.ShardCount(); }
  // Registers `player` and takes it through the last login step, served by its own shard.
  void Connect(std::uint32_t player) {
    buffer_.AddConnection(player, ConnectionOf(player), 1, ClientPeer());
    buffer_.SendPacket(NewCommandPacket(wire::kLoginStep6Code, 0, player, 24), false);
    auto step6 = PollOneToSend(buffer_, buffer_.ShardOf(player));
    ASSERT_NE(step6, nullptr);
    buffer_.ReceiveDatagram(
        ClientAck(*step6->ReadU32(wire::kCommandSequenceOffset), 0, player, ConnectionOf(player)));
    ASSERT_EQ(buffer_.GetConnectionState(player), ConnectionState::kConnected);
  }
  std::vector<std::unique_ptr<TPacket>> Drain(std::size_t shard) {
    std::vector<std::unique_ptr<TPacket>> sent;
    for (int i = 0; i < 10000; ++i) {
      auto packet = PollOneToSend(buffer_, shard);
      if (!packet) break;
      sent.push_back(std::move(packet));
    }
    return sent;
  }

  ManualClock clock_;
  TCustomPacketBuffer buffer_;
};

INSTANTIATE_TEST_SUITE_P(Shards, ShardedBufferTest, testing::Values(1, 2, 3));

TEST_P(ShardedBufferTest, EachConnectionIsServedByExactlyOneShard) {
  constexpr std::uint32_t kPlayers = 12;
  for (std::uint32_t player = 1; player <= kPlayers; ++player) Connect(player);
  for (std::uint32_t player = 1; player <= kPlayers; ++player) {
    buffer_.SendPacket(ServerCommand(player), false);
    buffer_.SendPacket(ServerVoice(player), false);
  }
  std::map<std::uint32_t, int> packets_of;
  for (std::size_t shard = 0; shard < Shards(); ++shard) {
    for (const auto& packet : Drain(shard)) {
      EXPECT_EQ(buffer_.ShardOf(packet->PlayerId()), shard);
      EXPECT_EQ(packet->PlayerId() % Shards(), shard);
      ++packets_of[packet->PlayerId()];
    }
  }
  ASSERT_EQ(packets_of.size(), kPlayers);
  for (const auto& [player, count] : packets_of) EXPECT_EQ(count, 2) << player;
}

// Within a connection: the acknowledgement first, then the next command (one in flight), then
// voice, then control; the second command waits for the first one's acknowledgement, and its
// resend goes to the same shard. The other shards see none of it.
TEST_P(ShardedBufferTest, OrderAndPriorityHoldPerConnection) {
  for (std::uint32_t player = 1; player <= 3; ++player) Connect(player);
  for (std::uint32_t player = 1; player <= 3; ++player) {
    const std::size_t shard = buffer_.ShardOf(player);
    SCOPED_TRACE(player);
    buffer_.SendPacket(ServerControl(player), false);
    buffer_.SendPacket(ServerVoice(player), false);
    buffer_.SendPacket(ServerCommand(player), false);
    buffer_.SendPacket(ServerCommand(player), false);
    buffer_.ReceiveDatagram(ClientCommand(1, 0, player, ConnectionOf(player)));
    for (std::size_t other = 0; other < Shards(); ++other) {
      if (other != shard) {
        EXPECT_EQ(PollOneToSend(buffer_, other), nullptr);
      }
    }
    auto sent = Drain(shard);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent[0]->IsAckPacket());
    EXPECT_TRUE(sent[1]->IsCommandPacket());
    EXPECT_TRUE(sent[2]->IsServerVoicePacket());
    EXPECT_TRUE(sent[3]->IsControlPacket());
    const std::uint32_t first = *sent[1]->ReadU32(wire::kCommandSequenceOffset);
    clock_.Advance(milliseconds(61));
    auto resent = PollOneToSend(buffer_, shard);
    ASSERT_TRUE(resent && resent->IsCommandPacket());
    EXPECT_EQ(*resent->ReadU32(wire::kCommandSequenceOffset), first);
    EXPECT_EQ(resent->ReadU16(wire::kCommandResendCountOffset), 1);
    buffer_.ReceiveDatagram(ClientAck(first, 1, player, ConnectionOf(player)));
    auto second = PollOneToSend(buffer_, shard);
    ASSERT_TRUE(second && second->IsCommandPacket());
    EXPECT_EQ(*second->ReadU32(wire::kCommandSequenceOffset), first + 1);
    buffer_.ReceiveDatagram(ClientAck(first + 1, 0, player, ConnectionOf(player)));
    EXPECT_EQ(PollOneToSend(buffer_, shard), nullptr);
  }
  const BufferTotals totals = buffer_.GetTotals();
  EXPECT_EQ(totals.resends, 3u);
}

// A large fan-out: the caller keeps the first share, every other relay goes to its shard's
// sender already stamped. A connection whose sender still holds a relay gets its next one
// through that sender too, so it cannot be written first.
TEST_P(ShardedBufferTest, LargeFanOutsAreSpreadAndNeverOvertake) {
  const std::uint32_t count = static_cast<std::uint32_t>(kSpreadFanOut) + 11;
  for (std::uint32_t player = 1; player <= count; ++player) Connect(player);
  // Every sender back for more: the login steps it took are written.
  for (std::size_t shard = 0; shard < Shards(); ++shard) {
    ASSERT_EQ(PollOneToSend(buffer_, shard), nullptr);
  }
  std::vector<std::unique_ptr<TPacket>> batch, now;
  for (std::uint32_t player = 1; player <= count; ++player) batch.push_back(ServerVoice(player));
  const BufferTotals before = buffer_.GetTotals();
  EXPECT_EQ(buffer_.SendVoicePackets(batch, nullptr, &now).queued, count);
  EXPECT_EQ(buffer_.GetTotals().packets_sent, before.packets_sent + count);
  const std::size_t own = Shards() == 1 ? count : count / (Shards() + 1);
  ASSERT_EQ(now.size(), own);
  for (std::size_t i = 0; i < own; ++i) {
    EXPECT_EQ(now[i]->PlayerId(), i + 1);  // the first share, in list order
    EXPECT_EQ(now[i]->ReadU16(wire::kVoiceCounterOffset), 1);
  }
  // The last listener's relay went to its sender (with more than one shard): its next relay,
  // even alone, follows it there.
  batch.clear();
  batch.push_back(ServerVoice(count));
  std::vector<std::unique_ptr<TPacket>> small;
  buffer_.SendVoicePackets(batch, nullptr, &small);
  EXPECT_EQ(small.size(), Shards() == 1 ? 1u : 0u);

  std::set<std::uint32_t> handed;
  for (std::size_t shard = 0; shard < Shards(); ++shard) {
    if (Shards() == 1) break;  // nothing was handed off: waiting would block
    std::vector<std::unique_ptr<TPacket>> out;
    buffer_.WaitForPacketsToSend(shard, out, 1000);
    std::uint16_t last_counter_of_count = 0;
    for (const auto& packet : out) {
      EXPECT_EQ(buffer_.ShardOf(packet->PlayerId()), shard);
      EXPECT_TRUE(packet->IsValid());
      EXPECT_EQ(packet->ConnectionId(), ConnectionOf(packet->PlayerId()));
      if (packet->PlayerId() == count) {
        EXPECT_EQ(packet->ReadU16(wire::kVoiceCounterOffset), last_counter_of_count + 1);
        last_counter_of_count = *packet->ReadU16(wire::kVoiceCounterOffset);
      } else {
        EXPECT_TRUE(handed.insert(packet->PlayerId()).second);
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i].reset();
    EXPECT_EQ(PollOneToSend(buffer_, shard), nullptr);  // back, everything written
  }
  if (Shards() > 1) {
    EXPECT_EQ(handed.size() + own + 1, count);  // every listener once (the last one twice)
    // Its sender is back: the last listener's next relay leaves with the caller again.
    batch.clear();
    batch.push_back(ServerVoice(count));
    small.clear();
    buffer_.SendVoicePackets(batch, nullptr, &small);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0]->ReadU16(wire::kVoiceCounterOffset), 3);
  }
}

// Real threads: one relaying thread (fan-outs large and small, writing its own share) and a
// sender per shard, all writing to one recorder. Every connection's voice counters reach the
// wire in order, none missing.
TEST_P(ShardedBufferTest, ConcurrentSendersKeepEveryConnectionsOrder) {
  constexpr std::uint32_t kListeners = kSpreadFanOut + 16;
  constexpr int kVoicePackets = 90;
  TCustomPacketBuffer buffer(SteadyClock(), GetParam());
  for (std::uint32_t player = 1; player <= kListeners; ++player) {
    buffer.AddConnection(player, ConnectionOf(player), 1, ClientPeer());
    buffer.SendPacket(NewCommandPacket(wire::kLoginStep6Code, 0, player, 24), false);
    auto step6 = PollOneToSend(buffer, buffer.ShardOf(player));
    ASSERT_NE(step6, nullptr);
    buffer.ReceiveDatagram(ClientAck(*step6->ReadU32(wire::kCommandSequenceOffset), 0, player,
                                     ConnectionOf(player)));
  }
  std::mutex mutex;
  std::map<std::uint32_t, std::vector<std::uint16_t>> counters;
  std::size_t out_of_order = 0;
  const auto record = [&](std::span<const TCXUDPSender::Datagram> datagrams) {
    std::lock_guard lock(mutex);
    for (const auto& d : datagrams) {
      TPacket packet(d.bytes, PeerEndpoint{});
      if (!packet.IsServerVoicePacket()) continue;
      auto& seen = counters[packet.PlayerId()];
      const std::uint16_t counter = *packet.ReadU16(wire::kVoiceCounterOffset);
      if (!seen.empty() && counter != seen.back() + 1) ++out_of_order;
      seen.push_back(counter);
    }
  };
  EventLoopPool loops(2);
  std::vector<std::unique_ptr<TCXUDPSender>> senders;
  std::vector<std::function<void()>> wakers;
  for (std::size_t shard = 0; shard < buffer.ShardCount(); ++shard) {
    senders.push_back(std::make_unique<TCXUDPSender>(buffer, record, shard, loops.Loop(shard)));
    wakers.push_back(senders.back()->Waker());
  }
  buffer.SetWakers(nullptr, std::move(wakers));
  for (auto& sender : senders) sender->Start();
  std::vector<std::unique_ptr<TPacket>> batch, now;
  std::vector<TCXUDPSender::Datagram> datagrams;
  for (int i = 0; i < kVoicePackets; ++i) {
    // Every third packet goes to a few listeners only (below the spread size).
    const std::uint32_t fan_out = i % 3 == 2 ? 5 : kListeners;
    batch.clear();
    for (std::uint32_t player = 1; player <= fan_out; ++player) {
      batch.push_back(ServerVoice(player));
    }
    buffer.SendVoicePackets(batch, nullptr, &now);
    datagrams.clear();
    for (const auto& packet : now) {
      datagrams.push_back({packet->Bytes(), packet->Peer().ipv4_be, packet->Peer().port});
    }
    record(datagrams);
    now.clear();
  }
  const std::size_t expected =
      kListeners * static_cast<std::size_t>(kVoicePackets - kVoicePackets / 3) +
      5 * static_cast<std::size_t>(kVoicePackets / 3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t delivered = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      delivered = 0;
      for (const auto& [player, seen] : counters) delivered += seen.size();
    }
    if (delivered >= expected) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  buffer.Terminate();
  senders.clear();
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(out_of_order, 0u);
}

// Stopping a server stops every sender, however many, wherever their loops run: Stop waits for
// a pass under way and none runs afterwards.
TEST_P(ShardedBufferTest, EverySenderStopsAndWritesNothingAfterwards) {
  TCustomPacketBuffer buffer(SteadyClock(), GetParam());
  EventLoopPool loops(2);
  std::atomic<int> writes{0};
  std::vector<std::unique_ptr<TCXUDPSender>> senders;
  std::vector<std::function<void()>> wakers;
  for (std::size_t shard = 0; shard < buffer.ShardCount(); ++shard) {
    senders.push_back(std::make_unique<TCXUDPSender>(
        buffer, [&](std::span<const TCXUDPSender::Datagram>) { ++writes; }, shard,
        loops.Loop(shard)));
    wakers.push_back(senders.back()->Waker());
  }
  buffer.SetWakers(nullptr, std::move(wakers));
  for (auto& sender : senders) sender->Start();
  for (std::uint32_t player = 1; player <= 64; ++player) {
    buffer.AddConnection(player, ConnectionOf(player), 1, ClientPeer());
    buffer.SendPacket(NewControlPacket(wire::ControlType::kLoginReply, 0, player, 100), false);
  }
  for (auto& sender : senders) sender->Stop();
  const int written = writes.load();
  for (std::uint32_t player = 1; player <= 64; ++player) {
    buffer.SendPacket(NewControlPacket(wire::ControlType::kLoginReply, 0, player, 100), false);
  }
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(writes.load(), written);
  buffer.Terminate();
}

TEST(ShardCountTest, OutOfRangeCountsTakeTheNearestBound) {
  EXPECT_EQ(TCustomPacketBuffer(SteadyClock(), 0).ShardCount(), 1u);
  EXPECT_EQ(TCustomPacketBuffer(SteadyClock(), 1000).ShardCount(), kMaxSenderShards);
}

}  // namespace
}  // namespace net
