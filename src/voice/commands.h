// The command codes of the voice protocol (the u16 at offset 2 of a command packet) and the
// error reply every refused command gets. Payload layouts live in one header per family:
// login_layout.h, info_layout.h, channel_layout.h, player_layout.h, voice_layout.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voice {

// In their own namespace so that the handlers can carry the same names.
namespace code {
enum : std::int32_t {
  CMD_cs_LoginStep3 = 5,
  CMD_sc_LoginStep4 = 6,
  CMD_sc_LoginStep5 = 7,
  CMD_sc_LoginStep6 = 8,
  CMD_sc_NotifyPlayerEnteredScope = 100,
  CMD_sc_NotifyPlayerLeftScope = 101,
  CMD_sc_NotifyPlayerKickedFromChannel = 102,
  CMD_sc_NotifyPlayerSwitchedChannel = 103,
  CMD_sc_NotifyPlayerFlagsChanged = 104,
  CMD_sc_NotifyPlayerRequestedVoice = 105,
  CMD_sc_NotifyPlayerChannelPrivilegeChanged = 106,
  CMD_sc_NotifyPlayerPrivilegesChanged = 107,
  CMD_sc_NotifyPlayersInSwitchedChannel = 108,
  CMD_sc_NotifyChannelCreated = 110,
  CMD_sc_NotifyChannelNameChanged = 111,
  CMD_sc_NotifyChannelTopicChanged = 112,
  CMD_sc_NotifyChannelPropertiesChanged = 113,
  CMD_sc_NotifyChannelDescriptionChanged = 114,
  CMD_sc_NotifyChannelDestroyed = 115,
  CMD_sc_NotifyChannelMaxUsersChanged = 116,
  CMD_sc_NotifyChannelOrderChanged = 117,
  CMD_sc_NotifyTextMessage = 130,
  CMD_cs_ChannelCreate = 201,
  CMD_cs_ChannelChangePassword = 203,
  CMD_sc_ChannelChangePasswordAnswer = 204,
  CMD_cs_ChannelChangeProperties = 205,
  CMD_cs_ChannelChangeName = 206,
  CMD_cs_ChannelChangeTopic = 207,
  CMD_cs_ChannelChangeDescription = 208,
  CMD_cs_ChannelDestroy = 209,
  CMD_cs_ChannelChangeMaxUsers = 210,
  CMD_cs_ChannelChangeAll = 211,
  CMD_cs_ChannelChangeOrder = 212,
  CMD_cs_PlayerQuit = 300,
  CMD_cs_PlayerKick = 301,
  CMD_cs_PlayerKickFromChannel = 302,
  CMD_cs_PlayerChannelSwitch = 303,
  CMD_cs_PlayerFlagsChanged = 304,
  CMD_cs_PlayerRequestVoice = 305,
  CMD_cs_PlayerChangeChannelPrivilege = 306,
  CMD_cs_PlayerChangePrivilege = 307,
  CMD_cs_PlayerRegister = 308,
  CMD_cs_PlayerAdminRegister = 310,
  CMD_sc_PlayerAdminRegisteredOK = 311,
  CMD_cs_InfoRequestPlayerConnectionInfoOnId = 400,
  CMD_sc_InfoPlayerConnectionInfoAnswer = 404,
  CMD_cs_InfoRequestServerInfo = 405,
  CMD_sc_InfoServerInfoAnswer = 406,
  CMD_cs_InfoSendText = 430,
};
}  // namespace code

// Error codes of the player commands and of the information requests; the channel tree's and the
// rights' own codes stand with them (channel_object.h, rights.h).
inline constexpr std::int32_t kNoSuchPlayer = -100;
inline constexpr std::int32_t kWrongChannelPassword = -111;  // the answer carries the channel
inline constexpr std::int32_t kVoiceNotModerated = -130;
inline constexpr std::int32_t kVoiceAlreadyRequested = -131;
inline constexpr std::int32_t kRegistrationNotAllowed = -140;
inline constexpr std::int32_t kAccountExists = -141;
inline constexpr std::int32_t kAlreadyRegistered = -143;
// A registration, privilege change or channel registration whose record the database could not
// write (a full disk): nothing changed. Clients know no code of their own for it; they show this
// one as a registration that could not be made, which is what it is.
inline constexpr std::int32_t kNotStored = kAccountExists;

namespace layout {

// CMD_sc_ErrorPacket: a command packet whose code is the negative error code, naming the refused
// command. The answer -111 to a channel switch with a wrong password appends the channel.
namespace error_packet {
inline constexpr std::size_t kFailedCode = 24;      // u16
inline constexpr std::size_t kFailedSequence = 26;  // u32
inline constexpr std::size_t kSize = 30;
inline constexpr std::size_t kChannel = 30;  // i32, -111 only
inline constexpr std::size_t kWithChannelSize = 34;
}  // namespace error_packet

}  // namespace layout
}  // namespace voice
