// Payload layouts of the login: the request and reply (control packets of types 3 and 4) and
// login steps 3 to 5 (command packets). Offsets from the start of the packet; texts are fixed
// 30- or 256-byte fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voice::layout {

// Control type 3, connection and player identifiers 0. A request of any other size than kSize
// carries only its first kMinimum bytes: the header, the client texts and the version.
namespace login_request {
inline constexpr std::size_t kClientText1 = 20;          // String[29]
inline constexpr std::size_t kClientText2 = 50;          // String[29]
inline constexpr std::size_t kClientVersion = 80;        // 4 x u16
inline constexpr std::size_t kUniqueNick = 88;           // u8: non-zero makes the nickname unique
inline constexpr std::size_t kCheckServerPassword = 89;  // u8: 1 checks it for accounts too
inline constexpr std::size_t kLoginName = 90;            // String[29]; empty for a guest
inline constexpr std::size_t kPassword = 120;            // String[29]
inline constexpr std::size_t kNickName = 150;            // String[29]
inline constexpr std::size_t kSize = 180;
inline constexpr std::size_t kMinimum = 88;
}  // namespace login_request

// Control type 4, connection identifier field 0. A refusal decided before the server's part is
// filled carries only the result and the two identifiers.
namespace login_reply {
inline constexpr std::size_t kServerName = 20;       // String[29]
inline constexpr std::size_t kPlatform = 50;         // String[29]
inline constexpr std::size_t kVersion = 80;          // 4 x u16
inline constexpr std::size_t kResult = 88;           // i32
inline constexpr std::size_t kCodecs = 92;           // u32: bit n allows codec n
inline constexpr std::size_t kServerType = 100;      // u16
inline constexpr std::size_t kServerFlags = 102;     // u16
inline constexpr std::size_t kMaxUsers = 104;        // u32
inline constexpr std::size_t kConnectionId = 108;    // u32
inline constexpr std::size_t kPlayerId = 112;        // u32
inline constexpr std::size_t kWelcomeMessage = 116;  // String[255]
inline constexpr std::size_t kSize = 372;
}  // namespace login_reply

// CMD_cs_LoginStep3: the channel to start in (offset 24 is not read).
namespace login_step3 {
inline constexpr std::size_t kRefused = 25;     // u8: 1 ends the login
inline constexpr std::size_t kChannel = 26;     // String[29]
inline constexpr std::size_t kSubChannel = 56;  // String[29]
inline constexpr std::size_t kPassword = 86;    // String[29]
inline constexpr std::size_t kSize = 116;
}  // namespace login_step3

// CMD_sc_LoginStep4 (channel blocks) and CMD_sc_LoginStep5 (player blocks): a count, then the
// blocks. Slots past the count keep whatever the packet before left there.
namespace login_step4 {
inline constexpr std::size_t kCount = 24;   // u32
inline constexpr std::size_t kBlocks = 28;  // 176-byte channel blocks
inline constexpr std::size_t kPerPacket = 3;
inline constexpr std::size_t kSize = 556;
}  // namespace login_step4

namespace login_step5 {
inline constexpr std::size_t kCount = 24;   // u32
inline constexpr std::size_t kBlocks = 28;  // 46-byte player blocks
inline constexpr std::size_t kPerPacket = 10;
inline constexpr std::size_t kSize = 488;
}  // namespace login_step5

}  // namespace voice::layout

namespace voice {

// The result in the login reply.
inline constexpr std::int32_t kLoginAccepted = 1;
inline constexpr std::int32_t kLoginBadPasswordOrNick = -1;
inline constexpr std::int32_t kLoginServerFull = -2;
inline constexpr std::int32_t kLoginNickInUse = -4;
inline constexpr std::int32_t kLoginUnknownAccount = -21;

}  // namespace voice
