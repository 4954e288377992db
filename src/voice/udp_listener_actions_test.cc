// The operator actions against the players' own commands: the same notices reach the same
// players, whether a channel operator or the server acts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/capturing_log.h"
#include "voice/info_layout.h"
#include "voice/listener_fixture.h"
#include "voice/player_layout.h"
#include "voice/udp_listener.h"

namespace voice {
namespace {

using testing_listener::FixtureClient;
using testing_listener::ListenerFixture;
using Refusal = TCXUDPListener::ActionRefusal;
using Recipients = TCXUDPListener::TextRecipients;

// A command packet as its recipient sees it, without the header's numbering.
struct Seen {
  // Recipient's player id, read from the header's player-id field of the command packet.
  std::uint32_t to;
  // Command code from the header; the comparison below orders by `to` first, then by this code.
  std::uint16_t code;
  // Only the bytes after the command header, so header numbering never makes two otherwise equal
  // runs differ.
  std::vector<std::uint8_t> payload;
  // The defaulted comparison orders by recipient, then code, then payload bytes, which is what
  // lets CommandsOf sort and lets whole lists be compared with ==.
  auto operator<=>(const Seen&) const = default;
};

// Keeps only command packets from what the fixture sent and returns them sorted, so two scenes
// that send the same notices in a different order still compare equal.
std::vector<Seen> CommandsOf(const std::vector<std::unique_ptr<net::TPacket>>& sent) {
  std::vector<Seen> seen;
  for (const auto& packet : sent) {
    if (!packet->IsCommandPacket()) continue;
    const auto bytes = packet->Bytes();
    // The reads are dereferenced unchecked: every command packet is taken to be at least as long
    // as its header.
    seen.push_back({*packet->ReadU32(net::wire::kPlayerIdOffset),
                    *packet->ReadU16(net::wire::kCommandCodeOffset),
                    {bytes.begin() + net::wire::kCommandHeaderSize, bytes.end()}});
  }
  // The senders' order among recipients is not the handler's to decide.
  std::sort(seen.begin(), seen.end());
  return seen;
}

// Three players in "Default": an administrator, the target and one who sees it; and a second
// channel.
struct Scene {
  // Each test builds its own Scene, so the player-path run and the server-path run start from
  // identical state.
  ListenerFixture server;
  FixtureClient* admin = nullptr;
  FixtureClient* target = nullptr;
  FixtureClient* observer = nullptr;
  ChannelId lobby = 0;

  // Logs the three players in first, in this order, before the second channel exists.
  Scene() {
    admin = server.Login("admin", true);
    target = server.Login("target");
    observer = server.Login("observer");
    TChannelObject channel;
    channel.name = base::String29("Lobby");
    channel.flags = kChannelSubChannels;
    channel.max_users = 10;
    // Locks are taken in the same order as RunAction takes them, clients first and channels
    // second.
    base::MutexLock clients_lock(server.info().clients.mutex());
    base::MutexLock channels_lock(server.info().channels_mutex);
    // The returned id is kept without a check; in CMD_cs_ChannelCreate a negative value from
    // AddChannel is an error code.
    lobby = server.info().channels->AddChannel(channel);
  }
  // The player's command `code` carrying a player id and a 29-character reason.
  void PlayerCommand(std::int32_t code, PlayerId player, std::string_view reason) {
    // The packet is built with its header so the layout offsets apply, and then the header is cut
    // off, because Command takes only the payload.
    net::TPacket packet(layout::player_kick::kSize);
    packet.WriteU32(layout::player_kick::kPlayer, player);
    packet.WriteText(layout::player_kick::kReason, base::String29(reason));
    const auto bytes = packet.Bytes();
    // The admin is always the actor, so the kicker id in the notices is the admin's.
    server.Command(*admin, code, std::vector<std::uint8_t>(
                                     bytes.begin() + net::wire::kCommandHeaderSize, bytes.end()));
  }
  // Find is dereferenced unchecked; call this only for a player still in the list.
  ChannelId ChannelOf(PlayerId player) {
    base::MutexLock clients_lock(server.info().clients.mutex());
    return server.info().clients.Find(player)->channel_id();
  }
};

class ListenerActionsTest : public testing::Test {
 protected:
  // A capturing log replaces the process log for each test, and TearDown removes it again.
  void SetUp() override { base::SetProcessLog(std::make_unique<base::CapturingLog>()); }
  void TearDown() override { base::SetProcessLog(nullptr); }
};

// The acting player's id travels in the left-scope notice; the server acts as player 0.
void ClearKicker(std::vector<Seen>& seen, std::uint32_t kicker) {
  // For each left-scope notice, checks the actor id it carries and then zeroes it, so the player
  // run and the server run compare equal.
  for (Seen& s : seen) {
    if (s.code != code::CMD_sc_NotifyPlayerLeftScope) continue;
    // The layout offset counts from the start of the packet; the payload starts after the header,
    // hence the subtraction.
    const std::size_t at = layout::left_scope::kValue - net::wire::kCommandHeaderSize;
    std::uint32_t value = 0;
    // Builds the value little-endian, byte 3 being the most significant: bytes 05 00 00 00 give 5.
    for (int i = 3; i >= 0; --i) value = (value << 8) | s.payload[at + static_cast<std::size_t>(i)];
    EXPECT_EQ(value, kicker);
    for (std::size_t i = 0; i < 4; ++i) s.payload[at + i] = 0;
  }
}

TEST_F(ListenerActionsTest, KickFromServerSendsWhatThePlayersKickSends) {
  Scene by_player;
  by_player.PlayerCommand(code::CMD_cs_PlayerKick, by_player.target->player_id, "bye");
  std::vector<Seen> expected = CommandsOf(by_player.server.Drain());
  ClearKicker(expected, by_player.admin->player_id);

  Scene by_server;
  EXPECT_EQ(by_server.server.listener().KickFromServer(by_server.target->player_id, "bye"),
            Refusal::kNone);
  std::vector<Seen> got = CommandsOf(by_server.server.Drain());
  ClearKicker(got, 0);
  // Guards against a vacuous pass, where two empty lists would compare equal.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, expected);
  // The target acknowledged its notice: its connection closed and it left the list.
  base::MutexLock lock(by_server.server.info().clients.mutex());
  EXPECT_EQ(by_server.server.info().clients.Find(by_server.target->player_id), nullptr);
}

TEST_F(ListenerActionsTest, KickFromChannelSendsWhatThePlayersChannelKickSends) {
  Scene by_player;
  Scene by_server;
  // Both scenes first put the target into Lobby the same way and drain those notices, so only the
  // kick's notices are compared.
  for (Scene* scene : {&by_player, &by_server}) {
    scene->server.listener().MoveToChannel(scene->target->player_id, scene->lobby);
    scene->server.Drain();
    ASSERT_EQ(scene->ChannelOf(scene->target->player_id), scene->lobby);
  }
  by_player.PlayerCommand(code::CMD_cs_PlayerKickFromChannel, by_player.target->player_id, "out");
  const std::vector<Seen> expected = CommandsOf(by_player.server.Drain());
  EXPECT_EQ(by_server.server.listener().KickFromChannel(by_server.target->player_id, "out"),
            Refusal::kNone);
  const std::vector<Seen> got = CommandsOf(by_server.server.Drain());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, expected);
  // The kick must have moved the target out of Lobby.
  EXPECT_NE(by_server.ChannelOf(by_server.target->player_id), by_server.lobby);
}

TEST_F(ListenerActionsTest, MoveSendsWhatASwitchSends) {
  // Here the target itself is the actor, while MoveToChannel acts as the server.
  Scene by_player;  // the target switches itself
  net::TPacket request(layout::channel_switch::kSize);
  request.WriteU32(layout::channel_switch::kChannel, static_cast<std::uint32_t>(by_player.lobby));
  const auto bytes = request.Bytes();
  by_player.server.Command(
      *by_player.target, code::CMD_cs_PlayerChannelSwitch,
      std::vector<std::uint8_t>(bytes.begin() + net::wire::kCommandHeaderSize, bytes.end()));
  const std::vector<Seen> expected = CommandsOf(by_player.server.Drain());

  Scene by_server;
  EXPECT_EQ(by_server.server.listener().MoveToChannel(by_server.target->player_id, by_server.lobby),
            Refusal::kNone);
  const std::vector<Seen> got = CommandsOf(by_server.server.Drain());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(by_server.ChannelOf(by_server.target->player_id), by_server.lobby);
}

TEST_F(ListenerActionsTest, ServerTextReachesItsRecipientsOnly) {
  Scene scene;
  // The observer alone is moved to Lobby, so the channel case reaches only it while admin and
  // target stay in Default.
  scene.server.listener().MoveToChannel(scene.observer->player_id, scene.lobby);
  scene.server.Drain();
  const PlayerId admin = scene.admin->player_id;
  const PlayerId target = scene.target->player_id;
  const PlayerId observer = scene.observer->player_id;
  struct Case {
    const char* name;
    Recipients to;
    std::vector<PlayerId> reached;
  } cases[] = {
      {"Everyone", {Recipients::Kind::kEveryone, 0}, {admin, target, observer}},
      {"Channel", {Recipients::Kind::kChannel, scene.lobby}, {observer}},
      {"Player", {Recipients::Kind::kPlayer, static_cast<std::int32_t>(target)}, {target}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scene.server.listener().SendServerText("hello", c.to), Refusal::kNone);
    std::vector<PlayerId> reached;
    for (const Seen& seen : CommandsOf(scene.server.Drain())) {
      ASSERT_EQ(seen.code, code::CMD_sc_NotifyTextMessage);
      // Rebuilds a full-size packet and copies the payload in after the header, so the layout's
      // offsets, which include the header, read the right bytes.
      net::TPacket notice(layout::text_message::kSize);
      std::copy(seen.payload.begin(), seen.payload.end(),
                notice.MutableBytes().begin() + net::wire::kCommandHeaderSize);
      EXPECT_EQ(notice.ReadText<255>(layout::text_message::kMessage)->view(), "hello");
      EXPECT_EQ(notice.ReadText<29>(layout::text_message::kSender)->view(), "SERVER");
      EXPECT_EQ(*notice.ReadU32(layout::text_message::kTag), 255u);
      reached.push_back(seen.to);
    }
    EXPECT_EQ(reached, c.reached);
  }
}

TEST_F(ListenerActionsTest, RefusalsChangeNothing) {
  Scene scene;
  TCXUDPListener& listener = scene.server.listener();
  const PlayerId target = scene.target->player_id;
  // 999 and 12345 serve as ids that the scene never assigns.
  const PlayerId nobody = 999;
  const ChannelId here = scene.ChannelOf(target);
  EXPECT_EQ(listener.KickFromServer(nobody, ""), Refusal::kUnknownPlayer);
  EXPECT_EQ(listener.KickFromChannel(nobody, ""), Refusal::kUnknownPlayer);
  EXPECT_EQ(listener.MoveToChannel(nobody, scene.lobby), Refusal::kUnknownPlayer);
  EXPECT_EQ(listener.MoveToChannel(target, 12345), Refusal::kUnknownChannel);
  // Moving a player into the channel it is already in is refused.
  EXPECT_EQ(listener.MoveToChannel(target, here), Refusal::kAlreadyThere);
  EXPECT_EQ(listener.SendServerText("x", {Recipients::Kind::kPlayer, 999}),
            Refusal::kUnknownPlayer);
  EXPECT_EQ(listener.SendServerText("x", {Recipients::Kind::kChannel, 12345}),
            Refusal::kUnknownChannel);
  // No refusal may have sent any command packet.
  EXPECT_TRUE(CommandsOf(scene.server.Drain()).empty());
  // A player still logging in is no target either.
  FixtureClient* half = scene.server.Request("half");
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(listener.KickFromServer(half->player_id, ""), Refusal::kUnknownPlayer);
}

}  // namespace
}  // namespace voice
