/*
 * Tests for TChannels, the in-memory channel tree. They cover the codes that adding, deleting and
 * joining return, player membership, the sweep that removes empty unregistered channels, per-login
 * privilege memory, sorted order, a fixed-size binary block, and saving to and loading from a
 * TFreeBase file. Most tests start from a four-channel fixture, call one method, and then check
 * the returned code, the ids listed by ChangedIds, and the order of List(). The store tests give
 * each test its own temporary directory and database file, and call Reopen to see what a restart
 * would read.
 */
#include "voice/channel_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/free_base.h"

namespace voice {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Passed to every TChannels as its clock, so the created and last-changed stamps can be compared
// exactly against FixedNow().
base::DateTime FixedNow() { return 45000.5; }

// Only name, parent and flags vary between tests; topic, description and max_users get fixed
// values that the store test reads back, while id, codec and password keep the record's defaults.
TChannelObject Channel(std::string_view name, ChannelId parent = kNoChannel,
                       std::uint16_t flags = 0) {
  TChannelObject channel;
  channel.name = name;
  channel.topic = "topic";
  channel.description = "description";
  channel.parent = parent;
  channel.flags = flags;
  channel.max_users = 50;
  return channel;
}

// Only the id is set; the channel a player is in is kept up to date by PlacePlayer and
// RemovePlayer.
TClientObject Player(PlayerId id) {
  TClientObject client;
  client.player_id = id;
  return client;
}

// Turns the result of GetSortedChannels into names, so ElementsAre can check the order.
std::vector<std::string> Names(const std::vector<const TChannelObject*>& channels) {
  std::vector<std::string> names;
  for (const TChannelObject* c : channels) names.push_back(c->name.str());
  return names;
}

// The same mapping for the span returned by List().
std::vector<std::string> Names(std::span<TChannelObject* const> channels) {
  std::vector<std::string> names;
  for (const TChannelObject* c : channels) names.push_back(c->name.str());
  return names;
}

// Default (0, the default channel, takes sub-channels), Lobby (1, takes sub-channels, codec 3),
// Room (2, sub-channel of Lobby), Closed (3, takes none).
class ChannelTreeTest : public testing::Test {
 protected:
  // The default codec must be set before CreateDefaultChannel, because the default record takes it
  // (the test below expects 2). Channel 0 then gets the sub-channel flag, which the rule cases
  // adding under parent 0 depend on. The EXPECT_EQs confirm that new ids are handed out in order:
  // 1, 2, 3.
  ChannelTreeTest() : channels_("server_cfg Test", &FixedNow) {
    channels_.set_default_codec(2);
    channels_.CreateDefaultChannel();
    channels_.FindChannel(0)->flags |= kChannelSubChannels;
    TChannelObject lobby = Channel("Lobby", kNoChannel, kChannelSubChannels);
    lobby.codec = 3;
    EXPECT_EQ(channels_.AddChannel(lobby), 1);
    EXPECT_EQ(channels_.AddChannel(Channel("Room", 1)), 2);
    EXPECT_EQ(channels_.AddChannel(Channel("Closed")), 3);
  }

  // Built with the server name that also appears in the store path kChannels.
  TChannels channels_;
};

// The default record gets fixed texts, 32000 users, no parent and registration, and its created
// and last-changed stamps both equal the clock.
TEST_F(ChannelTreeTest, CreateDefaultChannelFillsTheDefaultRecord) {
  const TChannelObject* def = channels_.FindChannel(0);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->name.view(), "Default");
  EXPECT_EQ(def->topic.view(), "Default");
  EXPECT_EQ(def->description.view(), "Default Channel");
  EXPECT_EQ(def->codec, 2);
  EXPECT_EQ(def->max_users, 32000);
  EXPECT_EQ(def->parent, kNoChannel);
  EXPECT_TRUE(def->IsRegistered());
  EXPECT_EQ(channels_.GetDefaultChannelId(), 0);
  EXPECT_EQ(def->created, FixedNow());
  EXPECT_EQ(def->last_changed, def->created);
}

// name becomes the test's suffix; expected is either the new id or a negative rule code.
struct AddCase {
  std::string name;
  TChannelObject record;
  int expected;
};
// Lets gtest print the case name instead of a byte dump of the record.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

// Each case runs against the fixture tree from ChannelTreeTest.
class AddChannelRuleTest : public ChannelTreeTest, public testing::WithParamInterface<AddCase> {};

// A refusal must leave both the channel count and ChangedIds untouched; a success adds exactly one
// channel, found by the returned id.
TEST_P(AddChannelRuleTest, ReturnsTheRuleCodeAndChangesNothingOnRefusal) {
  const AddCase& c = GetParam();
  const std::size_t before = channels_.Count();
  const int result = channels_.AddChannel(c.record);
  EXPECT_EQ(result, c.expected);
  if (c.expected < 0) {
    EXPECT_EQ(channels_.Count(), before);
    EXPECT_THAT(channels_.ChangedIds(), IsEmpty());
  } else {
    EXPECT_EQ(channels_.Count(), before + 1);
    ASSERT_NE(channels_.FindChannel(result), nullptr);
  }
}

// Takes the record by value, so the Channel(...) result can be changed inline.
TChannelObject WithPassword(TChannelObject channel, std::string_view password) {
  channel.password = password;
  return channel;
}

// Codes shown: -120 for a password on a sub-channel, -114 for a name in use, -103 for an unknown
// parent, -122 when the parent is itself a sub-channel, -115 when the parent takes no
// sub-channels. A success returns 4, the next unused id after 0 to 3. A top-level name must
// differ, ignoring case, from every channel; a sub-channel name only from its siblings. A parent
// of -5 counts as unknown, not as top-level.
INSTANTIATE_TEST_SUITE_P(
    Rules, AddChannelRuleTest,
    testing::Values(
        // The password rule comes first, before the name clash this record also has.
        AddCase{"SubChannelWithPassword", WithPassword(Channel("Room", 1), "pw"), -120},
        AddCase{"TopLevelNamedLikeASubChannelInAnyCase", Channel("rOOm"), -114},
        AddCase{"SubChannelNamedLikeASibling", Channel("ROOM", 1), -114},
        AddCase{"SubChannelNamedLikeATopLevelChannel", Channel("Closed", 1), 4},
        AddCase{"SameSubChannelNameUnderAnotherParent", Channel("Room", 0), 4},
        AddCase{"UnknownParent", Channel("New", 99), -103},
        AddCase{"NegativeParentOtherThanMinusOne", Channel("New", -5), -103},
        AddCase{"ParentIsASubChannel", Channel("New", 2), -122},
        AddCase{"ParentTakesNoSubChannels", Channel("New", 3), -115},
        AddCase{"TopLevelWithPassword", WithPassword(Channel("New"), "pw"), 4}),
    [](const auto& p) { return p.param.name; });

// Under a registered parent, both the unregistered flag and the sub-channel flag are cleared
// (flags end as 0), and the parent's codec 3 replaces the 0 that was given.
TEST_F(ChannelTreeTest, SubChannelOfARegisteredParentIsRegisteredTakesItsCodecAndNoSubs) {
  TChannelObject sub = Channel("Sub", 1, kChannelUnregistered | kChannelSubChannels);
  sub.codec = 0;
  const int id = channels_.AddChannel(sub);
  ASSERT_GE(id, 0);
  const TChannelObject* added = channels_.FindChannel(id);
  EXPECT_EQ(added->flags, 0);
  EXPECT_EQ(added->codec, 3);
}

// Under an unregistered parent, each sub-channel keeps whichever registration state it was given.
TEST_F(ChannelTreeTest, SubChannelOfAnUnregisteredParentKeepsItsRegistrationFlag) {
  const int temp =
      channels_.AddChannel(Channel("Temp", kNoChannel, kChannelUnregistered | kChannelSubChannels));
  ASSERT_GE(temp, 0);
  const int unregistered = channels_.AddChannel(Channel("A", temp, kChannelUnregistered));
  const int registered = channels_.AddChannel(Channel("B", temp, 0));
  EXPECT_FALSE(channels_.FindChannel(unregistered)->IsRegistered());
  EXPECT_TRUE(channels_.FindChannel(registered)->IsRegistered());
}

// kChannelHasPassword is derived from the password alone: it is set when a password is given and
// cleared when the flag is passed without one.
TEST_F(ChannelTreeTest, PasswordFlagFollowsThePassword) {
  const int with = channels_.AddChannel(WithPassword(Channel("With"), "pw"));
  const int without = channels_.AddChannel(Channel("Without", kNoChannel, kChannelHasPassword));
  EXPECT_EQ(channels_.FindChannel(with)->flags & kChannelHasPassword, kChannelHasPassword);
  EXPECT_EQ(channels_.FindChannel(without)->flags & kChannelHasPassword, 0);
}

// Only one channel holds kChannelDefault. Taking it away from channel 0 puts 0 in ChangedIds, and
// the next add resets that list.
TEST_F(ChannelTreeTest, NewDefaultChannelTakesTheFlagAndReportsTheOldOne) {
  const int id = channels_.AddChannel(Channel("NewDefault", kNoChannel, kChannelDefault));
  EXPECT_EQ(channels_.GetDefaultChannelId(), id);
  EXPECT_FALSE(channels_.FindChannel(0)->IsDefault());
  EXPECT_THAT(channels_.ChangedIds(), ElementsAre(0));
  channels_.AddChannel(Channel("Plain"));
  EXPECT_THAT(channels_.ChangedIds(), IsEmpty());
}

// Deleting channel 3 does not free its number: the next add gets 4, while fresh ids remain.
TEST_F(ChannelTreeTest, IdsGrowAndAreReusedOnlyPastWhatANoticeCanName) {
  ASSERT_EQ(channels_.DeleteChannel(3), 0);
  EXPECT_EQ(channels_.AddChannel(Channel("Closed")), 4);
  EXPECT_EQ(channels_.FindChannel(3), nullptr);
  // Create and drop channels until fresh numbers would pass 16 bits: every id stays nameable by
  // the channel-destroyed notice, taking the lowest free one.
  ChannelId last = 0;
  // Each round adds a channel and deletes it again, so only 0, 1, 2 and 4 persist. Once fresh
  // numbers would exceed kMaxNotifiedChannelId, the lowest free id, 3, is taken and freed in every
  // later round, so the last id is 3.
  for (int i = 0; i < 32770; ++i) {
    last = channels_.AddChannel(Channel("Temp"));
    ASSERT_GE(last, 0);
    // Every id handed out, fresh or reused, must stay at or below the limit.
    ASSERT_LE(last, kMaxNotifiedChannelId);
    ASSERT_EQ(channels_.DeleteChannel(last), 0);
  }
  EXPECT_EQ(last, 3);
}

// Names match ignoring case. A parent of kNoChannel matches any level, while a given parent
// matches only its own children: Room lies under 1, not under 0.
TEST_F(ChannelTreeTest, FindChannelByNameIgnoresCaseAndMinusOneMatchesAnyLevel) {
  EXPECT_EQ(channels_.FindChannelByName("room", kNoChannel), channels_.FindChannel(2));
  EXPECT_EQ(channels_.FindChannelByName("ROOM", 1), channels_.FindChannel(2));
  EXPECT_EQ(channels_.FindChannelByName("Room", 0), nullptr);
  EXPECT_EQ(channels_.FindChannelByName("Nowhere", kNoChannel), nullptr);
  // The first in list order wins.
  const int second = channels_.AddChannel(Channel("Room", 0));
  ASSERT_GE(second, 0);
  EXPECT_EQ(channels_.FindChannelByName("room", kNoChannel)->id, 2);
}

// -102 means an unknown id and -117 means the default channel, which cannot be deleted.
TEST_F(ChannelTreeTest, DeleteChannelCodesAndWhatItRemoves) {
  EXPECT_EQ(channels_.DeleteChannel(42), -102);
  EXPECT_EQ(channels_.DeleteChannel(0), -117);
  // Gets 4 because ids are not reused while fresh ones remain.
  const int second_sub = channels_.AddChannel(Channel("Room2", 1));
  ASSERT_EQ(second_sub, 4);

  // A sub-channel goes alone.
  EXPECT_EQ(channels_.DeleteChannel(2), 0);
  EXPECT_THAT(channels_.ChangedIds(), ElementsAre(2));
  // Room3 takes 5, not the 2 that was just freed.
  ASSERT_EQ(channels_.AddChannel(Channel("Room3", 1)), 5);

  // A top-level channel takes its sub-channels, last to first, and names itself last.
  EXPECT_EQ(channels_.DeleteChannel(1), 0);
  // Lobby's sub-channels 4 and 5 go first, last in the list first, and then Lobby itself.
  EXPECT_THAT(channels_.ChangedIds(), ElementsAre(5, 4, 1));
  EXPECT_THAT(Names(channels_.List()), ElementsAre("Default", "Closed"));
  EXPECT_EQ(channels_.FindChannel(4), nullptr);
}

// -109 is returned while a player is anywhere in the tree being deleted, whether the call names
// the parent or the occupied sub-channel itself.
TEST_F(ChannelTreeTest, DeleteChannelRefusesWhileAPlayerIsInTheTree) {
  TClientObject player = Player(7);
  ASSERT_TRUE(channels_.PlacePlayer(player, 2));
  EXPECT_EQ(channels_.DeleteChannel(1), -109);
  EXPECT_EQ(channels_.DeleteChannel(2), -109);
  EXPECT_EQ(channels_.Count(), 4u);
  channels_.RemovePlayer(player);
  EXPECT_EQ(channels_.DeleteChannel(1), 0);
}

// ClearChannels drops every channel and member list and unsets the default id, even with a player
// still placed.
TEST_F(ChannelTreeTest, ClearChannelsEmptiesEverything) {
  TClientObject player = Player(7);
  channels_.PlacePlayer(player, 1);
  channels_.ClearChannels();
  EXPECT_EQ(channels_.Count(), 0u);
  EXPECT_EQ(channels_.FindChannel(1), nullptr);
  EXPECT_EQ(channels_.GetDefaultChannelId(), kNoChannel);
  EXPECT_THAT(channels_.Members(1), IsEmpty());
}

// Placing moves a player from one member list to another. Placing a player again in the same
// channel does not duplicate the entry, and a failed placement leaves the player where it was.
TEST_F(ChannelTreeTest, PlayersMoveBetweenMemberLists) {
  TClientObject a = Player(1);
  TClientObject b = Player(2);
  ASSERT_TRUE(channels_.PlacePlayer(a, 0));
  ASSERT_TRUE(channels_.PlacePlayer(b, 0));
  ASSERT_TRUE(channels_.PlacePlayer(a, 0));  // placing again does not count twice
  EXPECT_THAT(channels_.Members(0), UnorderedElementsAre(1, 2));

  ASSERT_TRUE(channels_.PlacePlayer(a, 2));
  EXPECT_EQ(a.channel_id(), 2);
  EXPECT_THAT(channels_.Members(0), ElementsAre(2));
  EXPECT_THAT(channels_.Members(2), ElementsAre(1));
  // Lobby reports 0 here although its sub-channel Room holds player 1.
  EXPECT_EQ(channels_.GetPlayersInChannel(1), 0);  // the parent counts only its own players

  EXPECT_FALSE(channels_.PlacePlayer(a, 99));
  EXPECT_EQ(a.channel_id(), 2);
  EXPECT_THAT(channels_.Members(2), ElementsAre(1));

  channels_.RemovePlayer(a);
  EXPECT_EQ(a.channel_id(), kNoChannel);
  EXPECT_THAT(channels_.Members(2), IsEmpty());
  // An unknown channel gives an empty list instead of failing.
  EXPECT_THAT(channels_.Members(99), IsEmpty());
}

// Naming a top-level channel checks it together with its sub-channels; naming a sub-channel checks
// only that channel; an unknown id gives 0.
TEST_F(ChannelTreeTest, CheckChannelTreeForPlayersLooksBelowTopLevelOnly) {
  TClientObject player = Player(1);
  EXPECT_EQ(channels_.CheckChannelTreeForPlayers(1), 0);
  channels_.PlacePlayer(player, 2);
  EXPECT_EQ(channels_.CheckChannelTreeForPlayers(1), -109);
  EXPECT_EQ(channels_.CheckChannelTreeForPlayers(2), -109);
  channels_.PlacePlayer(player, 1);
  // The player moved up to Lobby, so Room is empty, while Lobby's tree still holds the player.
  EXPECT_EQ(channels_.CheckChannelTreeForPlayers(2), 0);
  EXPECT_EQ(channels_.CheckChannelTreeForPlayers(1), -109);
  EXPECT_EQ(channels_.CheckChannelTreeForPlayers(99), 0);
}

// A channel with no known parent is its own family; an unknown id gives kNoChannel.
TEST_F(ChannelTreeTest, FamilyIsTheTopLevelChannelAChannelIsOrLiesUnder) {
  EXPECT_EQ(channels_.FamilyOf(1), 1);
  EXPECT_EQ(channels_.FamilyOf(2), 1);  // Room under Lobby
  EXPECT_EQ(channels_.FamilyOf(3), 3);
  EXPECT_EQ(channels_.FamilyOf(99), kNoChannel);
}

// NameTakenFor applies the same name rules as adding, but with the channel itself left out of the
// comparison, so renaming a channel to its own name in another case is allowed.
TEST_F(ChannelTreeTest, NameTakenForFollowsTheAddRulesAndIgnoresTheChannelItself) {
  EXPECT_TRUE(channels_.NameTakenFor(3, "room"));  // top-level: any channel at all
  EXPECT_TRUE(channels_.NameTakenFor(3, "LOBBY"));
  EXPECT_FALSE(channels_.NameTakenFor(3, "cLOSED"));  // a change of case only
  EXPECT_FALSE(channels_.NameTakenFor(2, "Closed"));  // sub-channel: siblings only
  ASSERT_EQ(channels_.AddChannel(Channel("Hall", 1)), 4);
  EXPECT_TRUE(channels_.NameTakenFor(2, "hall"));
  // An unknown id reports no clash.
  EXPECT_FALSE(channels_.NameTakenFor(99, "Anything"));
}

// kMaxChannels includes the default channel, so the loop adds kMaxChannels - 1 more channels to
// reach the cap.
TEST(ChannelLimitTest, TheListStopsGrowingAtTheLimit) {
  TChannels channels("server_cfg Test", &FixedNow);
  channels.CreateDefaultChannel();
  for (std::size_t i = 1; i < kMaxChannels; ++i) {
    ASSERT_GE(channels.AddChannel(Channel("c" + std::to_string(i))), 0);
  }
  // Every other rule still comes first: a clash reports the clash.
  EXPECT_EQ(channels.AddChannel(Channel("c1")), kChannelNameInUse);
  // Only a name that passes every other rule gets kTooManyChannels.
  EXPECT_EQ(channels.AddChannel(Channel("one too many")), kTooManyChannels);
  EXPECT_EQ(channels.Count(), kMaxChannels);
  ASSERT_EQ(channels.DeleteChannel(1), 0);
  // Deleting one channel frees a slot at once.
  EXPECT_GE(channels.AddChannel(Channel("one too many")), 0);
}

// Each case sets the passwords and capacity, the channel to join, and the password the joiner
// gives.
struct JoinCase {
  std::string name;
  std::string lobby_password;
  std::string room_password;  // set behind AddChannel's back, as change-all can
  std::uint16_t room_max_users;
  ChannelId channel;
  std::string given;
  int expected;
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class CheckChannelJoinTest : public ChannelTreeTest,
                             public testing::WithParamInterface<JoinCase> {};

// One player is placed in Room first, so a capacity of 1 already counts as full.
TEST_P(CheckChannelJoinTest, GivesTheJoinCode) {
  const JoinCase& c = GetParam();
  channels_.FindChannel(1)->password = c.lobby_password;
  channels_.FindChannel(2)->password = c.room_password;
  channels_.FindChannel(2)->max_users = c.room_max_users;
  TClientObject inside = Player(9);
  channels_.PlacePlayer(inside, 2);
  EXPECT_EQ(channels_.CheckChannelJoin(c.channel, c.given), c.expected);
}

// Codes: -102 for an unknown channel, -110 when a password is needed but none is given, 1 for a
// wrong password (matched case-sensitively, so PW fails against pw), -113 for a full channel.
// Joining a sub-channel checks its parent's password and ignores its own. A wrong password wins
// over fullness, which gives 1 rather than -113.
INSTANTIATE_TEST_SUITE_P(
    Codes, CheckChannelJoinTest,
    testing::Values(JoinCase{"UnknownChannel", "", "", 50, 99, "", -102},
                    JoinCase{"OpenChannel", "", "", 50, 2, "", 0},
                    JoinCase{"ParentPasswordNotGiven", "pw", "", 50, 2, "", -110},
                    JoinCase{"ParentPasswordWrong", "pw", "", 50, 2, "PW", 1},
                    JoinCase{"ParentPasswordRight", "pw", "", 50, 2, "pw", 0},
                    JoinCase{"OwnPasswordOfSubChannelIgnored", "", "sub", 50, 2, "", 0},
                    JoinCase{"TopLevelOwnPassword", "pw", "", 50, 1, "", -110},
                    JoinCase{"FullAtMaximum", "", "", 1, 2, "", -113},
                    JoinCase{"MaximumZeroRefusesEverybody", "", "", 0, 2, "", -113},
                    JoinCase{"PasswordCheckedBeforeFullness", "pw", "", 1, 2, "x", 1}),
    [](const auto& p) { return p.param.name; });

// Called with kNoChannel, the sweep checks every top-level tree. It removes unregistered trees
// that hold no players, working from the end of the list, each sub-channel before its parent, and
// returns the removed ids in that order.
TEST_F(ChannelTreeTest, ClearChannelUpSweepRemovesEmptyUnregisteredTreesLastFirst) {
  const int t1 =
      channels_.AddChannel(Channel("T1", kNoChannel, kChannelUnregistered | kChannelSubChannels));
  const int t1_sub = channels_.AddChannel(Channel("T1 sub", t1, kChannelUnregistered));
  const int t2 = channels_.AddChannel(Channel("T2", kNoChannel, kChannelUnregistered));
  const int busy =
      channels_.AddChannel(Channel("Busy", kNoChannel, kChannelUnregistered | kChannelSubChannels));
  const int busy_sub = channels_.AddChannel(Channel("Busy sub", busy, kChannelUnregistered));
  // An unregistered default channel stays: new players need it.
  channels_.FindChannel(0)->flags |= kChannelUnregistered;
  TClientObject player = Player(1);
  channels_.PlacePlayer(player, busy_sub);

  // Busy stays because its sub-channel is occupied; registered channels are never taken.
  EXPECT_THAT(channels_.ClearChannelUp(kNoChannel), ElementsAre(t2, t1_sub, t1));
  EXPECT_THAT(Names(channels_.List()),
              ElementsAre("Default", "Lobby", "Room", "Closed", "Busy", "Busy sub"));
  // Nothing is left to remove, so a second sweep returns an empty list.
  EXPECT_THAT(channels_.ClearChannelUp(kNoChannel), IsEmpty());
}

// Naming a sub-channel sweeps only that sub-channel's family: the whole tree goes once nobody is
// in it.
TEST_F(ChannelTreeTest, ClearChannelUpOnASubChannelTestsItsTopLevelChannel) {
  const int temp =
      channels_.AddChannel(Channel("Temp", kNoChannel, kChannelUnregistered | kChannelSubChannels));
  const int sub = channels_.AddChannel(Channel("Sub", temp, kChannelUnregistered));
  const int other = channels_.AddChannel(Channel("Other", kNoChannel, kChannelUnregistered));
  TClientObject player = Player(1);
  channels_.PlacePlayer(player, sub);
  EXPECT_THAT(channels_.ClearChannelUp(sub), IsEmpty());  // still occupied
  channels_.PlacePlayer(player, 0);                       // the last player leaves the sub
  EXPECT_THAT(channels_.ClearChannelUp(sub), ElementsAre(sub, temp));
  EXPECT_NE(channels_.FindChannel(other), nullptr);     // only the named tree is tested
  EXPECT_THAT(channels_.ClearChannelUp(1), IsEmpty());  // registered
  EXPECT_THAT(channels_.ClearChannelUp(99), IsEmpty());
}

// Privileges are stored on the family's top-level channel as "login=value" text, with the value in
// decimal (0x8001 is 32769). Lookups ignore the case of the login and resolve a sub-channel to its
// family, so channel 2 reads what was stored on 1.
TEST_F(ChannelTreeTest, PrivilegeMemoryLivesOnTheTopLevelChannel) {
  channels_.SetUserChannelPrivileges(2, "Alice", kChannelAdmin | kRememberedRegistered);
  EXPECT_THAT(channels_.FindChannel(1)->user_attribs, ElementsAre("Alice=32769"));
  EXPECT_THAT(channels_.FindChannel(2)->user_attribs, IsEmpty());
  EXPECT_EQ(channels_.GetUserChannelPrivileges(1, "alice"), 0x8001);
  EXPECT_EQ(channels_.GetUserChannelPrivileges(2, "ALICE"), 0x8001);
  EXPECT_EQ(channels_.GetUserChannelPrivileges(0, "Alice"), 0);

  // A later store replaces the entry in place.
  channels_.SetUserChannelPrivileges(1, "Bob", kChannelOperator);
  // The existing entry keeps its place at the front but takes on the new spelling of the login and
  // the new value.
  channels_.SetUserChannelPrivileges(1, "alice", kChannelVoice);
  EXPECT_THAT(channels_.FindChannel(1)->user_attribs, ElementsAre("alice=4", "Bob=2"));

  // Unknown channels hold nothing and take nothing.
  channels_.SetUserChannelPrivileges(99, "Alice", 1);
  EXPECT_EQ(channels_.GetUserChannelPrivileges(99, "Alice"), 0);
}

// Stored texts are read back as follows. An entry without '=' is not matched. A non-numeric value
// or one above 16 bits (70000) gives 0. The split happens at the last '=', so a login may contain
// '='. Leading zeros are accepted.
TEST_F(ChannelTreeTest, PrivilegeMemoryReadsStoredTextsSafely) {
  channels_.FindChannel(1)->user_attribs = {"junk", "bad=x1", "big=70000", "a=b=5", "c=0012"};
  EXPECT_EQ(channels_.GetUserChannelPrivileges(1, "junk"), 0);
  EXPECT_EQ(channels_.GetUserChannelPrivileges(1, "bad"), 0);
  EXPECT_EQ(channels_.GetUserChannelPrivileges(1, "big"), 0);
  EXPECT_EQ(channels_.GetUserChannelPrivileges(1, "a=b"), 5);  // a login name holding '='
  EXPECT_EQ(channels_.GetUserChannelPrivileges(1, "c"), 12);
}

// Top-level channels are sorted by name, and each is followed at once by its own sub-channels,
// also sorted. By byte value "\x01" sorts before a space, and a space before '!', which puts
// A\x01, A x and A! after A's sub-channels x and z.
TEST(SortedChannelsTest, TopLevelChannelsByNameEachFollowedByItsSubChannels) {
  TChannels channels("s", &FixedNow);
  const int b = channels.AddChannel(Channel("b", kNoChannel, kChannelSubChannels));
  const int a = channels.AddChannel(Channel("A", kNoChannel, kChannelSubChannels));
  channels.AddChannel(Channel("x", b));
  channels.AddChannel(Channel("C", b));
  // Names that would collide or interleave if sub-channels were sorted by "parent name" keys:
  // the top-level "A x" beside sub-channel "x" of "A", and "A!" sorting between "A" and "A x".
  channels.AddChannel(Channel("z", a));
  channels.AddChannel(Channel("x", a));
  channels.AddChannel(Channel("A x"));
  channels.AddChannel(Channel("A!"));
  channels.AddChannel(Channel("A\x01"));
  EXPECT_THAT(Names(channels.GetSortedChannels()),
              ElementsAre("A", "x", "z", "A\x01", "A x", "A!", "b", "C", "x"));
}

// When names clash, ignoring case, GetSortedChannels keeps one record: a registered one before an
// unregistered one, and then the earlier one in the list.
TEST(SortedChannelsTest, OfTwoSameNamedChannelsTheRegisteredThenTheEarlierIsKept) {
  TChannels channels("s", &FixedNow);
  const int temp =
      channels.AddChannel(Channel("Twin", kNoChannel, kChannelUnregistered | kChannelSubChannels));
  const int first = channels.AddChannel(Channel("Other", kNoChannel, kChannelSubChannels));
  channels.AddChannel(Channel("Sub", temp));
  // Renames carry no uniqueness check, so equal names do reach the list.
  const int second = channels.AddChannel(Channel("Second"));
  channels.FindChannel(first)->name = "twin";
  channels.FindChannel(second)->name = "TWIN";
  const std::vector<const TChannelObject*> sorted = channels.GetSortedChannels();
  // Twin is dropped as unregistered, which takes its sub-channel with it, and TWIN loses to the
  // earlier twin.
  ASSERT_EQ(sorted.size(), 1u);  // the unregistered twin goes, and its sub-channel with it
  EXPECT_EQ(sorted[0]->id, first);
}

// Layout checked below, little-endian: id in bytes 0-3, flags in 4-5, codec in 6-7, parent in 8-11
// (all 0xFF for kNoChannel). The name is at 12 as a length byte plus text in a 30-byte field, the
// topic at 42 in the same form, the description at 72 in 100 bytes, order in 172-173 and max users
// in 174-175.
TEST(ChannelBlockTest, WritesTheFixedLayoutAndReadsItBack) {
  TChannelObject channel;
  channel.id = 0x01020304;
  channel.flags = 0x0A0B;
  channel.codec = 3;
  channel.parent = kNoChannel;
  channel.name = "Lobby";
  channel.topic = "Hi";
  channel.description = "Desc";
  channel.order = 0x1234;
  channel.max_users = 0xABCD;
  channel.password = "never on the wire";

  std::array<std::uint8_t, kChannelBlockSize> block;
  // Filled with 0xEE first, so the comparison proves the encoder zeroes every unused byte.
  block.fill(0xEE);
  EncodeChannelBlock(channel, block);

  std::array<std::uint8_t, kChannelBlockSize> expected{};
  const std::uint8_t head[] = {0x04, 0x03, 0x02, 0x01, 0x0B, 0x0A, 0x03, 0x00, 0xFF,
                               0xFF, 0xFF, 0xFF, 5,    'L',  'o',  'b',  'b',  'y'};
  std::copy(std::begin(head), std::end(head), expected.begin());
  expected[42] = 2;  // topic at 42
  expected[43] = 'H';
  expected[44] = 'i';
  expected[72] = 4;  // description at 72, 100 bytes
  expected[73] = 'D';
  expected[74] = 'e';
  expected[75] = 's';
  expected[76] = 'c';
  expected[172] = 0x34;  // order
  expected[173] = 0x12;
  expected[174] = 0xCD;  // max users
  expected[175] = 0xAB;
  EXPECT_EQ(block, expected);

  // The decoder restores every field the block carries; the password is not written, so it comes
  // back empty.
  const TChannelObject back = DecodeChannelBlock(block);
  EXPECT_EQ(back.id, channel.id);
  EXPECT_EQ(back.flags, channel.flags);
  EXPECT_EQ(back.codec, channel.codec);
  EXPECT_EQ(back.parent, kNoChannel);
  EXPECT_EQ(back.name, channel.name);
  EXPECT_EQ(back.topic, channel.topic);
  EXPECT_EQ(back.description, channel.description);
  EXPECT_EQ(back.order, channel.order);
  EXPECT_EQ(back.max_users, channel.max_users);
  EXPECT_TRUE(back.password.empty());
}

// --- the stored copy ---

class ChannelStoreTest : public testing::Test {
 protected:
  // Every stored channel is a numbered node under this path, which includes the server name.
  static constexpr std::string_view kChannels = "\\Servers\\server_cfg Test\\Channels\\";

  // The directory name combines gtest's random seed and the test name, so runs and tests do not
  // share files; any leftover directory is removed first.
  ChannelStoreTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("channel_store_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Open();
  }
  // The database is closed before its directory is deleted.
  ~ChannelStoreTest() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // kCreateNotExists lets the first open create the file.
  void Open() {
    db_ = std::make_unique<storage::TFreeBase>();
    db_->SetFileName((dir_ / "server.db").string());
    db_->SetOpenFlag(storage::TFBOpenFlag::kCreateNotExists);
    db_->SetActive(true);
    ASSERT_TRUE(db_->Active());
  }
  // Closes (saving) and opens the file again: what a restart sees.
  void Reopen() {
    // Deactivating the database closes and saves the file.
    db_->SetActive(false);
    Open();
  }

  std::string Read(std::string_view path) const {
    return db_->ReadString(std::string(kChannels) + std::string(path), "<none>");
  }
  std::int32_t ReadInt(std::string_view path) const {
    return db_->ReadInteger(std::string(kChannels) + std::string(path), -999);
  }
  // True when a node with this stored number exists.
  bool Stored(int number) const {
    return db_->GetEntry(std::string(kChannels) + std::to_string(number), storage::EntryType::kNode)
        .has_value();
  }

  std::filesystem::path dir_;
  std::unique_ptr<storage::TFreeBase> db_;
};

// Only registered channels whose parents are registered too are saved. They are written in sorted
// order, with names compared ignoring case (A, b, Default), and numbered from 0 with no gaps.
// Parents are written as stored numbers.
TEST_F(ChannelStoreTest, StoresRegisteredChannelsSortedAndNumberedWithoutGaps) {
  TChannels channels("server_cfg Test", &FixedNow);
  channels.CreateDefaultChannel();
  const int b = channels.AddChannel(Channel("b", kNoChannel, kChannelSubChannels));
  channels.AddChannel(Channel("Temp", kNoChannel, kChannelUnregistered));
  const int a = channels.AddChannel(Channel("A"));
  const int x = channels.AddChannel(Channel("x", b));
  const int temp2 =
      channels.AddChannel(Channel("Temp2", kNoChannel, kChannelUnregistered | kChannelSubChannels));
  channels.AddChannel(Channel("Orphan", temp2, 0));  // registered, parent unregistered
  TChannelObject* stored_b = channels.FindChannel(b);
  stored_b->password = "pw";
  stored_b->order = 7;
  stored_b->max_users = 12;
  stored_b->codec = 4;
  // x belongs to b's family, so this entry lands on b before the two stored for b directly.
  channels.SetUserChannelPrivileges(x, "alice", 1 | kRememberedRegistered);
  channels.SetUserChannelPrivileges(b, "bob", 2);
  channels.SetUserChannelPrivileges(b, "carol", 4);
  (void)a;

  ASSERT_TRUE(channels.SaveToDatabase(*db_));
  Reopen();

  EXPECT_EQ(Read("0\\Name"), "A");
  EXPECT_EQ(ReadInt("0\\Parent"), -1);
  EXPECT_EQ(Read("1\\Name"), "b");
  EXPECT_EQ(ReadInt("1\\Parent"), -1);
  EXPECT_EQ(Read("2\\Name"), "x");
  EXPECT_EQ(ReadInt("2\\Parent"), 1);
  EXPECT_EQ(Read("3\\Name"), "Default");
  EXPECT_EQ(ReadInt("3\\Flags"), kChannelDefault);
  // No node 4 exists: Temp, Temp2 and Orphan were not written.
  EXPECT_FALSE(Stored(4));  // neither the unregistered channels nor the orphan

  EXPECT_EQ(ReadInt("1\\Codec"), 4);
  EXPECT_EQ(ReadInt("1\\Order"), 7);
  EXPECT_EQ(ReadInt("1\\MaxUsers"), 12);
  EXPECT_EQ(Read("1\\Password"), "pw");
  EXPECT_EQ(Read("1\\Topic"), "topic");
  EXPECT_EQ(Read("1\\Description"), "description");
  EXPECT_EQ(Read("1\\_UserAttribs_\\0"), "alice=32769");
  EXPECT_EQ(Read("1\\_UserAttribs_\\1"), "bob=2");
  EXPECT_EQ(Read("1\\_UserAttribs_\\2"), "carol=4");
  // The created stamp is stored, but no LastChanged value is written, so the -1 default comes
  // back.
  EXPECT_NE(db_->ReadFloat(std::string(kChannels) + "1\\Created", 0), 0);
  EXPECT_EQ(db_->ReadFloat(std::string(kChannels) + "1\\LastChanged", -1), -1);

  // Loading assigns ids by stored number, recomputes the password flag, and finds the default at
  // stored number 3.
  TChannels loaded("server_cfg Test", &FixedNow);
  ASSERT_TRUE(loaded.LoadFromDatabase(*db_));
  EXPECT_THAT(Names(loaded.List()), ElementsAre("A", "b", "x", "Default"));
  const TChannelObject* loaded_b = loaded.FindChannel(1);
  ASSERT_NE(loaded_b, nullptr);
  EXPECT_EQ(loaded_b->password.view(), "pw");
  EXPECT_EQ(loaded_b->flags & kChannelHasPassword, kChannelHasPassword);
  EXPECT_EQ(loaded_b->codec, 4);
  EXPECT_EQ(loaded_b->order, 7);
  EXPECT_EQ(loaded_b->max_users, 12);
  EXPECT_EQ(loaded.FindChannel(2)->parent, 1);
  EXPECT_EQ(loaded.GetDefaultChannelId(), 3);
  // The privileges stored on b are found from x through its family, whatever the case of the
  // login.
  EXPECT_EQ(loaded.GetUserChannelPrivileges(2, "Alice"), 0x8001);
  EXPECT_EQ(loaded.GetUserChannelPrivileges(1, "carol"), 4);
}

// The second save clears the earlier nodes, so the deleted channel's node 1 disappears.
TEST_F(ChannelStoreTest, ASecondStoreReplacesTheFirstWhole) {
  TChannels channels("server_cfg Test", &FixedNow);
  channels.CreateDefaultChannel();
  channels.AddChannel(Channel("Gone"));
  ASSERT_TRUE(channels.SaveToDatabase(*db_));
  ASSERT_EQ(channels.DeleteChannel(1), 0);
  ASSERT_TRUE(channels.SaveToDatabase(*db_));
  EXPECT_EQ(Read("0\\Name"), "Default");
  EXPECT_FALSE(Stored(1));
}

// Saving an empty list fails and leaves the previous store in place.
TEST_F(ChannelStoreTest, AnEmptyListLeavesTheStoreUntouched) {
  TChannels channels("server_cfg Test", &FixedNow);
  channels.CreateDefaultChannel();
  ASSERT_TRUE(channels.SaveToDatabase(*db_));
  channels.ClearChannels();
  EXPECT_FALSE(channels.SaveToDatabase(*db_));
  EXPECT_EQ(Read("0\\Name"), "Default");
}

// With the database closed, saving fails but loading still succeeds with just the default channel.
TEST_F(ChannelStoreTest, AClosedDatabaseIsReportedAndGivesTheDefaultChannel) {
  db_->SetActive(false);
  TChannels channels("server_cfg Test", &FixedNow);
  channels.CreateDefaultChannel();
  EXPECT_FALSE(channels.SaveToDatabase(*db_));
  TChannels loaded("server_cfg Test", &FixedNow);
  EXPECT_TRUE(loaded.LoadFromDatabase(*db_));
  EXPECT_THAT(Names(loaded.List()), ElementsAre("Default"));
}

// An empty store produces a default channel that takes the configured codec.
TEST_F(ChannelStoreTest, EmptyStoreGivesTheDefaultChannelWithTheDefaultCodec) {
  TChannels channels("server_cfg Test", &FixedNow);
  channels.set_default_codec(3);
  ASSERT_TRUE(channels.LoadFromDatabase(*db_));
  ASSERT_EQ(channels.Count(), 1u);
  EXPECT_EQ(channels.FindChannel(0)->name.view(), "Default");
  EXPECT_EQ(channels.FindChannel(0)->codec, 3);
  EXPECT_EQ(channels.GetDefaultChannelId(), 0);
}

// Node 0 holds only a parent, so every other field falls back to its load default.
TEST_F(ChannelStoreTest, LoadFillsMissingValuesWithTheirDefaults) {
  ASSERT_TRUE(db_->CreateNode(std::string(kChannels) + "0"));
  db_->WriteInteger(std::string(kChannels) + "0\\Parent", -1);
  TChannels channels("server_cfg Test", &FixedNow);
  ASSERT_TRUE(channels.LoadFromDatabase(*db_));
  const TChannelObject* c = channels.FindChannel(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name.view(), "***ERROR***");
  EXPECT_EQ(c->topic.view(), "***ERROR***");
  EXPECT_EQ(c->description.view(), "***ERROR***");
  EXPECT_EQ(c->max_users, 2500);
  EXPECT_TRUE(c->password.empty());
  EXPECT_EQ(c->created, FixedNow());  // the time of adding, not the stored one
  // It was the only channel: with no default stored, it becomes the default.
  EXPECT_EQ(channels.GetDefaultChannelId(), 0);
}

// Records whose codec, order or max users fall outside their ranges are skipped, and so are
// records the add rules refuse, along with any child of a skipped parent. Stored parent numbers
// are mapped to the new in-memory ids.
TEST_F(ChannelStoreTest, LoadSkipsOutOfRangeAndRefusedRecordsAndKeepsParentsRight) {
  auto write = [&](int n, std::string_view name, int parent, int flags = kChannelSubChannels) {
    const std::string p = std::string(kChannels) + std::to_string(n) + "\\";
    db_->WriteInteger(p + "Flags", flags);
    db_->WriteInteger(p + "Parent", parent);
    db_->WriteString(p + "Name", name);
  };
  write(0, "Keep", -1, kChannelDefault | kChannelSubChannels);
  write(1, "Keep", -1);  // refused: name in use
  write(2, "BadCodec", -1);
  db_->WriteInteger(std::string(kChannels) + "2\\Codec", 70000);
  write(3, "ChildOfBad", 2, 0);  // its parent was skipped
  write(4, "BadOrder", -1);
  db_->WriteInteger(std::string(kChannels) + "4\\Order", -1);
  write(5, "BadMax", -1);
  db_->WriteInteger(std::string(kChannels) + "5\\MaxUsers", 65536);
  write(6, "Second", -1);
  write(7, "Child", 6, 0);   // stored number 6 becomes id 1 in memory
  // Loading stops at the first missing number, so record 9 is never read.
  write(9, "AfterGap", -1);  // never read: 8 is missing

  TChannels channels("server_cfg Test", &FixedNow);
  ASSERT_TRUE(channels.LoadFromDatabase(*db_));
  ASSERT_THAT(Names(channels.List()), ElementsAre("Keep", "Second", "Child"));
  EXPECT_EQ(channels.FindChannel(2)->parent, 1);
  EXPECT_EQ(channels.GetDefaultChannelId(), 0);
  // A load leaves ChangedIds empty.
  EXPECT_THAT(channels.ChangedIds(), IsEmpty());
}

// A sub-channel may carry the name of a top-level channel (created before it); the sorted store
// puts the sub-channel first, and a load by the creation rules lost the top-level channel.
TEST_F(ChannelStoreTest, ATopLevelChannelNamedLikeAnEarlierSubChannelSurvivesARestart) {
  // Stored order is b(0), zoo(1), Default(2), Zoo(3). Loading must accept the top-level Zoo even
  // though the sub-channel zoo, its name aside from case, is already present.
  TChannels channels("server_cfg Test", &FixedNow);
  channels.CreateDefaultChannel();
  const int lobby = channels.AddChannel(Channel("Zoo"));
  const int b = channels.AddChannel(Channel("b", kNoChannel, kChannelSubChannels));
  ASSERT_GE(channels.AddChannel(Channel("zoo", b)), 0);
  (void)lobby;
  ASSERT_TRUE(channels.SaveToDatabase(*db_));
  Reopen();
  TChannels loaded("server_cfg Test", &FixedNow);
  ASSERT_TRUE(loaded.LoadFromDatabase(*db_));
  EXPECT_THAT(Names(loaded.List()), ElementsAre("b", "zoo", "Default", "Zoo"));
  EXPECT_EQ(loaded.FindChannel(1)->parent, 0);
  EXPECT_EQ(loaded.FindChannel(3)->parent, kNoChannel);
}

// Over-long stored texts are cut to fixed lengths: 29 characters for the name and password, 99 for
// the description.
TEST_F(ChannelStoreTest, LongStoredTextsAreCutToTheirFields) {
  const std::string p = std::string(kChannels) + "0\\";
  db_->WriteInteger(p + "Parent", -1);
  db_->WriteString(p + "Name", std::string(40, 'n'));
  db_->WriteString(p + "Description", std::string(150, 'd'));
  db_->WriteString(p + "Password", std::string(31, 'p'));
  TChannels channels("server_cfg Test", &FixedNow);
  ASSERT_TRUE(channels.LoadFromDatabase(*db_));
  EXPECT_EQ(channels.FindChannel(0)->name.size(), 29u);
  EXPECT_EQ(channels.FindChannel(0)->description.size(), 99u);
  EXPECT_EQ(channels.FindChannel(0)->password.size(), 29u);
}

}  // namespace
}  // namespace voice
