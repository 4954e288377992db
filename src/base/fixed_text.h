// Fixed-capacity texts of the datagrams and of the records built on them: one length byte and up
// to Capacity single-byte characters, always occupying Capacity + 1 bytes on the wire. Every cut
// of an over-long value happens here, on assignment and on reading. A value type without
// allocation; safe to use from any thread as long as each object has one owner.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

template <std::size_t Capacity>
class FixedText {
  static_assert(Capacity > 0 && Capacity <= 255, "the length must fit the one length byte");

 public:
  static constexpr std::size_t kCapacity = Capacity;
  // Bytes the field occupies on the wire: the length byte plus the full character area.
  static constexpr std::size_t kFieldSize = Capacity + 1;

  constexpr FixedText() = default;
  // Implicit on purpose: assigning any text to a field cuts it to the capacity, which is what
  // every record field of the protocol does.
  FixedText(std::string_view text) { Assign(text); }
  FixedText(const std::string& text) { Assign(text); }
  FixedText(const char* text) { Assign(text != nullptr ? std::string_view(text) : ""); }

  // Keeps the first Capacity bytes of `text`; the rest of the character area is cleared.
  void Assign(std::string_view text) {
    length_ = static_cast<std::uint8_t>(std::min(text.size(), Capacity));
    chars_.fill('\0');
    std::copy_n(text.data(), length_, chars_.data());
  }

  std::string_view view() const { return std::string_view(chars_.data(), length_); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

  // Writes the whole field: length byte, characters, zeros to the end of the field.
  void WriteTo(std::span<std::uint8_t, kFieldSize> field) const {
    field[0] = length_;
    std::copy_n(chars_.begin(), Capacity, field.begin() + 1);  // bytes past length_ are 0
  }

  // Reads a field as a peer sent it: only the length byte counts, and a length byte above the
  // capacity (which a well-behaved peer never sends) is taken as the capacity.
  static FixedText ReadFrom(std::span<const std::uint8_t, kFieldSize> field) {
    const std::size_t length = std::min<std::size_t>(field[0], Capacity);
    FixedText text;
    text.length_ = static_cast<std::uint8_t>(length);
    std::copy_n(field.begin() + 1, length, reinterpret_cast<std::uint8_t*>(text.chars_.data()));
    return text;
  }

  // Bounded forms for buffers of any size: false / nullopt when the field does not lie wholly
  // inside `bytes`; never wraps around near SIZE_MAX.
  bool WriteAt(std::span<std::uint8_t> bytes, std::size_t offset) const {
    if (offset > bytes.size() || bytes.size() - offset < kFieldSize) return false;
    WriteTo(bytes.subspan(offset).template first<kFieldSize>());
    return true;
  }
  static std::optional<FixedText> ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < kFieldSize) return std::nullopt;
    return ReadFrom(bytes.subspan(offset).template first<kFieldSize>());
  }

  // Exact, byte for byte (passwords compare this way); case-insensitive matching is the caller's.
  // A raw text is compared whole, never cut first: a 30-character password must not match the
  // 29 characters that a field keeps of it.
  friend bool operator==(const FixedText& a, const FixedText& b) { return a.view() == b.view(); }
  friend bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const FixedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const FixedText& a, const char* b) { return a.view() == b; }

 private:
  std::array<char, Capacity> chars_{};  // zero past length_, so WriteTo can copy the whole area
  std::uint8_t length_ = 0;
};

// String[29]: names, topics, passwords (a 30-byte field).
using String29 = FixedText<29>;
// String[99]: channel descriptions (a 100-byte field).
using String99 = FixedText<99>;
// String[255]: the welcome message (a 256-byte field).
using String255 = FixedText<255>;

}  // namespace base
