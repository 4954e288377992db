#include "net/wire.h"

namespace net::wire {

std::optional<std::size_t> ChecksumOffset(PacketClass packet_class) {
  if (packet_class == PacketClass::kCommand) return kCommandCrcOffset;
  if (packet_class == PacketClass::kControl) return kControlCrcOffset;
  return std::nullopt;
}

}  // namespace net::wire
