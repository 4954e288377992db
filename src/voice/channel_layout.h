// Payload layouts of the channel commands and the channel notices. Offsets from the start of the
// packet; names and topics are 30-byte text fields, descriptions 100-byte ones.
#pragma once

#include <cstddef>

namespace voice::layout {

// CMD_cs_ChannelCreate.
namespace channel_create {
inline constexpr std::size_t kFlags = 24;        // u16
inline constexpr std::size_t kCodec = 26;        // u16
inline constexpr std::size_t kParent = 28;       // i32, -1 for a top-level channel
inline constexpr std::size_t kName = 32;         // String[29]
inline constexpr std::size_t kTopic = 62;        // String[29]
inline constexpr std::size_t kDescription = 92;  // String[99]
inline constexpr std::size_t kPassword = 192;    // String[29]
inline constexpr std::size_t kOrder = 222;       // u16
inline constexpr std::size_t kMaxUsers = 224;    // u16
inline constexpr std::size_t kSize = 226;
}  // namespace channel_create

// Every command on one channel names it first.
inline constexpr std::size_t kCommandChannel = 24;  // i32

// CMD_cs_ChannelDestroy: the channel alone.
namespace channel_destroy {
inline constexpr std::size_t kChannel = kCommandChannel;
inline constexpr std::size_t kSize = 28;
}  // namespace channel_destroy

// CMD_cs_ChannelChangePassword, CMD_cs_ChannelChangeName, CMD_cs_ChannelChangeTopic.
namespace channel_text {
inline constexpr std::size_t kChannel = kCommandChannel;
inline constexpr std::size_t kText = 28;  // String[29]
inline constexpr std::size_t kSize = 58;
}  // namespace channel_text

// CMD_cs_ChannelChangeDescription.
namespace channel_description {
inline constexpr std::size_t kChannel = kCommandChannel;
inline constexpr std::size_t kDescription = 28;  // String[99]
inline constexpr std::size_t kSize = 128;
}  // namespace channel_description

// CMD_cs_ChannelChangeMaxUsers, CMD_cs_ChannelChangeOrder.
namespace channel_u16 {
inline constexpr std::size_t kChannel = kCommandChannel;
inline constexpr std::size_t kValue = 28;  // u16
inline constexpr std::size_t kSize = 30;
}  // namespace channel_u16

// CMD_cs_ChannelChangeProperties.
namespace channel_properties {
inline constexpr std::size_t kChannel = kCommandChannel;
inline constexpr std::size_t kFlags = 28;  // u16
inline constexpr std::size_t kCodec = 30;  // u16
inline constexpr std::size_t kSize = 32;
}  // namespace channel_properties

// CMD_cs_ChannelChangeAll; the parent it carries is ignored.
namespace channel_change_all {
inline constexpr std::size_t kChannel = kCommandChannel;
inline constexpr std::size_t kFlags = 28;        // u16
inline constexpr std::size_t kCodec = 30;        // u16
inline constexpr std::size_t kParent = 32;       // i32, not read
inline constexpr std::size_t kName = 36;         // String[29]
inline constexpr std::size_t kTopic = 66;        // String[29]
inline constexpr std::size_t kDescription = 96;  // String[99]
inline constexpr std::size_t kOrder = 196;       // u16
inline constexpr std::size_t kMaxUsers = 198;    // u16
inline constexpr std::size_t kPassword = 200;    // String[29]
inline constexpr std::size_t kSize = 230;
}  // namespace channel_change_all

// The answer to CMD_cs_ChannelChangePassword.
namespace password_answer {
inline constexpr std::size_t kChannel = 24;  // i32
inline constexpr std::size_t kSize = 28;
}  // namespace password_answer

// CMD_sc_NotifyChannelCreated.
namespace channel_created {
inline constexpr std::size_t kChannelBlock = 24;  // 176 bytes
inline constexpr std::size_t kCreator = 200;      // u32
inline constexpr std::size_t kSize = 204;
}  // namespace channel_created

// CMD_sc_NotifyChannelPropertiesChanged.
namespace properties_changed {
inline constexpr std::size_t kChannel = 24;  // i32
inline constexpr std::size_t kFlags = 28;    // u16
inline constexpr std::size_t kCodec = 30;    // u16
inline constexpr std::size_t kPlayer = 32;   // u32: who changed it, 0 for the server
inline constexpr std::size_t kSize = 36;
}  // namespace properties_changed

// CMD_sc_NotifyChannelNameChanged, CMD_sc_NotifyChannelTopicChanged.
namespace text_changed {
inline constexpr std::size_t kChannel = 24;  // i32
inline constexpr std::size_t kText = 28;     // String[29]
inline constexpr std::size_t kPlayer = 58;   // u32
inline constexpr std::size_t kSize = 62;
}  // namespace text_changed

// CMD_sc_NotifyChannelDescriptionChanged.
namespace description_changed {
inline constexpr std::size_t kChannel = 24;      // i32
inline constexpr std::size_t kDescription = 28;  // String[99]
inline constexpr std::size_t kPlayer = 128;      // u32
inline constexpr std::size_t kSize = 132;
}  // namespace description_changed

// CMD_sc_NotifyChannelMaxUsersChanged, CMD_sc_NotifyChannelOrderChanged.
namespace u16_changed {
inline constexpr std::size_t kChannel = 24;  // i32
inline constexpr std::size_t kValue = 28;    // u16
inline constexpr std::size_t kPlayer = 30;   // u32
inline constexpr std::size_t kSize = 34;
}  // namespace u16_changed

// CMD_sc_NotifyChannelDestroyed: the identifier has 16 bits here.
namespace channel_destroyed {
inline constexpr std::size_t kChannel = 24;  // u16
inline constexpr std::size_t kPlayer = 26;   // u32: who destroyed it, 0 for the server
inline constexpr std::size_t kSize = 30;
}  // namespace channel_destroyed

}  // namespace voice::layout
