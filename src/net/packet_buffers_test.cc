#include "net/packet_buffers.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/test_packets.h"

namespace net {
namespace {

using namespace testing_packets;
using std::chrono::milliseconds;

template <typename E, typename F>
void ExpectRaises(F&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected \"" << message << "\"";
  } catch (const E& error) {
    EXPECT_EQ(error.what(), message);
  }
}

std::unique_ptr<TPacket> ServerCommand(std::int32_t code = 130, std::uint32_t player = kPlayer) {
  return NewCommandPacket(code, 0, player, 24);
}

std::unique_ptr<TPacket> ServerVoice(std::uint32_t player = kPlayer) {
  return NewServerVoicePacket(*ClientVoice(9), 16, 0, 99, 0, player);
}

class PacketBufferTest : public testing::Test {
 protected:
  void SetUp() override { buffer_.AddConnection(kPlayer, kConnection, 1, ClientPeer()); }

  void Receive(std::unique_ptr<TPacket> packet) { buffer_.ReceiveDatagram(std::move(packet)); }
  std::unique_ptr<TPacket> NextSent() { return PollOneToSend(buffer_); }
  // The sender's blocking call, for a batch of one.
  std::unique_ptr<TPacket> WaitForOne() {
    std::vector<std::unique_ptr<TPacket>> packets;
    buffer_.WaitForPacketsToSend(packets, 1);
    return packets.empty() ? nullptr : std::move(packets.front());
  }
  std::vector<std::unique_ptr<TPacket>> DrainSent() {
    std::vector<std::unique_ptr<TPacket>> sent;
    while (auto packet = NextSent()) sent.push_back(std::move(packet));
    return sent;
  }
  std::optional<BufferEvent> Event() { return buffer_.PollEvent(); }
  void Advance(int ms) { clock_.Advance(milliseconds(ms)); }
  std::optional<ConnectionState> State(std::uint32_t player = kPlayer) {
    return buffer_.GetConnectionState(player);
  }

  // Takes a registered connection through the last login step: the server's step-6 command goes
  // out and the client acknowledges it (at once, so the round-trip samples stay as they were).
  void Connect(std::uint32_t player = kPlayer, std::uint32_t connection = kConnection) {
    buffer_.SendPacket(ServerCommand(wire::kLoginStep6Code, player), false);
    auto step6 = NextSent();
    ASSERT_NE(step6, nullptr);
    ASSERT_EQ(step6->PlayerId(), player);
    Receive(ClientAck(*step6->ReadU32(wire::kCommandSequenceOffset), 0, player, connection));
    ASSERT_EQ(State(player), ConnectionState::kConnected);
    ASSERT_EQ(NextSent(), nullptr);
  }

  // Milliseconds after the first transmission of a fresh command at which it is resent.
  int ResendDelay() {
    buffer_.SendPacket(ServerCommand(), false);
    auto first = NextSent();
    EXPECT_TRUE(first && first->IsCommandPacket());
    for (int ms = 1; ms <= 1000; ++ms) {
      Advance(1);
      if (auto again = NextSent()) {
        const auto sequence = *again->ReadU32(wire::kCommandSequenceOffset);
        Receive(ClientAck(sequence, *again->ReadU16(wire::kCommandResendCountOffset)));
        return ms;
      }
    }
    return -1;
  }

  ManualClock clock_;
  TCustomPacketBuffer buffer_{clock_};
};

TEST_F(PacketBufferTest, LoginRequestGoesToTheListenerWithoutAConnection) {
  Receive(LoginRequest());
  auto event = Event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, BufferEventKind::kPacket);
  EXPECT_EQ(event->player_id, 0u);
  ASSERT_NE(event->packet, nullptr);
  EXPECT_EQ(event->packet->Size(), 180u);
  EXPECT_EQ(event->packet->Peer(), ClientPeer());
  EXPECT_FALSE(Event());
}

TEST_F(PacketBufferTest, DuplicateCommandIsAcknowledgedEachTimeAndDeliveredOnce) {
  Connect();
  Receive(ClientCommand(1));
  Receive(ClientCommand(1, 1));  // the client resent it: its first ack was lost
  Receive(ClientCommand(3));     // ahead of the sequence: acknowledged, not delivered
  auto acks = DrainSent();
  ASSERT_EQ(acks.size(), 3u);
  const std::uint16_t echoed[] = {0, 1, 0};
  const std::uint32_t sequences[] = {1, 1, 3};
  for (std::size_t i = 0; i < acks.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(acks[i]->IsAckPacket());
    EXPECT_EQ(acks[i]->Size(), 16u);
    EXPECT_EQ(acks[i]->ReadU16(wire::kAckResendCountOffset), echoed[i]);
    EXPECT_EQ(acks[i]->ReadU32(wire::kAckSequenceOffset), sequences[i]);
    EXPECT_EQ(acks[i]->ConnectionId(), kConnection);
    EXPECT_EQ(acks[i]->PlayerId(), kPlayer);
    EXPECT_EQ(acks[i]->Peer(), ClientPeer());
  }
  auto event = Event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, BufferEventKind::kPacket);
  EXPECT_EQ(event->player_id, kPlayer);
  EXPECT_FALSE(Event());
  Receive(ClientCommand(2));
  EXPECT_TRUE(Event());
}

TEST_F(PacketBufferTest, CommandIsResentAfterItsTimeoutWithAGrowingResendCount) {
  buffer_.SendPacket(ServerCommand(), false);
  buffer_.SendPacket(ServerCommand(131), false);
  auto first = NextSent();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsValid());
  EXPECT_EQ(first->ReadU32(wire::kCommandSequenceOffset), 1u);
  EXPECT_EQ(first->ReadU16(wire::kCommandResendCountOffset), 0);
  EXPECT_EQ(first->ConnectionId(), kConnection);
  EXPECT_EQ(first->Peer(), ClientPeer());
  for (std::uint16_t resend = 1; resend <= 3; ++resend) {
    SCOPED_TRACE(resend);
    Advance(60);  // the initial resend timeout is 60 ms: not yet
    EXPECT_EQ(NextSent(), nullptr);
    Advance(1);
    auto again = NextSent();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsValid());
    EXPECT_EQ(again->ReadU16(wire::kCommandCodeOffset), 130);  // never the queued second one
    EXPECT_EQ(again->ReadU32(wire::kCommandSequenceOffset), 1u);
    EXPECT_EQ(again->ReadU16(wire::kCommandResendCountOffset), resend);
  }
  Receive(ClientAck(1, 3));
  auto second = NextSent();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->ReadU16(wire::kCommandCodeOffset), 131);
  EXPECT_EQ(second->ReadU32(wire::kCommandSequenceOffset), 2u);
}

TEST_F(PacketBufferTest, AckOfAResentCommandAddsLossAndNoRoundTripSample) {
  Connect();  // one acknowledgement received so far
  buffer_.SendPacket(ServerCommand(), false);
  auto first = NextSent();
  Advance(61);
  ASSERT_NE(NextSent(), nullptr);
  Advance(61);
  ASSERT_NE(NextSent(), nullptr);
  Receive(ClientAck(*first->ReadU32(wire::kCommandSequenceOffset), 2));
  const ConnectionInfo info = buffer_.GetConnectionInfo(kPlayer);
  EXPECT_EQ(info.ping, 50);  // 122 ms passed, but no sample was taken
  EXPECT_EQ(info.packets_received, 2u);
  EXPECT_EQ(info.loss, 5000);  // 2 lost of 2 received + 2 lost
  // An ack that matches nothing changes nothing but the received count.
  Receive(ClientAck(77, 5));
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer).loss, 4000);  // 2 lost of 3 received + 2 lost
}

TEST_F(PacketBufferTest, PromptAcksSetTheRoundTripAverageAndResendTimeout) {
  Connect();
  EXPECT_EQ(ResendDelay(), 61);  // after more than 60 ms with the initial samples
  buffer_.SendPacket(ServerCommand(), false);
  auto command = NextSent();
  Advance(30);
  Receive(ClientAck(*command->ReadU32(wire::kCommandSequenceOffset), 0));
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer).ping, 49);  // (15 * 50 + 30) / 16 = 48.75
  EXPECT_EQ(ResendDelay(), 60);                            // round(49 * 1.2) = 59, so at 60
}

TEST_F(PacketBufferTest, KeepAliveReplyLayout) {
  Connect();
  Receive(ClientControl(wire::ControlType::kPing, 3));  // control sequences from 3 (base 1 + 2)
  auto reply = NextSent();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Size(), 24u);
  EXPECT_TRUE(reply->IsControlPacket());
  EXPECT_TRUE(reply->IsValid());
  EXPECT_EQ(reply->ReadU16(wire::kControlTypeOffset), 2);
  EXPECT_EQ(reply->ConnectionId(), kConnection);
  EXPECT_EQ(reply->PlayerId(), kPlayer);
  EXPECT_EQ(reply->ReadU32(wire::kControlSequenceOffset), 2u);  // the server's own: base 1 + 1
  EXPECT_EQ(reply->ReadU32(wire::kKeepAliveEchoOffset), 3u);
  EXPECT_EQ(reply->Peer(), ClientPeer());
  EXPECT_FALSE(Event());  // answered here; the listener never sees pings
}

TEST_F(PacketBufferTest, LateOrEarlyPingsGetNoReply) {
  Receive(ClientControl(wire::ControlType::kPing, 3));  // pre-connected: no reply
  EXPECT_EQ(NextSent(), nullptr);
  Connect();
  Receive(ClientControl(wire::ControlType::kPing, 6));  // skips 4 and 5: 2 lost
  EXPECT_NE(NextSent(), nullptr);
  Receive(ClientControl(wire::ControlType::kPing, 5));  // late
  Receive(ClientControl(wire::ControlType::kPing, 6));  // repeated
  EXPECT_EQ(NextSent(), nullptr);
  Receive(ClientControl(wire::ControlType::kPing, 7));
  EXPECT_NE(NextSent(), nullptr);
  // 1 acknowledgement received, 2 lost (the skipped 3, 4 and 5 less the pre-connected 3).
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer).loss, 6667);
}

TEST_F(PacketBufferTest, KeepAliveReplyFromTheClientGivesARoundTripSample) {
  Connect();
  Advance(20);
  // Echoing the server's last control sequence (1: nothing sent since the base).
  auto reply = ClientControl(wire::ControlType::kPingReply, 3);
  reply->WriteU32(wire::kKeepAliveEchoOffset, 1);
  reply->UpdateChecksum();
  Receive(std::move(reply));
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer).ping, 48);  // (15 * 50 + 20) / 16 = 48.1
  // Any other echo, or a reply without the echo field, gives nothing.
  auto other = ClientControl(wire::ControlType::kPingReply, 4);
  other->WriteU32(wire::kKeepAliveEchoOffset, 2);
  other->UpdateChecksum();
  Receive(std::move(other));
  Receive(ClientControl(wire::ControlType::kPingReply, 5));
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer).ping, 48);
}

TEST_F(PacketBufferTest, TimeOutsByState) {
  const struct {
    const char* name;
    bool connect;
    bool close;
    int timeout_ms;
    BufferEventKind kind;
  } cases[] = {
      {"PreConnected", false, false, 2000, BufferEventKind::kTimedOut},
      {"Connected", true, false, 15000, BufferEventKind::kTimedOut},
      {"Closing", true, true, 2000, BufferEventKind::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TCustomPacketBuffer buffer(clock);
    buffer.AddConnection(kPlayer, kConnection, 1, ClientPeer());
    EXPECT_FALSE(buffer.PollEvent());  // the first look sets how long nothing can happen
    if (c.connect) {
      buffer.SendPacket(ServerCommand(wire::kLoginStep6Code), false);
      PollOneToSend(buffer);
      buffer.ReceiveDatagram(ClientAck(1));
      EXPECT_FALSE(buffer.PollEvent());
    }
    if (c.close) {
      buffer.SendPacket(ServerCommand(), true);
      EXPECT_EQ(buffer.GetConnectionState(kPlayer), ConnectionState::kClosing);
    }
    clock.Advance(milliseconds(c.timeout_ms - 1));
    EXPECT_FALSE(buffer.PollEvent());
    clock.Advance(milliseconds(1));
    auto event = buffer.PollEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, c.kind);
    EXPECT_EQ(event->player_id, kPlayer);
    // Reported again until the listener removes the connection.
    EXPECT_TRUE(buffer.PollEvent());
    buffer.RemoveConnection(kPlayer);
    EXPECT_FALSE(buffer.PollEvent());
  }
}

TEST_F(PacketBufferTest, EveryPacketFromThePeerRestartsTheTimeOut) {
  Connect();
  for (int i = 0; i < 3; ++i) {
    Advance(14000);
    EXPECT_FALSE(Event());
    Receive(ClientControl(wire::ControlType::kPing, 3 + static_cast<std::uint32_t>(i)));
  }
  Advance(14999);
  EXPECT_FALSE(Event());
  Advance(1);
  EXPECT_EQ(Event()->kind, BufferEventKind::kTimedOut);
}

// A client logging in whose command waits behind a crowd's for the listener has not gone
// silent: it is not timed out while the command waits, and its time-out counts from when the
// listener takes the command.
TEST_F(PacketBufferTest, ACommandWaitingForTheListenerKeepsItsConnectionFromTimingOut) {
  EXPECT_FALSE(Event());  // the first look sets how long nothing can happen
  Receive(ClientCommand(1));  // pre-connected: login step 3
  Advance(5000);
  auto event = Event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, BufferEventKind::kPacket);
  Advance(1999);
  EXPECT_FALSE(Event());
  Advance(1);
  event = Event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, BufferEventKind::kTimedOut);
}

TEST_F(PacketBufferTest, ConnectionEventsComeFirstAndTakeTurns) {
  buffer_.AddConnection(8, 0x888, 1, ClientPeer(5001));
  Receive(LoginRequest());
  Advance(2000);  // both connections time out; a login request waits
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 3; ++i) {
    auto event = Event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, BufferEventKind::kTimedOut);
    order.push_back(event->player_id);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kPlayer, 8, kPlayer}));
  buffer_.RemoveConnection(kPlayer);
  EXPECT_EQ(Event()->player_id, 8u);
  buffer_.RemoveConnection(8);
  auto event = Event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, BufferEventKind::kPacket);
}

// Under a flood of login requests, players already connected are served first, and requests
// beyond the bound of logins under way are dropped before they reach the listener.
TEST_F(PacketBufferTest, LoginRequestsWaitBehindConnectionsAndAreBounded) {
  Connect();
  Receive(LoginRequest());
  Receive(ClientCommand(1));
  DrainSent();
  auto first = Event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->player_id, kPlayer);
  auto second = Event();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->player_id, 0u);
  EXPECT_FALSE(Event());

  // kPlayer is connected: every login under way is a queued request or a pre-connected one.
  buffer_.AddConnection(8, 0x888, 1, ClientPeer(5001));
  // From as many clients (one client's repeats are dropped for another reason, see below).
  std::uint16_t port = 10000;
  for (std::size_t i = 0; i < kMaxLoggingIn + 10; ++i) Receive(LoginRequest(ClientPeer(port++)));
  // A login that completes makes room for one more request.
  Connect(8, 0x888);
  Receive(LoginRequest(ClientPeer(port++)));
  Receive(LoginRequest(ClientPeer(port++)));
  std::size_t requests = 0;
  while (auto event = Event()) {
    ASSERT_EQ(event->player_id, 0u);
    ++requests;
  }
  EXPECT_EQ(requests, kMaxLoggingIn);
  // Dropped requests were received all the same.
  EXPECT_EQ(buffer_.GetTotals().packets_received, 3u + kMaxLoggingIn + 10 + 1 + 2);
}

// A client that asks again before its request was served gets one answer, not two players; once
// served, asking again (its reply was lost) is a new request.
TEST_F(PacketBufferTest, ARepeatedLoginRequestStillQueuedIsDropped) {
  Receive(LoginRequest(ClientPeer(7000)));
  Receive(LoginRequest(ClientPeer(7001)));
  Receive(LoginRequest(ClientPeer(7000)));
  std::vector<std::uint16_t> sources;
  while (auto event = Event()) sources.push_back(event->packet->Peer().port);
  EXPECT_EQ(sources, (std::vector<std::uint16_t>{7000, 7001}));
  Receive(LoginRequest(ClientPeer(7000)));
  auto again = Event();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->packet->Peer().port, 7000);
}

TEST_F(PacketBufferTest, ClosingSequence) {
  Connect();
  EXPECT_FALSE(Event());
  buffer_.SendPacket(ServerCommand(101), true);  // e.g. the left-scope notice to a quitting player
  EXPECT_EQ(State(), ConnectionState::kClosing);
  ExpectRaises<ECustomPacketBuffer>([&] { buffer_.SendPacket(ServerCommand(), false); },
                                    "Sending packet to closing or closed connection");
  ExpectRaises<ECustomPacketBuffer>(
      [&] { buffer_.SendPacket(ServerVoice(), false); },
      "Sending voice packet to pre connected, closing or closed connection");
  auto notice = NextSent();
  ASSERT_NE(notice, nullptr);
  // A command from the client while closing is acknowledged, then refused.
  ExpectRaises<ECustomPacketBuffer>([&] { Receive(ClientCommand(1)); },
                                    "recv command while closing.");
  EXPECT_FALSE(Event());
  Receive(ClientAck(*notice->ReadU32(wire::kCommandSequenceOffset)));
  EXPECT_EQ(State(), ConnectionState::kClosed);
  EXPECT_EQ(NextSent(), nullptr);  // the queued acknowledgement never leaves a closed connection
  auto event = Event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, BufferEventKind::kClosed);
  ExpectRaises<ECustomPacketBuffer>([&] { Receive(ClientVoice(5)); }, "recv data after close");
  buffer_.RemoveConnection(kPlayer);
  EXPECT_EQ(buffer_.ConnectionCount(), 0u);
  EXPECT_FALSE(Event());
}

TEST_F(PacketBufferTest, OnlyTheAckOfTheLastLoginStepConnects) {
  ExpectRaises<ECustomPacketBuffer>(
      [&] { buffer_.SendPacket(ServerVoice(), false); },
      "Sending voice packet to pre connected, closing or closed connection");
  ExpectRaises<ECustomPacketBuffer>([&] { Receive(ClientVoice(1)); },
                                    "Recv voice data during login");
  buffer_.SendPacket(ServerCommand(6), false);
  Receive(ClientAck(*NextSent()->ReadU32(wire::kCommandSequenceOffset)));
  EXPECT_EQ(State(), ConnectionState::kPreConnected);
  Connect();
  buffer_.SendPacket(ServerVoice(), false);
  auto voice = NextSent();
  ASSERT_NE(voice, nullptr);
  EXPECT_TRUE(voice->IsServerVoicePacket());
  EXPECT_EQ(voice->ReadU16(wire::kVoiceCounterOffset), 1);
  EXPECT_EQ(voice->ConnectionId(), kConnection);
  Receive(ClientVoice(1));
  EXPECT_EQ(Event()->kind, BufferEventKind::kPacket);
}

TEST_F(PacketBufferTest, RefusedDatagramsAreCountedAndGoNowhere) {
  Connect();
  auto bad_crc = ClientCommand(1);
  bad_crc->WriteU8(30, 1);  // grows the packet past its checksum
  TPacket short_command(23);
  short_command.WriteU16(0, 0xBEF0);
  auto oversize = ClientVoice(1, kPlayer, kConnection, wire::kMaxDatagramSize + 1);
  auto server_voice = ServerVoice();
  server_voice->WriteU32(wire::kConnectionIdOffset, kConnection);
  const struct {
    const char* message;  // empty: dropped without an exception
    std::unique_ptr<TPacket> packet;
  } cases[] = {
      {"Invalid Packet", std::move(bad_crc)},
      {"Invalid Packet", std::make_unique<TPacket>(short_command)},
      {"Invalid Packet", std::move(oversize)},
      {"S2C recv on Server", std::move(server_voice)},
      {"wrong Connection + player combo", ClientCommand(1, 0, kPlayer, kConnection + 1)},
      {"", ClientCommand(1, 0, kPlayer + 100)},  // no such player
      {"", ClientControl(wire::ControlType::kLoginRequest, 1, kPlayer + 100)},
  };
  const BufferTotals before = buffer_.GetTotals();
  std::uint64_t bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    bytes += c.packet->Size();
    auto packet = std::make_unique<TPacket>(*c.packet);
    try {
      Receive(std::move(packet));
      EXPECT_STREQ(c.message, "");
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_FALSE(Event());
    EXPECT_EQ(NextSent(), nullptr);
  }
  const BufferTotals after = buffer_.GetTotals();
  EXPECT_EQ(after.packets_received - before.packets_received, std::size(cases));
  EXPECT_EQ(after.bytes_received - before.bytes_received, bytes);
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer).peer_port, ClientPeer().port);
}

TEST_F(PacketBufferTest, SendPacketRefusesWhatAServerDoesNotQueue) {
  ExpectRaises<ECustomPacketBuffer>(
      [&] { buffer_.SendPacket(ClientVoice(1), false); },
      "Sending voice packet to pre connected, closing or closed connection");
  Connect();
  ExpectRaises<ECustomPacketBuffer>([&] { buffer_.SendPacket(ClientAck(1), false); },
                                    "Invalid packet on buffer");
  ExpectRaises<ECustomPacketBuffer>([&] { buffer_.SendPacket(ClientVoice(1), false); },
                                    "Invalid packet on buffer");
  ExpectRaises<EPacket>([&] { buffer_.SendPacket(std::make_unique<TPacket>(10), false); },
                        "Invalid Packet");
  buffer_.SendPacket(ServerCommand(130, kPlayer + 1), false);  // no such player: dropped
  EXPECT_EQ(NextSent(), nullptr);
  EXPECT_EQ(State(), ConnectionState::kConnected);
}

TEST_F(PacketBufferTest, OutgoingQueuesHold1024) {
  for (int i = 0; i < 1024; ++i) {
    buffer_.SendPacket(NewControlPacket(wire::ControlType::kLoginReply, 0, kPlayer, 20), false);
  }
  ExpectRaises<EFIFOList>(
      [&] {
        buffer_.SendPacket(NewControlPacket(wire::ControlType::kLoginReply, 0, kPlayer, 20), true);
      },
      "Can't allocate needed memory");
  EXPECT_EQ(State(), ConnectionState::kPreConnected);  // a refused close-after closes nothing
  EXPECT_EQ(DrainSent().size(), 1024u);
}

// A notice to a crowd goes in one call: each recipient's packet lands in its own queue in order,
// a recipient that refuses (closing, or no such connection) costs the others nothing, and the
// first refusal is raised once all the others are queued.
TEST_F(PacketBufferTest, SendPacketsQueuesEveryAcceptedPacketAndRaisesTheFirstRefusal) {
  const std::uint32_t closing = kPlayer + 1, open = kPlayer + 2, unknown = kPlayer + 9;
  buffer_.AddConnection(closing, kConnection + 1, 1, ClientPeer());
  buffer_.AddConnection(open, kConnection + 2, 1, ClientPeer());
  buffer_.SendPacket(ServerCommand(101, closing), true);
  ASSERT_NE(NextSent(), nullptr);  // the goodbye is in flight; the connection is closing
  // More packets than one take of the lock holds, so the parts after the first are seen too.
  std::vector<std::unique_ptr<TPacket>> packets;
  for (std::size_t i = 0; i < TCustomPacketBuffer::kSendBatchPerLock + 10; ++i) {
    const std::uint32_t player = i == 3 ? closing : i == 5 ? unknown : i % 2 ? kPlayer : open;
    packets.push_back(ServerCommand(static_cast<std::int32_t>(1000 + i), player));
  }
  ExpectRaises<ECustomPacketBuffer>([&] { buffer_.SendPackets(packets); },
                                    "Sending packet to closing or closed connection");
  for (const auto& packet : packets) EXPECT_EQ(packet, nullptr);
  // One command in flight per connection: acknowledge each one to see the next, in order.
  std::map<std::uint32_t, std::vector<int>> expected, sent;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i != 3 && i != 5) expected[i % 2 ? kPlayer : open].push_back(static_cast<int>(1000 + i));
  }
  while (auto packet = NextSent()) {
    const std::uint32_t player = packet->PlayerId();
    sent[player].push_back(*packet->ReadU16(wire::kCommandCodeOffset));
    Receive(ClientAck(*packet->ReadU32(wire::kCommandSequenceOffset), 0, player,
                      player == kPlayer ? kConnection : kConnection + 2));
  }
  EXPECT_EQ(sent, expected);
}

// One notice built for many recipients: each connection sends its own copy, stamped with its own
// identifiers, sequence and resend count and signed, while the shared bytes stay as built; a
// recipient that refuses costs the others nothing and the first refusal is raised afterwards.
TEST_F(PacketBufferTest, ASharedCommandLeavesStampedForEachRecipient) {
  const std::uint32_t closing = kPlayer + 1, open = kPlayer + 2, unknown = kPlayer + 9;
  buffer_.AddConnection(closing, kConnection + 1, 1, ClientPeer());
  buffer_.AddConnection(open, kConnection + 2, 1, ClientPeer(5002));
  buffer_.SendPacket(ServerCommand(101, closing), true);
  ASSERT_NE(NextSent(), nullptr);  // the goodbye is in flight; the connection is closing
  buffer_.SendPacket(ServerCommand(102, open), false);  // ahead: the notice is open's second

  auto built = NewCommandPacket(wire::kLoginStep6Code + 90, 0, 0, 40);
  built->WriteU32(30, 0xA1B2C3D4);
  const SharedCommandPtr notice = ShareCommand(std::move(built));
  const std::vector<std::uint32_t> recipients{kPlayer, closing, open, unknown};
  ExpectRaises<ECustomPacketBuffer>([&] { buffer_.SendCommandTo(notice, recipients); },
                                    "Sending packet to closing or closed connection");

  struct Expected {
    std::uint32_t connection, sequence;
  };
  const std::map<std::uint32_t, Expected> expected{{kPlayer, {kConnection, 1}},
                                                   {open, {kConnection + 2, 2}}};
  std::map<std::uint32_t, int> seen;
  const auto check = [&](const TPacket& packet, std::uint16_t resends) {
    const std::uint32_t player = packet.PlayerId();
    ASSERT_TRUE(expected.contains(player)) << player;
    EXPECT_TRUE(packet.IsValid());
    EXPECT_EQ(packet.ConnectionId(), expected.at(player).connection);
    EXPECT_EQ(packet.ReadU32(wire::kCommandSequenceOffset), expected.at(player).sequence);
    EXPECT_EQ(packet.ReadU16(wire::kCommandResendCountOffset), resends);
    EXPECT_EQ(packet.ReadU32(30), 0xA1B2C3D4u);
    EXPECT_EQ(packet.Size(), 40u);
    ++seen[player];
  };
  // open's first command goes first: acknowledge it to let the notice follow.
  auto first = NextSent();
  ASSERT_NE(first, nullptr);
  for (auto packet = std::move(first); packet; packet = NextSent()) {
    if (packet->ReadU16(wire::kCommandCodeOffset) == 102) {
      Receive(ClientAck(1, 0, open, kConnection + 2));
    } else {
      check(*packet, 0);
    }
  }
  // Unacknowledged, each copy is sent again with its resend count.
  Advance(61);
  while (auto again = NextSent()) {
    if (again->PlayerId() != closing) check(*again, 1);  // its goodbye is resent too
  }
  EXPECT_EQ(seen, (std::map<std::uint32_t, int>{{kPlayer, 2}, {open, 2}}));
  // What was built is untouched.
  EXPECT_EQ(notice->packet.ConnectionId(), 0u);
  EXPECT_EQ(notice->packet.PlayerId(), 0u);
  EXPECT_EQ(notice->packet.ReadU32(wire::kCommandSequenceOffset), 0u);
}

// Every queue that takes a shared command holds it until the command has left and been
// acknowledged; one that refuses it, or a connection that goes, lets go of it at once.
TEST_F(PacketBufferTest, ASharedCommandIsHeldByEveryQueueUntilItIsAcknowledged) {
  constexpr std::uint32_t kCrowd = TCustomPacketBuffer::kShareBatchPerLock + 40;  // two parts
  const std::uint32_t closing = kPlayer + 1;
  buffer_.AddConnection(closing, kConnection + 1, 1, ClientPeer());
  buffer_.SendPacket(ServerCommand(101, closing), true);
  ASSERT_NE(NextSent(), nullptr);
  std::vector<std::uint32_t> recipients{closing};
  for (std::uint32_t i = 0; i < kCrowd; ++i) {
    buffer_.AddConnection(100 + i, 0x9000 + i, 1, ClientPeer());
    recipients.push_back(100 + i);
  }
  const SharedCommandPtr notice = ShareCommand(ServerCommand(102, 0));
  EXPECT_THROW(buffer_.SendCommandTo(notice, recipients), ECustomPacketBuffer);
  EXPECT_EQ(notice->Holders(), 1 + kCrowd);  // ours, and one per queue that took it

  buffer_.RemoveConnection(100);  // its queue goes
  EXPECT_EQ(notice->Holders(), kCrowd);
  std::vector<std::unique_ptr<TPacket>> sent;
  while (auto packet = NextSent()) {
    if (packet->PlayerId() != closing) sent.push_back(std::move(packet));
  }
  ASSERT_EQ(sent.size(), kCrowd - 1);
  EXPECT_EQ(notice->Holders(), kCrowd);  // in flight until acknowledged
  for (const auto& packet : sent) {
    Receive(ClientAck(*packet->ReadU32(wire::kCommandSequenceOffset), 0, packet->PlayerId(),
                      packet->ConnectionId()));
  }
  EXPECT_EQ(notice->Holders(), 1u);
}

TEST_F(PacketBufferTest, TheCommandQueueBoundAppliesToConnectionsAddedAfterIt) {
  auto capacity = [&](std::uint32_t player) {
    std::size_t queued = 0;
    try {
      while (queued < 5000) {
        buffer_.SendPacket(ServerCommand(130, player), false);
        ++queued;
      }
    } catch (const EFIFOList&) {
    }
    return queued;
  };
  buffer_.SetCommandQueueMax(3000);
  buffer_.AddConnection(kPlayer + 1, kConnection + 1, 1, ClientPeer());
  EXPECT_EQ(capacity(kPlayer), 1024u);  // added before: the usual bound
  EXPECT_EQ(capacity(kPlayer + 1), 3000u);
  buffer_.SetCommandQueueMax(10);  // never below the usual bound
  buffer_.AddConnection(kPlayer + 2, kConnection + 2, 1, ClientPeer());
  EXPECT_EQ(capacity(kPlayer + 2), 1024u);
}

TEST_F(PacketBufferTest, ReceiveQueueHolds4096AndRefusedCommandsStayUnacknowledged) {
  Connect();
  for (std::uint16_t counter = 1; counter <= 4096; ++counter) Receive(ClientVoice(counter));
  ExpectRaises<EFIFOList>([&] { Receive(ClientVoice(4097)); }, "Can't allocate needed memory");
  ExpectRaises<EFIFOList>([&] { Receive(ClientCommand(1)); }, "Can't allocate needed memory");
  EXPECT_EQ(NextSent(), nullptr);  // not acknowledged: the client will resend it
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer).packets_received, 1u + 4096u);
  ASSERT_TRUE(Event());
  Receive(ClientCommand(1, 1));
  EXPECT_NE(NextSent(), nullptr);
  std::size_t events = 0;
  std::optional<BufferEvent> last;
  while (auto event = Event()) {
    ++events;
    last = std::move(event);
  }
  EXPECT_EQ(events, 4096u);
  EXPECT_TRUE(last->packet->IsCommandPacket());  // delivered after all, once
}

TEST_F(PacketBufferTest, WithinAConnectionAcksThenResendsThenCommandsThenVoiceThenControl) {
  Connect();
  buffer_.SendPacket(NewControlPacket(wire::ControlType::kLoginReply, 0, kPlayer, 372), false);
  buffer_.SendPacket(ServerVoice(), false);
  buffer_.SendPacket(ServerCommand(130), false);
  buffer_.SendPacket(ServerCommand(131), false);
  Receive(ClientCommand(1));
  auto sent = DrainSent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0]->IsAckPacket());
  EXPECT_EQ(sent[1]->ReadU16(wire::kCommandCodeOffset), 130);
  EXPECT_TRUE(sent[2]->IsServerVoicePacket());
  ASSERT_TRUE(sent[3]->IsControlPacket());
  // The login reply goes out before the client knows its connection id.
  EXPECT_EQ(sent[3]->ConnectionId(), 0u);
  EXPECT_EQ(sent[3]->ReadU32(wire::kControlSequenceOffset), 2u);
  EXPECT_TRUE(sent[3]->IsValid());
  // Voice keeps flowing while command 130 waits; a resend due comes before it.
  buffer_.SendPacket(ServerVoice(), false);
  Advance(61);
  Receive(ClientCommand(2));
  sent = DrainSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0]->IsAckPacket());
  EXPECT_EQ(sent[1]->ReadU16(wire::kCommandResendCountOffset), 1);
  EXPECT_TRUE(sent[2]->IsServerVoicePacket());
  EXPECT_EQ(sent[2]->ReadU16(wire::kVoiceCounterOffset), 2);
}

TEST_F(PacketBufferTest, ConnectionsTakeTurnsInListOrder) {
  Connect();
  buffer_.AddConnection(8, 0x888, 1, ClientPeer(5001));
  Connect(8, 0x888);
  buffer_.AddConnection(9, 0x999, 1, ClientPeer(5002));
  Connect(9, 0x999);
  const std::uint32_t queued[] = {kPlayer, kPlayer, kPlayer, 8, 9, 9};
  for (const std::uint32_t player : queued) buffer_.SendPacket(ServerVoice(player), false);
  std::vector<std::uint32_t> order;
  for (const auto& packet : DrainSent()) order.push_back(packet->PlayerId());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kPlayer, 8, 9, kPlayer, 9, kPlayer}));
  // The turn continues after the last sender, not from the front.
  buffer_.SendPacket(ServerVoice(9), false);
  buffer_.SendPacket(ServerVoice(kPlayer), false);
  order.clear();
  for (const auto& packet : DrainSent()) order.push_back(packet->PlayerId());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{9, kPlayer}));
}

// The relay of one voice packet goes in as one batch: a listener that is still logging in, gone,
// or congested is skipped, and the listeners after it still get theirs.
TEST_F(PacketBufferTest, VoiceBatchSkipsListenersThatCannotTakeVoice) {
  Connect();
  buffer_.AddConnection(8, 0x888, 1, ClientPeer(5001));  // stays pre-connected
  buffer_.AddConnection(9, 0x999, 1, ClientPeer(5002));
  Connect(9, 0x999);
  buffer_.AddConnection(10, 0xAAA, 1, ClientPeer(5003));
  Connect(10, 0xAAA);
  for (long i = 0; i < kConnectionQueueMax; ++i) buffer_.SendPacket(ServerVoice(10), false);

  std::vector<std::unique_ptr<TPacket>> batch;
  for (const std::uint32_t player : {8u, kPlayer, 77u, 10u, 9u})
    batch.push_back(ServerVoice(player));
  const VoiceQueueResult result = buffer_.SendVoicePackets(batch);
  EXPECT_EQ(result.queued, 2u);
  EXPECT_EQ(result.not_connected, 2u);  // pre-connected 8, unknown 77
  EXPECT_EQ(result.queue_full, 1u);     // 10
  // What was not taken stays with the caller.
  EXPECT_NE(batch[0], nullptr);
  EXPECT_EQ(batch[1], nullptr);
  EXPECT_NE(batch[2], nullptr);
  EXPECT_NE(batch[3], nullptr);
  EXPECT_EQ(batch[4], nullptr);

  std::vector<std::uint32_t> voice_to;
  for (const auto& packet : DrainSent()) {
    if (packet->PlayerId() != 10) voice_to.push_back(packet->PlayerId());
  }
  EXPECT_EQ(voice_to, (std::vector<std::uint32_t>{kPlayer, 9}));

  std::vector<std::unique_ptr<TPacket>> wrong;
  wrong.push_back(ServerVoice(kPlayer));
  wrong.push_back(ServerCommand());
  ExpectRaises<ECustomPacketBuffer>([&] { buffer_.SendVoicePackets(wrong); },
                                    "Invalid packet on buffer");
  ASSERT_NE(NextSent(), nullptr);  // the voice before the bad packet stays queued
}

// A relay that would be the next packet of its connection leaves with the caller at once, stamped
// and counted as the sender would have done it; behind other output (a queued command, a due
// resend) it keeps its place in the queue, so commands still go first and counters stay in order.
TEST_F(PacketBufferTest, VoiceLeavesAtOnceOnlyWhenNothingWaitsAheadOfIt) {
  Connect();
  const BufferTotals before = buffer_.GetTotals();
  auto relay = [&](std::vector<std::unique_ptr<TPacket>>& now) {
    std::vector<std::unique_ptr<TPacket>> batch;
    batch.push_back(ServerVoice());
    EXPECT_EQ(buffer_.SendVoicePackets(batch, nullptr, &now).queued, 1u);
  };
  std::vector<std::unique_ptr<TPacket>> now;
  relay(now);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now[0]->IsValid());
  EXPECT_EQ(now[0]->ReadU16(wire::kVoiceCounterOffset), 1);
  EXPECT_EQ(now[0]->ConnectionId(), kConnection);
  EXPECT_EQ(now[0]->Peer(), ClientPeer());
  EXPECT_EQ(NextSent(), nullptr);  // nothing left for the sender
  EXPECT_EQ(buffer_.GetTotals().packets_sent, before.packets_sent + 1);
  EXPECT_EQ(buffer_.GetTotals().bytes_sent, before.bytes_sent + now[0]->Size());
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer).packets_sent,
            buffer_.GetTotals().packets_sent);

  // A queued command goes first: the relay waits behind it.
  now.clear();
  buffer_.SendPacket(ServerCommand(), false);
  relay(now);
  EXPECT_TRUE(now.empty());
  auto command = NextSent();
  ASSERT_TRUE(command && command->IsCommandPacket());
  auto queued = NextSent();
  ASSERT_TRUE(queued && queued->IsServerVoicePacket());
  EXPECT_EQ(queued->ReadU16(wire::kVoiceCounterOffset), 2);
  // The sender holds relay 2 and has not come back for more, so it may not have written it
  // yet: relay 3 follows it through the sender instead of overtaking it on the wire.
  relay(now);
  EXPECT_TRUE(now.empty());
  queued = NextSent();
  ASSERT_TRUE(queued && queued->IsServerVoicePacket());
  EXPECT_EQ(queued->ReadU16(wire::kVoiceCounterOffset), 3);
  EXPECT_EQ(NextSent(), nullptr);  // back with everything written
  // The command in flight, its resend not yet due: voice may pass.
  relay(now);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]->ReadU16(wire::kVoiceCounterOffset), 4);
  // Its resend due: the resend goes first.
  now.clear();
  Advance(61);
  relay(now);
  EXPECT_TRUE(now.empty());
  auto resent = NextSent();
  ASSERT_TRUE(resent && resent->IsCommandPacket());
  EXPECT_EQ(resent->ReadU16(wire::kCommandResendCountOffset), 1);
  queued = NextSent();
  ASSERT_TRUE(queued && queued->IsServerVoicePacket());
  EXPECT_EQ(queued->ReadU16(wire::kVoiceCounterOffset), 5);
}

// A voice packet goes back to the receiving thread only when serving it there cannot overtake
// anything: hand-off enabled, the listener waiting and nothing queued for it. Commands never go.
TEST_F(PacketBufferTest, VoiceIsHandedBackOnlyToAnIdleListenerWithNothingQueued) {
  Connect();
  auto receive = [&](std::unique_ptr<TPacket> packet) {
    return buffer_.ReceiveDatagram(std::move(packet));
  };
  // Off (as at first): queued.
  ASSERT_FALSE(Event());  // the listener looks and waits
  EXPECT_EQ(receive(ClientVoice(1)), nullptr);
  buffer_.SetVoiceHandOff(true);
  // The listener has not looked again since the packet came: it still has it to serve.
  EXPECT_EQ(receive(ClientVoice(2)), nullptr);
  for (std::uint16_t expected : {1, 2}) {
    auto event = Event();
    ASSERT_TRUE(event && event->packet);
    EXPECT_EQ(event->packet->ReadU16(wire::kVoiceCounterOffset), expected);
  }
  // Holding the last event, the listener is not idle: queued.
  EXPECT_EQ(receive(ClientVoice(3)), nullptr);
  ASSERT_TRUE(Event());
  ASSERT_FALSE(Event());
  // Idle and nothing queued: handed back, counted like any datagram.
  const std::uint32_t received = buffer_.GetTotals().packets_received;
  auto voice = receive(ClientVoice(4));
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->ReadU16(wire::kVoiceCounterOffset), 4);
  EXPECT_EQ(buffer_.GetTotals().packets_received, received + 1);
  // A command is queued even then, and voice behind it waits its turn.
  EXPECT_EQ(receive(ClientCommand(1)), nullptr);
  EXPECT_EQ(receive(ClientVoice(5)), nullptr);
  auto command = Event();
  ASSERT_TRUE(command && command->packet && command->packet->IsCommandPacket());
  auto after = Event();
  ASSERT_TRUE(after && after->packet && after->packet->IsClientVoicePacket());
  // Terminated: nothing is handed back.
  ASSERT_FALSE(Event());
  buffer_.Terminate();
  EXPECT_EQ(receive(ClientVoice(6)), nullptr);
}

// Sent relays come back for the next voice packet instead of being freed and allocated again;
// nothing else is kept, and the pool hands out no more than the batch it was given used.
TEST_F(PacketBufferTest, SentRelaysAreHandedBackForReuse) {
  Connect();
  std::vector<std::unique_ptr<TPacket>> batch;
  batch.push_back(ServerVoice());
  batch.push_back(ServerVoice());
  buffer_.SendVoicePackets(batch);
  buffer_.SendPacket(ServerCommand(), false);
  std::vector<std::unique_ptr<TPacket>> sent;
  buffer_.WaitForPacketsToSend(sent, 64);
  ASSERT_EQ(sent.size(), 3u);  // the command, then the two relays
  const TPacket* relays[] = {sent[1].get(), sent[2].get()};

  buffer_.SendPacket(ServerVoice(), false);  // something to wait for
  std::vector<std::unique_ptr<TPacket>> out;
  buffer_.WaitForPacketsToSend(out, 64, &sent);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0], nullptr);  // the command is not kept: the caller frees it
  EXPECT_EQ(sent[1], nullptr);
  EXPECT_EQ(sent[2], nullptr);

  batch.clear();
  batch.push_back(ServerVoice());
  std::vector<std::unique_ptr<TPacket>> spares;
  EXPECT_EQ(buffer_.SendVoicePackets(batch, &spares).queued, 1u);
  ASSERT_EQ(spares.size(), 1u);  // one queued, one handed back
  EXPECT_TRUE(spares[0].get() == relays[0] || spares[0].get() == relays[1]);
}

// Taking several packets per pass must not change what goes out, nor in which order.
TEST_F(PacketBufferTest, ABatchKeepsTheRoundRobinOrder) {
  Connect();
  buffer_.AddConnection(8, 0x888, 1, ClientPeer(5001));
  Connect(8, 0x888);
  buffer_.AddConnection(9, 0x999, 1, ClientPeer(5002));
  Connect(9, 0x999);
  const std::uint32_t queued[] = {kPlayer, kPlayer, kPlayer, 8, 9, 9};
  for (const std::uint32_t player : queued) buffer_.SendPacket(ServerVoice(player), false);
  buffer_.SendPacket(ServerCommand(130, 8), false);

  std::vector<std::unique_ptr<TPacket>> taken;
  buffer_.WaitForPacketsToSend(taken, 4);
  ASSERT_EQ(taken.size(), 4u);
  buffer_.WaitForPacketsToSend(taken, 64);  // takes the rest, appended
  std::vector<std::uint32_t> order;
  for (const auto& packet : taken) order.push_back(packet->PlayerId());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kPlayer, 8, 9, kPlayer, 8, 9, kPlayer}));
  EXPECT_TRUE(taken[1]->IsCommandPacket());  // commands before voice within a connection
  // Each voice packet carries its connection's own counter.
  EXPECT_EQ(taken[0]->ReadU16(wire::kVoiceCounterOffset), 1);
  EXPECT_EQ(taken[3]->ReadU16(wire::kVoiceCounterOffset), 2);
  EXPECT_EQ(buffer_.GetTotals().packets_sent, 3u + 7u);  // three step-6 commands before
}

TEST_F(PacketBufferTest, ConnectionInfoAndTotals) {
  EXPECT_EQ(buffer_.GetConnectionInfo(kPlayer + 1).connection_id, 0u);
  Connect();
  Receive(ClientCommand(1, 0, kPlayer, kConnection, ClientPeer(6000)));  // the client moved
  auto ack = NextSent();
  EXPECT_EQ(ack->Peer(), ClientPeer(6000));
  const ConnectionInfo info = buffer_.GetConnectionInfo(kPlayer);
  EXPECT_EQ(info.connection_id, kConnection);
  EXPECT_EQ(info.peer_address, "127.0.0.1");
  EXPECT_EQ(info.peer_port, 6000);
  EXPECT_EQ(info.packets_sent, 2u);  // step 6 and the ack
  EXPECT_EQ(info.bytes_sent, 24u + 16u);
  EXPECT_EQ(info.packets_received, 2u);  // the step-6 ack and the command
  EXPECT_EQ(info.bytes_received, 16u + 24u);
  const BufferTotals totals = buffer_.GetTotals();
  EXPECT_EQ(totals.packets_sent, 2u);
  EXPECT_EQ(totals.bytes_sent, 40u);
  EXPECT_EQ(totals.packets_received, 2u);
  EXPECT_EQ(totals.bytes_received, 40u);
}

// The sampler's figures are kept as traffic passes: the round-trip sum must follow samples,
// replacements and removals exactly, or the average it shows drifts for good.
TEST_F(PacketBufferTest, FiguresCountResendsAndFollowTheRoundTripAverages) {
  constexpr std::uint32_t kOther = kPlayer + 1;
  constexpr std::uint32_t kOtherConnection = 0x777;
  buffer_.AddConnection(kOther, kOtherConnection, 1, ClientPeer(6000));
  EXPECT_EQ(buffer_.GetFigures().connections, 2u);
  EXPECT_EQ(buffer_.GetFigures().round_trip_sum_ms, 100);  // two fresh connections at 50 ms

  buffer_.SendPacket(ServerCommand(), false);
  auto first = NextSent();
  ASSERT_NE(first, nullptr);
  for (int resend = 1; resend <= 2; ++resend) {
    Advance(61);
    auto again = NextSent();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ReadU16(wire::kCommandResendCountOffset), resend);
  }
  Receive(ClientAck(*first->ReadU32(wire::kCommandSequenceOffset), 2));
  buffer_.SendPacket(ServerCommand(), false);
  auto prompt = NextSent();
  Advance(210);
  Receive(ClientAck(*prompt->ReadU32(wire::kCommandSequenceOffset), 0));  // a 210 ms sample
  const std::int32_t average = buffer_.GetConnectionInfo(kPlayer).ping;
  EXPECT_EQ(average, 60);  // (15 * 50 + 210) / 16

  BufferFigures figures = buffer_.GetFigures();
  EXPECT_EQ(figures.totals.resends, 2u);
  EXPECT_EQ(figures.totals.packets_sent, 4u);  // three transmissions and one prompt command
  EXPECT_EQ(figures.totals.packets_received, 2u);
  EXPECT_EQ(figures.round_trip_sum_ms, average + 50);

  buffer_.AddConnection(kPlayer, 0x999, 1, ClientPeer(7000));  // replaced: back to 50 ms
  EXPECT_EQ(buffer_.GetFigures().round_trip_sum_ms, 100);
  buffer_.RemoveConnection(kOther);
  buffer_.RemoveConnection(kOther);  // unknown by now: nothing changes
  figures = buffer_.GetFigures();
  EXPECT_EQ(figures.connections, 1u);
  EXPECT_EQ(figures.round_trip_sum_ms, 50);
  buffer_.RemoveConnection(kPlayer);
  EXPECT_EQ(buffer_.GetFigures().round_trip_sum_ms, 0);
  EXPECT_EQ(buffer_.GetFigures().totals.resends, 2u);  // totals outlive the connections
}

// "Quiet" promises that nothing changes before the next datagram: it must not hold while a
// connection lives, while anything waits for the listener, or while the listener holds an event
// (a login request it has taken may register a connection without any datagram).
TEST_F(PacketBufferTest, FiguresAreQuietOnlyWithNothingLeftToChange) {
  ASSERT_FALSE(Event());                     // the listener waits with nothing in hand
  EXPECT_FALSE(buffer_.GetFigures().quiet);  // a connection
  buffer_.RemoveConnection(kPlayer);
  EXPECT_TRUE(buffer_.GetFigures().quiet);

  Receive(LoginRequest());
  EXPECT_FALSE(buffer_.GetFigures().quiet);  // queued
  auto login = Event();
  ASSERT_TRUE(login);
  EXPECT_FALSE(buffer_.GetFigures().quiet);  // in the listener's hands
  buffer_.AddConnection(kPlayer, kConnection, 1, ClientPeer());
  ASSERT_FALSE(Event());
  EXPECT_FALSE(buffer_.GetFigures().quiet);  // the new connection
  buffer_.RemoveConnection(kPlayer);
  ASSERT_FALSE(Event());
  EXPECT_TRUE(buffer_.GetFigures().quiet);

  Receive(ClientVoice(1));  // nobody's: counted and dropped, nothing queued
  EXPECT_TRUE(buffer_.GetFigures().quiet);
}

TEST_F(PacketBufferTest, AddingAPlayerIdAgainReplacesTheOldConnection) {
  Advance(1500);
  buffer_.AddConnection(kPlayer, 0x999, 1, ClientPeer(7000));
  EXPECT_EQ(buffer_.ConnectionCount(), 1u);
  ExpectRaises<ECustomPacketBuffer>([&] { Receive(ClientCommand(1)); },
                                    "wrong Connection + player combo");
  Advance(600);  // the old connection would have timed out by now; the new one has not
  EXPECT_FALSE(Event());
  Receive(ClientCommand(1, 0, kPlayer, 0x999));
  EXPECT_EQ(Event()->kind, BufferEventKind::kPacket);
}

TEST_F(PacketBufferTest, ResendCountLimitClosesTheConnectionOnce) {
  buffer_.SendPacket(ServerCommand(), false);
  ASSERT_NE(NextSent(), nullptr);
  for (int resend = 1; resend <= 65535; ++resend) {
    Advance(61);
    ASSERT_NE(NextSent(), nullptr) << resend;
  }
  Advance(61);
  ExpectRaises<ERangeError>([&] { NextSent(); }, "Range check error");
  EXPECT_EQ(State(), ConnectionState::kClosed);
  Advance(61);
  EXPECT_EQ(NextSent(), nullptr);  // no endless stream of errors
  EXPECT_EQ(Event()->kind, BufferEventKind::kClosed);
}

// A batch that meets the failure after taking packets hands them out and raises the failure on
// the next call: neither the packets nor the error are lost.
TEST_F(PacketBufferTest, AFailureAfterTakenPacketsIsRaisedByTheNextCall) {
  constexpr std::uint32_t kOther = kPlayer + 1;
  buffer_.AddConnection(kOther, 0x888, 1, ClientPeer(5001));
  buffer_.SendPacket(ServerCommand(), false);
  ASSERT_NE(NextSent(), nullptr);
  for (int resend = 1; resend <= 65535; ++resend) {
    Advance(61);
    ASSERT_NE(NextSent(), nullptr) << resend;
  }
  Advance(61);
  buffer_.SendPacket(ServerCommand(130, kOther), false);  // swept first: the cursor is past kPlayer
  std::vector<std::unique_ptr<TPacket>> taken;
  buffer_.PollPacketsToSend(0, taken, 8);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->PlayerId(), kOther);
  ExpectRaises<ERangeError>([&] { buffer_.PollPacketsToSend(0, taken, 8); }, "Range check error");
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(State(), ConnectionState::kClosed);
  EXPECT_EQ(buffer_.PollPacketsToSend(0, taken, 8), milliseconds{61});  // kOther's resend
  EXPECT_EQ(taken.size(), 1u);
}

TEST_F(PacketBufferTest, SenderWakesWhenAPacketIsQueued) {
  Connect();
  auto sender = std::async(std::launch::async, [&] { return WaitForOne(); });
  std::this_thread::sleep_for(milliseconds(20));
  buffer_.SendPacket(ServerCommand(), false);
  auto packet = sender.get();
  ASSERT_NE(packet, nullptr);
  EXPECT_TRUE(packet->IsCommandPacket());
}

// The threads sleep until their next due time and never poll, so whatever brings a due time
// nearer must wake them: a missed wake would leave a resend or a time-out an hour late.
TEST_F(PacketBufferTest, SleepingSenderWakesForTheResendOfTheCommandInFlight) {
  buffer_.SendPacket(ServerCommand(), false);
  ASSERT_NE(NextSent(), nullptr);
  auto sender = std::async(std::launch::async, [&] { return WaitForOne(); });
  Advance(61);  // past the 60 ms resend timeout; the sender sleeps about that long
  const auto status = sender.wait_for(std::chrono::seconds(5));
  buffer_.Terminate();
  ASSERT_EQ(status, std::future_status::ready);
  auto packet = sender.get();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->ReadU16(wire::kCommandResendCountOffset), 1);
}

TEST(PacketBufferWakeTest, SleepingListenerWakesForTheTimeoutOfANewConnection) {
  ManualClock clock;
  TCustomPacketBuffer buffer(clock);
  // Nothing can time out yet: the listener sleeps with nothing due.
  auto listener = std::async(std::launch::async, [&] { return buffer.WaitForEvent(); });
  std::this_thread::sleep_for(milliseconds(20));
  buffer.AddConnection(kPlayer, kConnection, 1, ClientPeer());
  clock.Advance(milliseconds(kPreConnectedTimeoutMs + 1));
  const auto status = listener.wait_for(std::chrono::seconds(5));
  buffer.Terminate();
  ASSERT_EQ(status, std::future_status::ready);
  const BufferEvent event = listener.get();
  EXPECT_EQ(event.kind, BufferEventKind::kTimedOut);
  EXPECT_EQ(event.player_id, kPlayer);
}

TEST(PacketBufferLifecycleTest, TerminateEndsBothWaitingThreads) {
  TCustomPacketBuffer buffer;
  buffer.ThreadStarted(BufferThread::kSender);
  buffer.ThreadStarted(BufferThread::kListener);
  auto sender = std::async(std::launch::async, [&] {
    std::vector<std::unique_ptr<TPacket>> packets;
    buffer.WaitForPacketsToSend(packets, 1);
    buffer.ThreadFinished(BufferThread::kSender);
    return packets.size();
  });
  auto listener = std::async(std::launch::async, [&] {
    BufferEvent event = buffer.WaitForEvent();
    buffer.ThreadFinished(BufferThread::kListener);
    return event;
  });
  std::this_thread::sleep_for(milliseconds(20));
  buffer.Terminate();
  EXPECT_TRUE(buffer.Terminated());
  EXPECT_EQ(sender.get(), 0u);
  EXPECT_EQ(listener.get().kind, BufferEventKind::kTerminated);
  EXPECT_EQ(buffer.PollEvent()->kind, BufferEventKind::kTerminated);
  EXPECT_EQ(PollOneToSend(buffer), nullptr);
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// Removing connections leaves empty slots that are squeezed out later; lookups, counts, the
// send order and time-outs must not notice either step.
TEST_F(PacketBufferTest, ManyRemovalsKeepLookupsOrderAndTimeoutsRight) {
  using testing_packets::ClientPeer;
  for (std::uint32_t id = 100; id < 400; ++id) buffer_.AddConnection(id, id * 7, 1, ClientPeer());
  for (std::uint32_t id = 100; id < 400; id += 3) {
    buffer_.RemoveConnection(id);
    buffer_.RemoveConnection(id);  // twice: the second does nothing
  }
  EXPECT_EQ(buffer_.ConnectionCount(), 1u + 200u);
  for (std::uint32_t id = 100; id < 400; ++id) {
    EXPECT_EQ(State(id).has_value(), id % 3 != 1) << id;
  }
  // Every remaining connection gets its packet, in list order.
  for (std::uint32_t id = 100; id < 400; ++id) {
    if (id % 3 != 1) buffer_.SendPacket(ServerCommand(130, id), false);
  }
  std::vector<std::uint32_t> order;
  for (auto& packet : DrainSent()) order.push_back(packet->PlayerId());
  std::vector<std::uint32_t> expected;
  for (std::uint32_t id = 100; id < 400; ++id) {
    if (id % 3 != 1) expected.push_back(id);
  }
  EXPECT_EQ(order, expected);
  // Remove enough to force a squeeze, then let the rest time out: each is reported once.
  for (std::uint32_t id = 100; id < 300; ++id) buffer_.RemoveConnection(id);
  const std::size_t remaining = buffer_.ConnectionCount();
  EXPECT_EQ(remaining, 1u + 67u);  // kPlayer and 300..399 without the removed every third
  Advance(2001);
  std::set<std::uint32_t> timed_out;
  while (auto event = Event()) {
    if (event->kind != BufferEventKind::kTimedOut) break;
    EXPECT_TRUE(timed_out.insert(event->player_id).second);
    buffer_.RemoveConnection(event->player_id);
  }
  EXPECT_EQ(timed_out.size(), remaining);
  EXPECT_EQ(buffer_.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// A goodbye queued behind a command still in flight: the earlier command's acknowledgement must
// not close the connection, or the goodbye (a kick's reason, a quit notice) is never sent.
TEST_F(PacketBufferTest, ClosingWaitsForTheAcknowledgementOfTheCloseAfterPacket) {
  Connect();
  buffer_.SendPacket(ServerCommand(130), false);
  auto in_flight = NextSent();
  ASSERT_NE(in_flight, nullptr);
  buffer_.SendPacket(ServerCommand(101), true);
  EXPECT_EQ(State(), ConnectionState::kClosing);
  Receive(ClientAck(*in_flight->ReadU32(wire::kCommandSequenceOffset)));
  EXPECT_EQ(State(), ConnectionState::kClosing);
  auto goodbye = NextSent();
  ASSERT_NE(goodbye, nullptr);
  EXPECT_EQ(goodbye->ReadU16(wire::kCommandCodeOffset), 101);
  Receive(ClientAck(*goodbye->ReadU32(wire::kCommandSequenceOffset)));
  EXPECT_EQ(State(), ConnectionState::kClosed);
}

}  // namespace
}  // namespace net
