// Payload layouts of the scope notices (who entered, left or switched channel) and of the two
// information requests and their answers. Offsets from the start of the packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voice {

// Reasons of the left-scope notice.
enum LeftReason : std::uint16_t {
  kLeftQuit = 1,
  kLeftKicked = 2,
  kLeftTimedOut = 3,
  kLeftServerStopping = 4,
  kLeftMovedOut = 6,
};

namespace layout {

// CMD_sc_NotifyPlayerEnteredScope: the newcomer's player block.
namespace entered_scope {
inline constexpr std::size_t kPlayerBlock = 24;  // 46 bytes
inline constexpr std::size_t kSize = 70;
}  // namespace entered_scope

// CMD_sc_NotifyPlayerLeftScope.
namespace left_scope {
inline constexpr std::size_t kPlayer = 24;  // u32
inline constexpr std::size_t kReason = 28;  // u16, LeftReason
inline constexpr std::size_t kValue = 30;   // u32: the kicking player, else 0
inline constexpr std::size_t kText = 34;    // String[29]: the kick's reason, else empty
inline constexpr std::size_t kSize = 64;
}  // namespace left_scope

// CMD_sc_NotifyPlayerSwitchedChannel.
namespace switched_channel {
inline constexpr std::size_t kPlayer = 24;             // u32
inline constexpr std::size_t kChannelLeft = 28;        // u32
inline constexpr std::size_t kChannelEntered = 32;     // u32
inline constexpr std::size_t kChannelPrivileges = 36;  // u16
inline constexpr std::size_t kSize = 38;
}  // namespace switched_channel

// CMD_cs_InfoRequestPlayerConnectionInfoOnId (the request is the header and kPlayer).
namespace connection_info {
inline constexpr std::size_t kPlayer = 24;              // u32: the player asked about
inline constexpr std::size_t kSecondsOnline = 28;       // u32
inline constexpr std::size_t kLoss = 32;                // u16, hundredths of a percent
inline constexpr std::size_t kPing = 34;                // u16, ms
inline constexpr std::size_t kSecondsIdle = 36;         // u32
inline constexpr std::size_t kClientVersion = 40;       // 4 x u16
inline constexpr std::size_t kPacketsSent = 48;         // u32
inline constexpr std::size_t kBytesSent = 52;           // u32
inline constexpr std::size_t kPacketsReceived = 56;     // u32
inline constexpr std::size_t kBytesReceived = 60;       // u32
inline constexpr std::size_t kAddress = 64;             // String[29], administrators only
inline constexpr std::size_t kPort = 94;                // u16, administrators only
inline constexpr std::size_t kLoginName = 96;           // String[29]
inline constexpr std::size_t kChannel = 126;            // u32
inline constexpr std::size_t kChannelPrivileges = 130;  // u16
inline constexpr std::size_t kServerPrivileges = 132;   // u16
inline constexpr std::size_t kClientText2 = 134;        // String[29]
inline constexpr std::size_t kSize = 164;
}  // namespace connection_info

// The answer to CMD_cs_InfoRequestServerInfo (the request is a bare header).
namespace server_info {
inline constexpr std::size_t kUptimeSeconds = 24;    // u32
inline constexpr std::size_t kVersion = 28;          // 4 x u16
inline constexpr std::size_t kServerType = 36;       // u16
inline constexpr std::size_t kServerFlags = 38;      // u16
inline constexpr std::size_t kPacketsSent = 40;      // u32
inline constexpr std::size_t kBytesSent = 44;        // u32: the low 32 bits of the total
inline constexpr std::size_t kPacketsReceived = 48;  // u32
inline constexpr std::size_t kBytesReceived = 52;    // u32: the low 32 bits of the total
inline constexpr std::size_t kSize = 56;
}  // namespace server_info

}  // namespace layout
}  // namespace voice
