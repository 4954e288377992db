// Packets per second through a virtual server's packet buffer with 1, 100 and 1000 connected
// clients: the receive path (ReceiveDatagram, then WaitForEvent hands it to the listener) and the
// send path (the listener builds a relayed voice packet and queues it with SendPacket, then
// WaitForPacketsToSend gives it to the sender). Each packet is allocated as the socket layer or
// the listener would allocate it, so the figures include that cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "net/packet_buffers.h"
#include "net/test_packets.h"

namespace {

using net::TCustomPacketBuffer;
using net::TPacket;
namespace wire = net::wire;
namespace tp = net::testing_packets;

std::uint32_t ConnectionIdOf(std::uint32_t player) { return 0x10000 + player; }

// Registers `count` clients (player ids 1..count) and takes each through the last login step.
void ConnectClients(net::TCustomPacketBuffer& buffer, std::uint32_t count) {
  for (std::uint32_t player = 1; player <= count; ++player) {
    buffer.AddConnection(player, ConnectionIdOf(player), 1,
                         tp::ClientPeer(static_cast<std::uint16_t>(1000 + player % 60000)));
    buffer.SendPacket(net::NewCommandPacket(net::wire::kLoginStep6Code, 0, player, 24), false);
    std::vector<std::unique_ptr<TPacket>> step6;
    buffer.WaitForPacketsToSend(step6, 1);
    buffer.ReceiveDatagram(tp::ClientAck(*step6.front()->ReadU32(net::wire::kCommandSequenceOffset), 0,
                                         player, ConnectionIdOf(player)));
  }
}

// A client voice datagram per connection (40 bytes of voice, a typical small codec frame).
std::vector<net::TPacket> VoiceDatagrams(std::uint32_t count) {
  std::vector<net::TPacket> datagrams;
  for (std::uint32_t player = 1; player <= count; ++player) {
    datagrams.push_back(*tp::ClientVoice(1, player, ConnectionIdOf(player), 16 + 40));
  }
  return datagrams;
}

void BM_ReceivePath(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  net::TCustomPacketBuffer buffer;
  ConnectClients(buffer, count);
  std::vector<net::TPacket> datagrams = VoiceDatagrams(count);
  std::uint32_t next = 0;
  std::uint16_t counter = 1;
  for (auto _ : state) {
    net::TPacket& source = datagrams[next];
    auto datagram = std::make_unique<net::TPacket>(source.Bytes(), source.Peer());
    datagram->WriteU16(net::wire::kVoiceCounterOffset, counter);
    buffer.ReceiveDatagram(std::move(datagram));
    net::BufferEvent event = buffer.WaitForEvent();
    benchmark::DoNotOptimize(event.packet.get());
    if (++next == count) {
      next = 0;
      ++counter;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One relayed packet in, one out; the other connections are idle (the common case: one speaker).
void BM_SendPathOneSpeaker(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  net::TCustomPacketBuffer buffer;
  ConnectClients(buffer, count);
  const net::TPacket speech = VoiceDatagrams(1)[0];
  std::uint32_t player = 1;
  std::vector<std::unique_ptr<TPacket>> out;
  out.reserve(1);
  for (auto _ : state) {
    buffer.SendPacket(net::NewServerVoicePacket(speech, net::wire::kClientVoiceDataOffset, 0, 1,
                                                ConnectionIdOf(player), player),
                      false);
    out.clear();
    buffer.WaitForPacketsToSend(out, 1);
    benchmark::DoNotOptimize(out.front().get());
    if (++player > count) player = 1;
  }
  state.SetItemsProcessed(state.iterations());
}

// A speaker heard by every connection: one relayed packet queued on each, then all sent.
void BM_SendPathEveryoneListens(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  net::TCustomPacketBuffer buffer;
  ConnectClients(buffer, count);
  const net::TPacket speech = VoiceDatagrams(1)[0];
  // The sender's batches, as it takes them.
  constexpr std::size_t kBatch = 256;
  std::vector<std::unique_ptr<TPacket>> out;
  out.reserve(kBatch);
  for (auto _ : state) {
    for (std::uint32_t player = 1; player <= count; ++player) {
      buffer.SendPacket(net::NewServerVoicePacket(speech, net::wire::kClientVoiceDataOffset, 0, 1,
                                                  ConnectionIdOf(player), player),
                        false);
    }
    for (std::uint32_t taken = 0; taken < count; taken += static_cast<std::uint32_t>(out.size())) {
      out.clear();
      buffer.WaitForPacketsToSend(out, kBatch);
      benchmark::DoNotOptimize(out.front().get());
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// As BM_SendPathOneSpeaker, while every other connection has a command in flight waiting for its
// acknowledgement (after a notice to all): their resend timers must not cost a visit each.
// A clock that stands still keeps those timers from expiring during the run.
void BM_SendPathOthersAwaitAcks(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  net::ManualClock clock;
  net::TCustomPacketBuffer buffer(clock);
  ConnectClients(buffer, count);
  for (std::uint32_t player = 1; player <= count; ++player) {
    buffer.SendPacket(net::NewCommandPacket(100, 0, player, 70), false);
  }
  while (tp::PollOneToSend(buffer)) {
  }
  const net::TPacket speech = VoiceDatagrams(1)[0];
  std::vector<std::unique_ptr<TPacket>> out;
  out.reserve(1);
  for (auto _ : state) {
    buffer.SendPacket(net::NewServerVoicePacket(speech, net::wire::kClientVoiceDataOffset, 0, 1,
                                                ConnectionIdOf(1), 1),
                      false);
    out.clear();
    buffer.PollPacketsToSend(0, out, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReceivePath)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_SendPathOneSpeaker)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_SendPathEveryoneListens)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_SendPathOthersAwaitAcks)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
