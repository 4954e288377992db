#include "net/udp_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/capturing_log.h"
#include "base/log.h"
#include "net/test_packets.h"

namespace net {
namespace {

using namespace testing_packets;

using base::CapturingLog;

struct Sent {
  std::vector<std::uint8_t> bytes;
  std::uint32_t ipv4_be;
  std::uint16_t port;
};

TEST(TCXUDPSenderTest, WritesEveryPacketInOrderAndSurvivesAFailure) {
  auto log = std::make_unique<CapturingLog>();
  CapturingLog* capture = log.get();
  base::SetProcessLog(std::move(log));

  TCustomPacketBuffer buffer;
  buffer.AddConnection(kPlayer, kConnection, 1, ClientPeer(5555));
  std::mutex mutex;
  std::vector<Sent> sent;
  int calls = 0;
  EventLoop loop;
  TCXUDPSender sender(
      buffer,
      [&](std::span<const TCXUDPSender::Datagram> datagrams) {
        std::lock_guard lock(mutex);
        if (++calls == 1) throw EPacket();  // the first batch fails; the loop must go on
        for (const auto& d : datagrams)
          sent.push_back({{d.bytes.begin(), d.bytes.end()}, d.ipv4_be, d.port});
      },
      0, loop);
  buffer.SetWakers(nullptr, {sender.Waker()});
  buffer.SendPacket(NewControlPacket(wire::ControlType::kLoginReply, 0, kPlayer, 372), false);
  sender.Start();
  for (int i = 0; i < 1000; ++i) {  // the first batch is the one packet queued before the start
    {
      std::lock_guard lock(mutex);
      if (calls >= 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::size_t size = 100; size < 103; ++size) {
    buffer.SendPacket(NewControlPacket(wire::ControlType::kLoginReply, 0, kPlayer, size), false);
  }
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (sent.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  buffer.Terminate();
  sender.Stop();

  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].bytes.size(), 100u + i);
    EXPECT_EQ(sent[i].port, 5555);
  }
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR|All|TCXUDPSender.Execute|Exception EPacket : Invalid Packet");
  base::SetProcessLog(nullptr);
}

// Nothing wakes the sender for a resend: its own timer on the loop brings it back when the
// command in flight comes due, and it writes the retransmission.
TEST(TCXUDPSenderTest, ItsTimerWritesTheResendWithoutAWake) {
  TCustomPacketBuffer buffer;
  buffer.AddConnection(kPlayer, kConnection, 1, ClientPeer(5555));
  std::mutex mutex;
  std::vector<std::uint16_t> resend_counts;
  EventLoop loop;
  TCXUDPSender sender(
      buffer,
      [&](std::span<const TCXUDPSender::Datagram> datagrams) {
        std::lock_guard lock(mutex);
        for (const auto& d : datagrams) {
          resend_counts.push_back(
              *TPacket(d.bytes, PeerEndpoint{}).ReadU16(wire::kCommandResendCountOffset));
        }
      },
      0, loop);
  buffer.SetWakers(nullptr, {sender.Waker()});
  buffer.SendPacket(NewCommandPacket(130, 0, kPlayer, 24), false);  // queued before the start
  sender.Start();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (resend_counts.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sender.Stop();
  std::lock_guard lock(mutex);
  ASSERT_GE(resend_counts.size(), 2u);
  EXPECT_EQ(resend_counts[0], 0);
  EXPECT_EQ(resend_counts[1], 1);
}

}  // namespace
}  // namespace net
