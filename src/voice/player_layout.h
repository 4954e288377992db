// Payload layouts of the player commands, text messages and the player notices. Offsets from
// the start of the packet; texts are 30-byte fields except the 256-byte message.
#pragma once

#include <cstddef>

namespace voice::layout {

// CMD_cs_PlayerKick, CMD_cs_PlayerKickFromChannel.
namespace player_kick {
inline constexpr std::size_t kPlayer = 24;  // u32
inline constexpr std::size_t kReason = 28;  // String[29]
inline constexpr std::size_t kSize = 58;
}  // namespace player_kick

// CMD_cs_PlayerChannelSwitch.
namespace channel_switch {
inline constexpr std::size_t kChannel = 24;   // i32
inline constexpr std::size_t kPassword = 28;  // String[29]
inline constexpr std::size_t kSize = 58;
}  // namespace channel_switch

// CMD_cs_PlayerFlagsChanged.
namespace player_flags {
inline constexpr std::size_t kFlags = 24;  // u32
inline constexpr std::size_t kSize = 28;
}  // namespace player_flags

// CMD_cs_PlayerRequestVoice.
namespace request_voice {
inline constexpr std::size_t kMessage = 24;  // String[29]
inline constexpr std::size_t kSize = 54;
}  // namespace request_voice

// CMD_cs_PlayerChangeChannelPrivilege, CMD_cs_PlayerChangePrivilege.
namespace privilege_change {
inline constexpr std::size_t kPlayer = 24;  // u32
inline constexpr std::size_t kAction = 28;  // u8
inline constexpr std::size_t kNumber = 29;  // u8: the privilege's bit position
inline constexpr std::size_t kSize = 30;
}  // namespace privilege_change

// CMD_cs_PlayerRegister; CMD_cs_PlayerAdminRegister adds the administrator byte.
namespace player_register {
inline constexpr std::size_t kLoginName = 24;  // String[29]
inline constexpr std::size_t kPassword = 54;   // String[29]
inline constexpr std::size_t kSize = 84;
inline constexpr std::size_t kServerAdmin = 84;  // u8, admin register only
inline constexpr std::size_t kAdminSize = 85;
}  // namespace player_register

// CMD_cs_InfoSendText.
namespace send_text {
inline constexpr std::size_t kMessage = 24;   // String[255]
inline constexpr std::size_t kTag = 280;      // u32, passed on unchanged
inline constexpr std::size_t kChannel = 284;  // i32, negative for every player
inline constexpr std::size_t kSize = 288;
}  // namespace send_text

// CMD_sc_NotifyPlayerKickedFromChannel.
namespace kicked_from_channel {
inline constexpr std::size_t kPlayer = 24;             // u32
inline constexpr std::size_t kOldChannel = 28;         // u32
inline constexpr std::size_t kNewChannel = 32;         // u32
inline constexpr std::size_t kChannelPrivileges = 36;  // u16
inline constexpr std::size_t kReason = 38;             // String[29]
inline constexpr std::size_t kSize = 68;
}  // namespace kicked_from_channel

// CMD_sc_NotifyPlayerFlagsChanged.
namespace flags_changed {
inline constexpr std::size_t kPlayer = 24;  // u32
inline constexpr std::size_t kFlags = 28;   // u32
inline constexpr std::size_t kSize = 32;
}  // namespace flags_changed

// CMD_sc_NotifyPlayerRequestedVoice.
namespace requested_voice {
inline constexpr std::size_t kPlayer = 24;   // u32
inline constexpr std::size_t kMessage = 28;  // String[29]
inline constexpr std::size_t kSize = 58;
}  // namespace requested_voice

// CMD_sc_NotifyPlayerChannelPrivilegeChanged, CMD_sc_NotifyPlayerPrivilegesChanged.
namespace privilege_changed {
inline constexpr std::size_t kPlayer = 24;        // u32
inline constexpr std::size_t kAction = 28;        // u8
inline constexpr std::size_t kNumber = 29;        // u8
inline constexpr std::size_t kActingPlayer = 30;  // u32, 0 for the server
inline constexpr std::size_t kSize = 34;
}  // namespace privilege_changed

// CMD_sc_NotifyPlayersInSwitchedChannel: a count, then player blocks.
namespace players_in_channel {
inline constexpr std::size_t kCount = 24;   // u32
inline constexpr std::size_t kBlocks = 28;  // 46-byte player blocks
inline constexpr std::size_t kPerPacket = 10;
inline constexpr std::size_t kSize = 488;
}  // namespace players_in_channel

// CMD_sc_NotifyTextMessage.
namespace text_message {
inline constexpr std::size_t kMessage = 24;  // String[255]
inline constexpr std::size_t kTag = 280;     // u32, from the request
inline constexpr std::size_t kSender = 284;  // String[29]: the sender's nickname
inline constexpr std::size_t kSize = 314;
}  // namespace text_message

}  // namespace voice::layout
