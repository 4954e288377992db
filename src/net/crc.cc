#include "net/crc.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace net {
namespace {

// zlib takes lengths as uInt; every length here is at most kCrcMaxLength, far below its range.
uLong Update(uLong crc, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return crc;
  return crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  if (bytes.size() > kCrcMaxLength) return kCrcTooLong;
  return static_cast<std::uint32_t>(Update(crc32(0, nullptr, 0), bytes));
}

std::uint32_t Crc32WithZeroField(std::span<const std::uint8_t> bytes, std::size_t field_offset) {
  if (bytes.empty()) return 0;
  if (bytes.size() > kCrcMaxLength) return kCrcTooLong;
  const std::size_t field_begin = std::min(field_offset, bytes.size());
  const std::size_t field_end = field_begin + std::min<std::size_t>(4, bytes.size() - field_begin);
  static constexpr std::array<std::uint8_t, 4> kZeros{};
  uLong crc = crc32(0, nullptr, 0);
  crc = Update(crc, bytes.first(field_begin));
  crc = Update(crc, std::span(kZeros).first(field_end - field_begin));
  crc = Update(crc, bytes.subspan(field_end));
  return static_cast<std::uint32_t>(crc);
}

}  // namespace net
