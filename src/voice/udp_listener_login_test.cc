// Login requests repeated by a lossy link: a client that asks again before it has its reply must
// get the same answer and no second player, while other clients are refused as ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/capturing_log.h"
#include "voice/listener_fixture.h"

namespace voice {
namespace {

using namespace layout;
using testing_listener::FixtureClient;
using testing_listener::ListenerFixture;

class LoginRepeatTest : public testing::Test {
 protected:
  void SetUp() override { base::SetProcessLog(std::make_unique<base::CapturingLog>()); }
  void TearDown() override { base::SetProcessLog(nullptr); }

  // Sends the login request for `nick` (nick names not made unique) from `peer` and returns the
  // login replies that went back to `peer`.
  std::vector<std::unique_ptr<net::TPacket>> RequestFrom(net::PeerEndpoint peer,
                                                         std::string_view nick) {
    auto request =
        net::NewControlPacket(net::wire::ControlType::kLoginRequest, 0, 0, login_request::kSize);
    request->WriteU32(net::wire::kControlSequenceOffset, 1);
    request->WriteText(login_request::kNickName, base::String29(nick));
    fixture_.Receive(net::testing_packets::Signed(std::move(request), peer));
    std::vector<std::unique_ptr<net::TPacket>> replies;
    for (std::unique_ptr<net::TPacket>& packet : fixture_.Drain()) {
      if (packet->IsControlPacket() && packet->Peer() == peer &&
          packet->ReadU16(net::wire::kControlTypeOffset) ==
              static_cast<std::uint16_t>(net::wire::ControlType::kLoginReply)) {
        replies.push_back(std::move(packet));
      }
    }
    return replies;
  }

  static std::int32_t ResultOf(const net::TPacket& reply) {
    return static_cast<std::int32_t>(reply.ReadU32(login_reply::kResult).value_or(0));
  }

  // The reply's body: everything the client reads from it but the identifiers in the header.
  // (The header's control sequence counts the connection's control packets, and the checksum
  // covers it.)
  static std::vector<std::uint8_t> BodyOf(const net::TPacket& reply) {
    return std::vector<std::uint8_t>(reply.Bytes().begin() + net::wire::kControlBodyOffset,
                                     reply.Bytes().end());
  }

  std::size_t PlayerCount() {
    base::MutexLock lock(fixture_.info().clients.mutex());
    return fixture_.info().clients.size();
  }

  ListenerFixture fixture_;
};

TEST_F(LoginRepeatTest, ARepeatBeforeStep3GetsTheSameReplyAndMakesNoSecondPlayer) {
  FixtureClient* ann = fixture_.Request("Ann");
  ASSERT_NE(ann, nullptr);
  const std::size_t connections = fixture_.buffer().ConnectionCount();

  // The first reply was lost, or the request was duplicated: asked twice more, answered alike.
  std::vector<std::unique_ptr<net::TPacket>> first = RequestFrom(ann->peer, "Ann");
  std::vector<std::unique_ptr<net::TPacket>> second = RequestFrom(ann->peer, "Ann");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(ResultOf(*first[0]), kLoginAccepted);
  EXPECT_EQ(first[0]->ReadU32(login_reply::kPlayerId), ann->player_id);
  EXPECT_EQ(first[0]->ReadU32(login_reply::kConnectionId), ann->connection_id);
  EXPECT_EQ(second[0]->PlayerId(), first[0]->PlayerId());
  EXPECT_EQ(BodyOf(*second[0]), BodyOf(*first[0]));
  EXPECT_TRUE(first[0]->IsValid());  // signed as it left
  EXPECT_EQ(PlayerCount(), 1u);
  EXPECT_EQ(fixture_.buffer().ConnectionCount(), connections);

  // The login goes on as if asked once.
  fixture_.Step3(*ann);
  EXPECT_EQ(fixture_.buffer().GetConnectionState(ann->player_id), net::ConnectionState::kConnected);
}

// Only the same address and port, and only until step 3, count as the same client: the nick name
// stays taken for everyone else, and a request after the login is a new login as before.
TEST_F(LoginRepeatTest, OtherSourcesAndLaterRequestsAreRefusedAsBefore) {
  FixtureClient* ann = fixture_.Request("Ann");
  ASSERT_NE(ann, nullptr);
  struct Case {
    std::string name;
    net::PeerEndpoint peer;
    bool after_step3;
  };
  net::PeerEndpoint other_address = ann->peer;
  other_address.ipv4_be ^= 0x01000000;
  const Case cases[] = {
      {"OtherPort", net::testing_packets::ClientPeer(7000), false},
      {"OtherAddressSamePort", other_address, false},
      {"SameSourceAfterStep3", ann->peer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.after_step3) fixture_.Step3(*ann);
    std::vector<std::unique_ptr<net::TPacket>> replies = RequestFrom(c.peer, "Ann");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(ResultOf(*replies[0]), kLoginNickInUse);
    EXPECT_NE(replies[0]->ReadU32(login_reply::kPlayerId), ann->player_id);
    EXPECT_EQ(PlayerCount(), 1u);
  }
}

// A refused login is no login under way: asking again from there is refused again.
TEST_F(LoginRepeatTest, ARefusedRequestRepeatedIsRefusedAgain) {
  ASSERT_NE(fixture_.Request("Ann"), nullptr);
  const net::PeerEndpoint peer = net::testing_packets::ClientPeer(7100);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<std::unique_ptr<net::TPacket>> replies = RequestFrom(peer, "ann");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(ResultOf(*replies[0]), kLoginNickInUse);
  }
  EXPECT_EQ(PlayerCount(), 1u);
}

}  // namespace
}  // namespace voice
