// Layout of what follows the client voice packet's header: the target byte's values and the
// whisper target list. The headers of both voice classes are part of the datagram format
// (wire.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/wire.h"

namespace voice::layout {

// The target byte of a client voice packet.
inline constexpr std::uint8_t kTargetChannel = 0;
inline constexpr std::uint8_t kTargetWhisper = 1;
inline constexpr std::uint8_t kTargetParentChannel = 2;

// A whisper: the target count, then 5-byte targets (kind u8, channel or player id u32), then
// the voice data to the end of the packet.
namespace whisper {
inline constexpr std::size_t kCount = net::wire::kClientVoiceDataOffset;  // u8
inline constexpr std::size_t kTargets = kCount + 1;
inline constexpr std::size_t kTargetSize = 5;
inline constexpr std::size_t kTargetKind = 0;  // within a target: u8
inline constexpr std::size_t kTargetId = 1;    // within a target: u32
// Target kinds; each relayed packet carries the kind through which its listener was named.
inline constexpr std::uint8_t kToChannel = 0;
inline constexpr std::uint8_t kToPlayer = 1;
}  // namespace whisper

}  // namespace voice::layout
