// The checksum of command and control packets: the reflected CRC-32 that zlib computes (polynomial
// 0xEDB88320, register preset to all ones, result complemented), with the two limits that are part
// of the wire format. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace net {

// Longer inputs are not checksummed: Crc32 gives 0xFFFFFFFF for them, so such a packet fails
// validation unless it stores exactly that value.
inline constexpr std::size_t kCrcMaxLength = 65521;
inline constexpr std::uint32_t kCrcTooLong = 0xFFFFFFFF;

// 0 for an empty input, kCrcTooLong above kCrcMaxLength bytes, else the CRC-32 of `bytes`.
// Crc32 of "abc" is 0x352441C2.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// The same value as Crc32 over a copy of `bytes` in which the four bytes at `field_offset` are
// zero (the form in which a packet's own checksum field is covered). Bytes of the field that lie
// past the end are simply absent.
std::uint32_t Crc32WithZeroField(std::span<const std::uint8_t> bytes, std::size_t field_offset);

}  // namespace net
