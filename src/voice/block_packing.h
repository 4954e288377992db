// Sends records as fixed-size blocks, a number of them to a command packet after a u32 count:
// login steps 4 (channels) and 5 (players) and the players of a channel switched to. Listener
// thread; no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/mutex.h"
#include "net/packets.h"

namespace voice {

// Walks `items` in order; `encode(item, slot)` writes the item's block into the next free slot
// and returns false to leave the item out (the slot stays free). Each time `per_packet` blocks
// are in, the count goes to `count_at` and `send(area)` gets the packet; a last, partly filled
// packet is sent the same way, and no items means no packet. `area` is cleared by its maker
// once, never between packets: the slots past a last packet's count keep the blocks of the
// packet before, which clients ignore.
template <std::size_t kBlockSize, typename Items, typename Encode, typename Send>
void PackBlocks(net::TPacket& area, std::size_t count_at, std::size_t blocks_at,
                std::size_t per_packet, const Items& items, Encode encode, Send send)
    NO_THREAD_SAFETY_ANALYSIS {  // a trampoline: `encode` and `send` name the locks they need
  std::size_t filled = 0;
  for (const auto& item : items) {
    std::span<std::uint8_t> bytes = area.MutableBytes();
    if (!encode(item,
                bytes.subspan(blocks_at + filled * kBlockSize).template first<kBlockSize>())) {
      continue;
    }
    if (++filled == per_packet) {
      area.WriteU32(count_at, static_cast<std::uint32_t>(filled));
      send(static_cast<const net::TPacket&>(area));
      filled = 0;
    }
  }
  if (filled > 0) {
    area.WriteU32(count_at, static_cast<std::uint32_t>(filled));
    send(static_cast<const net::TPacket&>(area));
  }
}

}  // namespace voice
