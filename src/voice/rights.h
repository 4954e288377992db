// Who may do what in the channel and player commands, and the privilege arithmetic they share:
// channel rights scoped to the requester's channel family, the extra rules for creating,
// destroying and re-flagging channels, the privilege changes, and what a player keeps or gains
// when it enters a channel. Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>

#include "voice/channel_object.h"
#include "voice/client_object.h"
#include "voice/server_info.h"

namespace voice {

// Error codes of missing rights.
inline constexpr int kAdminRequired = -1000;         // server administrator
inline constexpr int kOperatorRequired = -1007;      // operator, channel admin or administrator
inline constexpr int kChannelAdminRequired = -1008;  // channel admin or administrator
inline constexpr int kCodecNotAllowed = -108;
inline constexpr int kSubChannelProperties = -123;
// Privilege grants refused.
inline constexpr int kAlreadyChannelAdmin = -1021;
inline constexpr int kAlreadyOperator = -1022;
inline constexpr int kAlreadyVoice = -1023;
inline constexpr int kAutoNeedsRegistered = -1035;

// The channel-privilege bits that make up "operator rights" and "channel admin rights".
inline constexpr std::uint16_t kOperatorBits = kChannelAdmin | kChannelOperator;
inline constexpr std::uint16_t kChannelAdminBits = kChannelAdmin;

// Privilege change actions (commands and notices).
inline constexpr std::uint8_t kActionGranted = 0;        // on request
inline constexpr std::uint8_t kActionServerGranted = 1;  // by the server itself
inline constexpr std::uint8_t kActionRevoked = 2;        // on request
inline constexpr std::uint8_t kActionServerRevoked = 3;  // by the server itself
// Privilege numbers are bit positions of a 16-bit word.
inline constexpr std::uint8_t kMaxPrivilegeNumber = 15;
// Channel privilege numbers.
inline constexpr std::uint8_t kNumberChannelAdmin = 0;
inline constexpr std::uint8_t kNumberOperator = 1;
inline constexpr std::uint8_t kNumberVoice = 2;
inline constexpr std::uint8_t kNumberAutoOperator = 3;
inline constexpr std::uint8_t kNumberAutoVoice = 4;
// Server privilege numbers.
inline constexpr std::uint8_t kNumberServerAdmin = 0;
inline constexpr std::uint8_t kNumberRegistered = 2;

// What the rights rules need to know of the player whose command is handled.
struct Requester {
  bool admin = false;                    // server privilege 1: acts everywhere
  std::uint16_t channel_privileges = 0;  // in its current channel
  ChannelId family = kNoChannel;         // the family of its current channel
};

Requester RequesterOf(const TClientObject& client, const TChannels& channels);

// A server administrator has every channel right everywhere. Otherwise the requester needs one of
// `bits` in its own channel, and those rights count only within its own channel family: a
// channel admin of one temporary channel has no say over any other family. An unknown target
// family (-1) is outside every family.
bool HasChannelRights(const Requester& requester, ChannelId target_family, std::uint16_t bits);

// Rights to create a channel with `flags` under `parent` (-1: top-level), given the server's
// flags and the family of the parent. 0, -1000 or -1008: a registered or default channel needs an
// administrator; where anyone may register channels, a sub-channel needs channel admin rights
// in the parent's family; elsewhere a top-level channel needs an administrator and a sub-channel
// channel admin rights in the parent's family. A parent that does not exist (`parent_family` -1)
// needs only channel admin rights somewhere, so that the creation goes on to refuse it with -103.
int CheckCreateRights(const Requester& requester, std::uint16_t flags, ChannelId parent,
                      ChannelId parent_family, std::uint16_t server_flags);

// Rights to destroy `channel`: 0, -1000 (a top-level channel needs an administrator) or -1008
// (channel admin rights in the channel's family).
int CheckDestroyRights(const Requester& requester, const TChannelObject& channel, ChannelId family);

// The rules on flags that change the server beyond the channel's family, shared by the
// properties change (`change_all` false) and the change-all command. 0 or a code:
// - -117: the default channel would lose its default flag;
// - -1000: without administrator rights, the change-all command sets the default flag at all,
//   the properties change makes another channel the default, or either registers or
//   unregisters the channel (flag 1): creating a registered channel needs an administrator,
//   and unregistering one would let it vanish from the store when it empties.
int CheckFlagChange(bool admin, const TChannelObject& channel, std::uint16_t new_flags,
                    bool change_all);

// Flags as stored: `sent` with the password flag (4) made to follow `password`, which the server
// alone maintains.
std::uint16_t FlagsWithPasswordBit(std::uint16_t sent, bool has_password);

// True when a channel creation must be refused for its codec: one of the five known codecs that
// the server does not allow. Codec values above 4 pass.
bool CodecRefused(const ServerSettings& settings, std::uint16_t codec);

// `word` after action 0 (set bit `number`) or action 2 (clear it); any other action leaves it.
// Requires number <= 15.
std::uint16_t ApplyPrivilegeAction(std::uint16_t word, std::uint8_t action, std::uint8_t number);

// Refusal of a channel privilege change of `target` before anything changes: granting channel
// admin, operator or voice that the target already has (-1021, -1022, -1023); auto operator or
// auto voice for an unregistered target (-1035). 0 when it may go ahead.
int CheckChannelPrivilegeChange(const TClientObject& target, std::uint8_t action,
                                std::uint8_t number);

// The channel privileges a player gets on entering a channel where `remembered` is remembered
// for it: the value itself, with auto operator granting operator and auto voice granting voice.
std::uint16_t EnteringPrivileges(std::uint16_t remembered);

// Player flag 1 survives a move from `from` to `to` only between related channels: from a
// sub-channel to its parent, between two top-level channels, between two sub-channels of one
// parent, or from a parent into one of its sub-channels.
bool KeepsFamilyFlag(const TChannelObject& from, const TChannelObject& to);

}  // namespace voice
