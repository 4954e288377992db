#include "voice/client_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace voice {
namespace {

class ClientListTest : public testing::Test {
 protected:
  TClientObject* Add(PlayerId id, std::string_view nick, std::uint32_t connection_id = 0) {
    auto client = std::make_unique<TClientObject>();
    client->player_id = id;
    client->nick_name = base::String29(nick);
    client->connection_id = connection_id == 0 ? 1000 + id : connection_id;
    return list_.Add(std::move(client));
  }

  ClientList list_;
};

TEST_F(ClientListTest, NickNamesAndConnectionIdsAreFoundUntilTheirClientLeaves) {
  TClientObject* first = Add(1, "Bob", 77);
  TClientObject* second = Add(2, "BOB");
  Add(3, "Ann");
  EXPECT_TRUE(list_.NickInUse("bob"));
  EXPECT_FALSE(list_.NickInUse("Bo"));
  EXPECT_EQ(list_.FindByNick("bOb"), first);  // the first in list order
  EXPECT_TRUE(list_.ContainsConnectionId(77));

  EXPECT_NE(list_.Remove(1), nullptr);
  EXPECT_EQ(list_.FindByNick("bob"), second);
  EXPECT_FALSE(list_.ContainsConnectionId(77));
  EXPECT_EQ(list_.Remove(1), nullptr);
  EXPECT_EQ(list_.Remove(0), nullptr);
  EXPECT_NE(list_.Remove(2), nullptr);
  EXPECT_FALSE(list_.NickInUse("Bob"));
  EXPECT_EQ(list_.InOrder().size(), 1u);
  EXPECT_EQ(list_.InOrder().front()->player_id, 3u);
}

TEST_F(ClientListTest, FreeNumberedNickIsTheSmallestFreeNumberAsPlayersComeAndGo) {
  EXPECT_EQ(list_.FreeNumberedNick("Guest"), 1);
  for (PlayerId id = 1; id <= 5; ++id) {
    Add(id, "Guest" + std::to_string(list_.FreeNumberedNick("Guest")));
  }
  EXPECT_EQ(list_.FreeNumberedNick("guest"), 6);  // case does not matter
  // A number freed below the remembered one is found again.
  list_.Remove(2);
  EXPECT_EQ(list_.FreeNumberedNick("Guest"), 2);
  Add(10, "GUEST2");
  EXPECT_EQ(list_.FreeNumberedNick("Guest"), 6);
  Add(11, "Guest6");
  Add(12, "Guest7");
  EXPECT_EQ(list_.FreeNumberedNick("Guest"), 8);
  list_.Clear();
  EXPECT_EQ(list_.FreeNumberedNick("Guest"), 1);
}

// A source is one client's login under way only until its step 3 or its removal; a later login
// from the same source that took the entry over keeps it when the earlier client goes.
TEST_F(ClientListTest, ALoginSourceNamesItsClientUntilStep3OrRemoval) {
  const std::uint64_t source = ClientList::LoginSourceKey(0x0100007F, 6000);
  auto with_source = [&](PlayerId id, std::string_view nick) {
    auto client = std::make_unique<TClientObject>();
    client->player_id = id;
    client->nick_name = base::String29(nick);
    client->login_source = source;
    return list_.Add(std::move(client));
  };
  TClientObject* ann = with_source(1, "Ann");
  Add(2, "Bob");
  EXPECT_EQ(list_.FindLoggingInFrom(source), ann);
  EXPECT_EQ(list_.FindLoggingInFrom(ClientList::LoginSourceKey(0x0100007F, 6001)), nullptr);
  EXPECT_EQ(list_.FindLoggingInFrom(0), nullptr);
  list_.LoginStepped(*ann);
  EXPECT_EQ(list_.FindLoggingInFrom(source), nullptr);

  TClientObject* carl = with_source(3, "Carl");
  TClientObject* dora = with_source(4, "Dora");  // takes the source over
  list_.Remove(carl->player_id);
  EXPECT_EQ(list_.FindLoggingInFrom(source), dora);
  list_.Remove(dora->player_id);
  EXPECT_EQ(list_.FindLoggingInFrom(source), nullptr);
}

}  // namespace
}  // namespace voice
