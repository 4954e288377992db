// Reads a fuzz input as a stream of operands: past the end every byte reads as 0 and every run
// of bytes comes out short, so a target never reads outside the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzzing {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }
  std::uint8_t Byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  std::span<const std::uint8_t> Bytes(std::size_t count) {
    const std::size_t n = std::min(count, data_.size() - std::min(pos_, data_.size()));
    auto bytes = data_.subspan(pos_, n);
    pos_ += n;
    return bytes;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace fuzzing
