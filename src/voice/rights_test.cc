#include "voice/rights.h"

#include <gtest/gtest.h>

#include <string>

namespace voice {
namespace {

// Families 10 and 20 stand for two top-level channels and everything below them.
constexpr ChannelId kMine = 10;
constexpr ChannelId kOther = 20;
constexpr ChannelId kMissing = 999;  // a parent that does not exist: it has no family

Requester Admin() { return Requester{true, 0, kMine}; }
Requester Guest() { return Requester{false, 0, kMine}; }
Requester ChannelAdminHere() { return Requester{false, kChannelAdmin, kMine}; }
Requester OperatorHere() { return Requester{false, kChannelOperator, kMine}; }

// The scoping rule: a channel admin of its own temporary channel must not reach any other
// family, which is how a guest could otherwise take over the default channel.
struct ScopeCase {
  std::string name;
  Requester requester;
  ChannelId target_family;
  std::uint16_t bits;
  bool expected;
};
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

class ChannelRightsScopeTest : public testing::TestWithParam<ScopeCase> {};

TEST_P(ChannelRightsScopeTest, CountsOnlyWithinTheRequestersFamily) {
  const ScopeCase& c = GetParam();
  EXPECT_EQ(HasChannelRights(c.requester, c.target_family, c.bits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelRightsScopeTest,
    testing::Values(
        ScopeCase{"ChannelAdminInOwnFamily", ChannelAdminHere(), kMine, kOperatorBits, true},
        ScopeCase{"ChannelAdminInAnotherFamily", ChannelAdminHere(), kOther, kOperatorBits, false},
        ScopeCase{"OperatorInOwnFamily", OperatorHere(), kMine, kOperatorBits, true},
        ScopeCase{"OperatorIsNoChannelAdmin", OperatorHere(), kMine, kChannelAdminBits, false},
        ScopeCase{"GuestWithoutBits", Guest(), kMine, kOperatorBits, false},
        ScopeCase{"VoiceIsNoRight", Requester{false, kChannelVoice, kMine}, kMine, kOperatorBits,
                  false},
        ScopeCase{"UnknownTargetFamily", ChannelAdminHere(), kNoChannel, kOperatorBits, false},
        ScopeCase{"RequesterWithoutChannel", Requester{false, kChannelAdmin, kNoChannel},
                  kNoChannel, kOperatorBits, false},
        ScopeCase{"AdminEverywhere", Admin(), kOther, kChannelAdminBits, true},
        ScopeCase{"AdminEvenForUnknown", Admin(), kNoChannel, kOperatorBits, true}),
    [](const auto& p) { return p.param.name; });

struct CreateCase {
  std::string name;
  Requester requester;
  std::uint16_t flags;
  ChannelId parent;  // its family is the parent itself: parents are top-level
  std::uint16_t server_flags;
  int expected;
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class CreateRightsTest : public testing::TestWithParam<CreateCase> {};

TEST_P(CreateRightsTest, GivesTheCode) {
  const CreateCase& c = GetParam();
  const ChannelId family = c.parent == kMissing ? kNoChannel : c.parent;
  EXPECT_EQ(CheckCreateRights(c.requester, c.flags, c.parent, family, c.server_flags), c.expected);
}

constexpr std::uint16_t kTemp = kChannelUnregistered;
constexpr std::uint16_t kAnyone = kServerFlagAnyoneRegistersChannels;

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateRightsTest,
    testing::Values(
        CreateCase{"GuestTemporaryTopLevel", Guest(), kTemp, kNoChannel, kAnyone, 0},
        CreateCase{"GuestRegistered", Guest(), 0, kNoChannel, kAnyone, -1000},
        CreateCase{"GuestDefault", Guest(), kTemp | kChannelDefault, kNoChannel, kAnyone, -1000},
        CreateCase{"TopLevelWhereOnlyAdminsCreate", ChannelAdminHere(), kTemp, kNoChannel, 0,
                   -1000},
        CreateCase{"GuestSubChannel", Guest(), kTemp, kMine, kAnyone, -1008},
        CreateCase{"OperatorSubChannel", OperatorHere(), kTemp, kMine, kAnyone, -1008},
        CreateCase{"ChannelAdminSubChannelOwnFamily", ChannelAdminHere(), kTemp, kMine, kAnyone, 0},
        CreateCase{"ChannelAdminSubChannelElsewhere", ChannelAdminHere(), kTemp, kOther, kAnyone,
                   -1008},
        CreateCase{"ChannelAdminSubChannelNoFlag", ChannelAdminHere(), kTemp, kMine, 0, 0},
        CreateCase{"ChannelAdminSubChannelElsewhereNoFlag", ChannelAdminHere(), kTemp, kOther, 0,
                   -1008},
        CreateCase{"AdminRegisteredDefault", Admin(), kChannelDefault, kNoChannel, 0, 0},
        // A missing parent is refused by the channel tree (-103) once the rights pass.
        CreateCase{"ChannelAdminUnderMissingParent", ChannelAdminHere(), kTemp, kMissing, kAnyone,
                   0},
        CreateCase{"ChannelAdminUnderMissingParentNoFlag", ChannelAdminHere(), kTemp, kMissing, 0,
                   0},
        CreateCase{"GuestUnderMissingParent", Guest(), kTemp, kMissing, kAnyone, -1008}),
    [](const auto& p) { return p.param.name; });

TEST(DestroyRightsTest, TopLevelNeedsAdminSubChannelNeedsChannelAdminOfItsFamily) {
  TChannelObject top;
  TChannelObject sub;
  sub.parent = kMine;
  EXPECT_EQ(CheckDestroyRights(ChannelAdminHere(), top, kMine), -1000);
  EXPECT_EQ(CheckDestroyRights(Admin(), top, kOther), 0);
  EXPECT_EQ(CheckDestroyRights(ChannelAdminHere(), sub, kMine), 0);
  EXPECT_EQ(CheckDestroyRights(ChannelAdminHere(), sub, kOther), -1008);
  EXPECT_EQ(CheckDestroyRights(OperatorHere(), sub, kMine), -1008);
}

struct FlagCase {
  std::string name;
  bool admin;
  std::uint16_t current;
  std::uint16_t sent;
  bool change_all;
  int expected;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagChangeTest : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagChangeTest, GivesTheCode) {
  const FlagCase& c = GetParam();
  TChannelObject channel;
  channel.flags = c.current;
  EXPECT_EQ(CheckFlagChange(c.admin, channel, c.sent, c.change_all), c.expected);
}

constexpr std::uint16_t kDef = kChannelDefault;
constexpr std::uint16_t kMod = kChannelModerated;

INSTANTIATE_TEST_SUITE_P(
    Cases, FlagChangeTest,
    testing::Values(FlagCase{"PropertiesKeepDefault", false, kDef, kDef | kMod, false, 0},
                    FlagCase{"PropertiesStripDefault", false, kDef, kMod, false, -117},
                    FlagCase{"PropertiesStripDefaultEvenAdmin", true, kDef, 0, false, -117},
                    FlagCase{"PropertiesMakeDefault", false, 0, kDef, false, -1000},
                    FlagCase{"PropertiesMakeDefaultAdmin", true, 0, kDef, false, 0},
                    FlagCase{"PropertiesRegisterTemporary", false, kTemp, 0, false, -1000},
                    FlagCase{"PropertiesUnregister", false, 0, kTemp, false, -1000},
                    FlagCase{"PropertiesModerateTemporary", false, kTemp, kTemp | kMod, false, 0},
                    FlagCase{"ChangeAllStripDefault", true, kDef, 0, true, -117},
                    FlagCase{"ChangeAllKeepDefaultNeedsAdmin", false, kDef, kDef, true, -1000},
                    FlagCase{"ChangeAllKeepDefaultAdmin", true, kDef, kDef, true, 0},
                    FlagCase{"ChangeAllRegisterNeedsAdmin", false, kTemp, 0, true, -1000},
                    FlagCase{"ChangeAllRegisterAdmin", true, kTemp, 0, true, 0}),
    [](const auto& p) { return p.param.name; });

TEST(FlagsWithPasswordBitTest, FollowsThePasswordWhateverWasSent) {
  EXPECT_EQ(FlagsWithPasswordBit(kMod | kChannelHasPassword, false), kMod);
  EXPECT_EQ(FlagsWithPasswordBit(kMod, true), kMod | kChannelHasPassword);
}

TEST(CodecRefusedTest, OnlyKnownCodecsThatAreSwitchedOff) {
  ServerSettings settings;
  settings.allow_codec_gsm148 = false;
  EXPECT_TRUE(CodecRefused(settings, kCodecGsm148));
  EXPECT_FALSE(CodecRefused(settings, kCodecGsm164));
  EXPECT_FALSE(CodecRefused(settings, 5));  // unknown codecs are not checked
  settings.allow_codec_windows_celp52 = false;
  EXPECT_TRUE(CodecRefused(settings, kCodecWindowsCelp52));
}

TEST(ApplyPrivilegeActionTest, GrantSetsRevokeClearsOthersKeep) {
  EXPECT_EQ(ApplyPrivilegeAction(0x0001, kActionGranted, 15), 0x8001);
  EXPECT_EQ(ApplyPrivilegeAction(0x8001, kActionRevoked, 0), 0x8000);
  EXPECT_EQ(ApplyPrivilegeAction(0x0005, kActionServerGranted, 1), 0x0005);
  EXPECT_EQ(ApplyPrivilegeAction(0x0005, kActionServerRevoked, 0), 0x0005);
  EXPECT_EQ(ApplyPrivilegeAction(0x0005, 9, 2), 0x0005);
}

struct GrantCase {
  std::string name;
  std::uint16_t have;
  bool registered;
  std::uint8_t action;
  std::uint8_t number;
  int expected;
};
void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class ChannelPrivilegeChangeTest : public testing::TestWithParam<GrantCase> {};

TEST_P(ChannelPrivilegeChangeTest, GivesTheCode) {
  const GrantCase& c = GetParam();
  TClientObject target;
  target.channel_privileges = c.have;
  target.server_privileges = c.registered ? kServerRegistered : 0;
  EXPECT_EQ(CheckChannelPrivilegeChange(target, c.action, c.number), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelPrivilegeChangeTest,
    testing::Values(GrantCase{"GrantAdminTwice", kChannelAdmin, false, 0, 0, -1021},
                    GrantCase{"GrantOperatorTwice", kChannelOperator, false, 0, 1, -1022},
                    GrantCase{"GrantVoiceTwice", kChannelVoice, false, 0, 2, -1023},
                    GrantCase{"RevokeWhatIsHeld", kChannelVoice, false, 2, 2, 0},
                    GrantCase{"GrantVoiceToOperator", kChannelOperator, false, 0, 2, 0},
                    GrantCase{"AutoOperatorForGuest", 0, false, 0, 3, -1035},
                    GrantCase{"RevokeAutoVoiceOfGuest", 0, false, 2, 4, -1035},
                    GrantCase{"AutoVoiceForRegistered", 0, true, 0, 4, 0},
                    GrantCase{"HighNumberPasses", 0, false, 0, 15, 0}),
    [](const auto& p) { return p.param.name; });

TEST(EnteringPrivilegesTest, AutoBitsGrantTheirPrivilegeAndTheMarkStays) {
  EXPECT_EQ(EnteringPrivileges(0), 0);
  EXPECT_EQ(EnteringPrivileges(kChannelAutoOperator), kChannelAutoOperator | kChannelOperator);
  EXPECT_EQ(EnteringPrivileges(kChannelAutoVoice | kRememberedRegistered),
            kChannelAutoVoice | kChannelVoice | kRememberedRegistered);
  EXPECT_EQ(EnteringPrivileges(kChannelAdmin), kChannelAdmin);
}

TEST(KeepsFamilyFlagTest, OnlyBetweenRelatedChannels) {
  auto channel = [](ChannelId id, ChannelId parent) {
    TChannelObject c;
    c.id = id;
    c.parent = parent;
    return c;
  };
  const TChannelObject a = channel(1, kNoChannel), b = channel(2, kNoChannel);
  const TChannelObject a1 = channel(3, 1), a2 = channel(4, 1), b1 = channel(5, 2);
  EXPECT_TRUE(KeepsFamilyFlag(a1, a));   // sub-channel to its parent
  EXPECT_TRUE(KeepsFamilyFlag(a, b));    // two top-level channels
  EXPECT_TRUE(KeepsFamilyFlag(a1, a2));  // siblings
  EXPECT_TRUE(KeepsFamilyFlag(a, a1));   // parent into its sub-channel
  EXPECT_FALSE(KeepsFamilyFlag(a1, b));  // sub-channel to another top-level channel
  EXPECT_FALSE(KeepsFamilyFlag(a1, b1));
  EXPECT_FALSE(KeepsFamilyFlag(b, a1));
}

}  // namespace
}  // namespace voice
