#include "voice/client_object.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "storage/freebase_users.h"
#include "voice/channel_object.h"

namespace voice {
namespace {

TEST(PlayerBlockTest, WritesEveryFieldLittleEndianInOrder) {
  TChannels channels("server_cfg Test");
  TChannelObject lobby;
  lobby.name = "Lobby";
  lobby.max_users = 10;
  ASSERT_EQ(channels.AddChannel(lobby), 0);

  TClientObject client;
  client.player_id = 0x04030201;
  ASSERT_TRUE(channels.PlacePlayer(client, 0));
  client.channel_privileges = 0x0A0B;
  client.server_privileges = 0x0C0D;
  client.player_flags = 0x11223344;
  client.nick_name = "Bob";
  client.login_name = "not in the block";

  std::array<std::uint8_t, kPlayerBlockSize> block;
  block.fill(0xEE);
  EncodePlayerBlock(client, block);

  std::array<std::uint8_t, kPlayerBlockSize> expected{};
  const std::uint8_t head[] = {0x01, 0x02, 0x03, 0x04,  // player id
                               0x00, 0x00, 0x00, 0x00,  // channel id 0
                               0x0B, 0x0A,              // channel privileges
                               0x0D, 0x0C,              // server privileges
                               0x44, 0x33, 0x22, 0x11,  // player flags
                               3,    'B',  'o',  'b'};  // nick name, zeros to byte 45
  std::copy(std::begin(head), std::end(head), expected.begin());
  EXPECT_EQ(block, expected);
}

TEST(PlayerBlockTest, PlayerOutsideAnyChannelCarriesMinusOne) {
  TClientObject client;
  client.player_id = 7;
  std::array<std::uint8_t, kPlayerBlockSize> block{};
  EncodePlayerBlock(client, block);
  EXPECT_EQ(block[4], 0xFF);
  EXPECT_EQ(block[7], 0xFF);
}

TEST(AccountConversionTest, RoundTripsEveryAccountFieldAndCutsTexts) {
  storage::UserAccount account;
  account.login_name = std::string(35, 'l');
  account.password = "secret";
  account.nick_name = "Nick";
  account.server_privileges = 9;
  account.registered_by = "Server";
  account.created = 45000.25;
  account.last_changed = 45001.5;
  account.logins = 3;

  const TClientObject client = ClientFromAccount(account);
  EXPECT_EQ(client.login_name.view(), std::string(29, 'l'));
  EXPECT_EQ(client.login_password.view(), "secret");
  EXPECT_EQ(client.nick_name.view(), "Nick");
  EXPECT_EQ(client.server_privileges, 9);
  EXPECT_TRUE(client.IsServerAdmin());
  EXPECT_FALSE(client.IsRegistered());
  EXPECT_EQ(client.registered_by.view(), "Server");
  EXPECT_EQ(client.created, 45000.25);
  EXPECT_EQ(client.last_changed, 45001.5);
  EXPECT_EQ(client.logins, 3);

  const storage::UserAccount back = AccountFromClient(client);
  EXPECT_EQ(back.login_name, std::string(29, 'l'));
  EXPECT_EQ(back.password, account.password);
  EXPECT_EQ(back.nick_name, account.nick_name);
  EXPECT_EQ(back.server_privileges, account.server_privileges);
  EXPECT_EQ(back.registered_by, account.registered_by);
  EXPECT_EQ(back.created, account.created);
  EXPECT_EQ(back.last_changed, account.last_changed);
  EXPECT_EQ(back.logins, account.logins);
}

}  // namespace
}  // namespace voice
