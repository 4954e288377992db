#include "net/send_schedule.h"

#include <bit>
#include <utility>

namespace net {

void TimerHeap::Reset(std::size_t count) {
  heap_.clear();
  heap_.reserve(count);
  heap_pos_.assign(count, kNotInHeap);
}

void TimerHeap::Grow(std::size_t count) {
  if (count <= heap_pos_.size()) return;
  heap_pos_.resize(count, kNotInHeap);
  heap_.reserve(count);
}

void TimerHeap::Arm(std::size_t index, Instant when) {
  const Timer timer{when, next_order_++, index};
  const std::size_t pos = heap_pos_[index];
  if (pos == kNotInHeap) {
    heap_.push_back(timer);
    heap_pos_[index] = heap_.size() - 1;
    SiftUp(heap_.size() - 1);
    return;
  }
  const bool earlier = timer.Before(heap_[pos]);
  heap_[pos] = timer;
  if (earlier) {
    SiftUp(pos);
  } else {
    SiftDown(pos);
  }
}

void TimerHeap::Disarm(std::size_t index) {
  const std::size_t pos = heap_pos_[index];
  if (pos != kNotInHeap) RemoveAt(pos);
}

std::optional<Instant> TimerHeap::When(std::size_t index) const {
  const std::size_t pos = heap_pos_[index];
  if (pos == kNotInHeap) return std::nullopt;
  return heap_[pos].when;
}

std::optional<TimerHeap::Due> TimerHeap::Earliest() const {
  if (heap_.empty()) return std::nullopt;
  return Due{heap_.front().when, heap_.front().index};
}

void TimerHeap::Place(std::size_t pos, Timer timer) {
  heap_pos_[timer.index] = pos;
  heap_[pos] = timer;
}

void TimerHeap::SiftUp(std::size_t pos) {
  const Timer timer = heap_[pos];
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (!timer.Before(heap_[parent])) break;
    Place(pos, heap_[parent]);
    pos = parent;
  }
  Place(pos, timer);
}

void TimerHeap::SiftDown(std::size_t pos) {
  const Timer timer = heap_[pos];
  const std::size_t size = heap_.size();
  while (true) {
    std::size_t child = 2 * pos + 1;
    if (child >= size) break;
    if (child + 1 < size && heap_[child + 1].Before(heap_[child])) ++child;
    if (!heap_[child].Before(timer)) break;
    Place(pos, heap_[child]);
    pos = child;
  }
  Place(pos, timer);
}

void TimerHeap::RemoveAt(std::size_t pos) {
  heap_pos_[heap_[pos].index] = kNotInHeap;
  const Timer last = heap_.back();
  heap_.pop_back();
  if (pos == heap_.size()) return;
  Place(pos, last);
  SiftDown(pos);
  SiftUp(heap_pos_[last.index]);
}

void SendSchedule::Reset(std::size_t count) {
  ready_bits_.assign((count + 63) / 64, 0);
  timers_.Reset(count);
}

void SendSchedule::Grow(std::size_t count) {
  if (count <= timers_.Count()) return;
  ready_bits_.resize((count + 63) / 64, 0);
  timers_.Grow(count);
}

void SendSchedule::MarkReady(std::size_t index) {
  ready_bits_[index / 64] |= std::uint64_t{1} << (index % 64);
}

void SendSchedule::ClearReady(std::size_t index) {
  ready_bits_[index / 64] &= ~(std::uint64_t{1} << (index % 64));
}

bool SendSchedule::IsReady(std::size_t index) const {
  return (ready_bits_[index / 64] >> (index % 64)) & 1;
}

std::optional<std::size_t> SendSchedule::NextReady(std::size_t from) const {
  const std::size_t words = ready_bits_.size();
  if (words == 0) return std::nullopt;
  // Scan words from `from`'s word on, masking the bits below `from` in the first one; the last
  // visit returns to that word for the bits below `from`.
  const std::size_t first_word = from / 64;
  for (std::size_t step = 0; step <= words; ++step) {
    const std::size_t word = (first_word + step) % words;
    std::uint64_t bits = ready_bits_[word];
    if (step == 0) bits &= ~std::uint64_t{0} << (from % 64);
    if (bits != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
  }
  return std::nullopt;
}

void SendSchedule::PromoteExpired(Instant now) {
  while (const auto due = timers_.Earliest()) {
    if (due->when > now) break;
    timers_.Disarm(due->index);
    MarkReady(due->index);
  }
}

std::optional<Instant> SendSchedule::EarliestTimer() const {
  const auto due = timers_.Earliest();
  if (!due) return std::nullopt;
  return due->when;
}

}  // namespace net
