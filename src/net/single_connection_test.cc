#include "net/single_connection.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/test_packets.h"

namespace net {
namespace {

using namespace testing_packets;

class SingleConnectionTest : public testing::Test {
 protected:
  SingleConnectionTest() : connection_(kPlayer, kConnection, ClientPeer(), clock_) {
    connection_.SetControlSequenceBase(1);
    connection_.SetState(ConnectionState::kConnected);
  }

  // Receives client voice with each counter; every one of them must reach the listener.
  void ReceiveVoice(const std::vector<std::uint16_t>& counters) {
    for (const std::uint16_t counter : counters) {
      EXPECT_NE(connection_.Receive(ClientVoice(counter), false), nullptr) << counter;
    }
  }

  ManualClock clock_;
  TSingleConnection connection_;
};

TEST_F(SingleConnectionTest, VoiceGapsBelow10000CountAsLoss) {
  const struct {
    std::vector<std::uint16_t> counters;
    std::uint64_t lost;
  } cases[] = {
      {{1, 2, 3}, 0},         {{1, 5}, 3},
      {{1, 5, 3, 4, 6}, 3},    // late voice is delivered and counts nothing
      {{1, 10001}, 9999},      // the largest gap that is loss
      {{1, 10002}, 0},         // a jump of 10000 is a restart, not loss
      {{4, 2, 3, 5}, 3},       // the first packet may already skip some
      {{65533, 65534, 5}, 5},  // after 65534 the expected counter is 0, so 5 skipped 5
      {{65534, 65535, 3}, 3},  // 65535 is a jump from 0 (no loss) and expects 0 next
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.counters));
    TSingleConnection connection(kPlayer, kConnection, ClientPeer(), clock_);
    connection.SetState(ConnectionState::kConnected);
    for (const std::uint16_t counter : c.counters) {
      EXPECT_NE(connection.Receive(ClientVoice(counter), false), nullptr);
    }
    EXPECT_EQ(connection.PacketsLost(), c.lost);
    EXPECT_EQ(connection.Info().packets_received, c.counters.size());
  }
}

TEST_F(SingleConnectionTest, RoundTripAverageRoundsHalfToEven) {
  const struct {
    std::vector<std::int32_t> samples;
    std::int32_t average;
    std::int32_t resend_timeout;
  } cases[] = {
      {{}, 50, 60},
      {{30}, 49, 59},                                  // 780 / 16 = 48.75; 49 * 1.2 = 58.8
      {{74}, 52, 62},                                  // 824 / 16 = 51.5 rounds up to even 52; 62.4
      {{58}, 50, 60},                                  // 808 / 16 = 50.5 rounds down to even 50
      {{42}, 50, 60},                                  // 792 / 16 = 49.5 rounds up to even 50
      {std::vector<std::int32_t>(16, 1), 1, 10},       // the timeout never goes below 10 ms
      {std::vector<std::int32_t>(16, 9), 9, 11},       // 10.8
      {std::vector<std::int32_t>(17, 200), 200, 240},  // only the last 16 count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.samples));
    TSingleConnection connection(kPlayer, kConnection, ClientPeer(), clock_);
    for (const std::int32_t sample : c.samples) connection.AddRoundTripSample(sample);
    EXPECT_EQ(connection.RoundTripAverage(), c.average);
    EXPECT_EQ(connection.ResendTimeout(), c.resend_timeout);
    EXPECT_EQ(connection.Info().ping, c.average);
  }
}

TEST_F(SingleConnectionTest, LossIsReportedInHundredthsOfAPercentHalfToEven) {
  // 31 received, 1 lost: 10000 / 32 = 312.5, which rounds to the even 312.
  std::vector<std::uint16_t> counters;
  for (std::uint16_t c = 1; c <= 32; ++c) {
    if (c != 16) counters.push_back(c);
  }
  ReceiveVoice(counters);
  EXPECT_EQ(connection_.PacketsLost(), 1u);
  EXPECT_EQ(connection_.Info().loss, 312);
  // Nothing received yet: 0 whatever was lost.
  TSingleConnection fresh(kPlayer, kConnection, ClientPeer(), clock_);
  fresh.SetState(ConnectionState::kConnected);
  fresh.Receive(ClientControl(wire::ControlType::kPing, 9), false);  // control is not counted
  EXPECT_GT(fresh.PacketsLost(), 0u);
  EXPECT_EQ(fresh.Info().loss, 0);
}

TEST_F(SingleConnectionTest, VoiceSendCounterWrapsToZeroAfter65535) {
  const TPerformanceTime now(clock_);
  std::vector<std::uint16_t> stamped;
  for (int i = 0; i < 65537; ++i) {
    connection_.Queue(NewServerVoicePacket(*ClientVoice(1), 16, 0, 1, 0, kPlayer));
    auto packet = connection_.NextPacket(now);
    ASSERT_NE(packet, nullptr);
    if (i < 2 || i >= 65533) stamped.push_back(*packet->ReadU16(wire::kVoiceCounterOffset));
  }
  EXPECT_EQ(stamped, (std::vector<std::uint16_t>{1, 2, 65534, 65535, 0, 1}));
}

// Whether anything waits ahead of a voice relay is kept as counts beside the hot fields; every
// way a packet enters or leaves a queue must keep them in step with the queues themselves.
TEST_F(SingleConnectionTest, WhetherOutputWaitsFollowsEveryQueue) {
  const TPerformanceTime now(clock_);
  auto command = [] { return NewCommandPacket(130, 0, kPlayer, 24); };
  auto drain = [&] {
    while (connection_.NextPacket(now) != nullptr) {
    }
  };
  EXPECT_FALSE(connection_.HasQueuedOutput());

  EXPECT_NE(connection_.Receive(ClientCommand(1), false), nullptr);  // and queues its ack
  EXPECT_TRUE(connection_.HasQueuedOutput());
  drain();
  EXPECT_FALSE(connection_.HasQueuedOutput());

  connection_.Queue(command());
  EXPECT_TRUE(connection_.HasQueuedOutput());
  drain();  // the command goes in flight; nothing else waits
  EXPECT_FALSE(connection_.HasQueuedOutput());
  connection_.Queue(command());  // waits behind the one in flight, not ahead of voice
  EXPECT_FALSE(connection_.HasQueuedOutput());
  EXPECT_EQ(connection_.DiscardQueuedCommands([](std::uint16_t) { return true; }), 1u);
  EXPECT_EQ(connection_.Receive(ClientAck(1), false), nullptr);  // nothing in flight now
  EXPECT_FALSE(connection_.HasQueuedOutput());
  connection_.Queue(command());
  EXPECT_TRUE(connection_.HasQueuedOutput());
  EXPECT_EQ(connection_.DiscardQueuedCommands([](std::uint16_t) { return true; }), 1u);
  EXPECT_FALSE(connection_.HasQueuedOutput());

  connection_.Queue(NewServerVoicePacket(*ClientVoice(1), 16, 0, 1, 0, kPlayer));
  EXPECT_TRUE(connection_.HasQueuedOutput());
  drain();
  EXPECT_FALSE(connection_.HasQueuedOutput());

  EXPECT_EQ(connection_.Receive(ClientControl(wire::ControlType::kPing, 3), false), nullptr);
  EXPECT_TRUE(connection_.HasQueuedOutput());  // the ping's reply
  drain();
  EXPECT_FALSE(connection_.HasQueuedOutput());
}

}  // namespace
}  // namespace net
