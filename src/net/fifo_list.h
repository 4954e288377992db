// TFIFOList: a bounded first-in first-out queue of owned objects in a ring array, the queue type
// of the packet buffer. It grows in fixed steps up to a hard maximum, so a peer that floods a
// queue meets "Can't allocate needed memory" instead of exhausting memory. Not locked: the packet
// buffer guards its queues with its connection-list lock.
//
// The steps are those of the capacity (what Capacity() and Full() report); the ring's storage
// behind it at least doubles whenever it must grow, so a queue that fills up to thousands of
// notices moves each item a bounded number of times instead of once per step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace net {

class EFIFOList : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace fifo_detail {
// Raises the EFIFOList that the arguments call for, in the fixed order of checks.
void CheckArguments(long start_items, long max_items, long grow_by);
[[noreturn]] void ThrowFull();
}  // namespace fifo_detail

inline constexpr long kFifoMaxItemsLimit = 100000;
inline constexpr long kFifoGrowByLimit = 10000;

// `Owner` is what the queue holds of each item: sole ownership by default, or a shared pointer
// for items that several queues hold at once.
template <typename T, typename Owner = std::unique_ptr<T>>
class TFIFOList {
 public:
  // Raises EFIFOList: "StartItems if more than MaxItems" when max_items < start_items;
  // "<max_items> Items is to much. A FifoList can contain 100.000 items" above 100000;
  // "<grow_by> Items is to much. A FifoList can grow with 10.000 items at a time max" above
  // 10000; "Negative parameter is not allowed" for any negative argument.
  TFIFOList(long start_items, long max_items, long grow_by) {
    fifo_detail::CheckArguments(start_items, max_items, grow_by);
    max_items_ = static_cast<std::size_t>(max_items);
    grow_by_ = static_cast<std::size_t>(grow_by);
    start_items_ = static_cast<std::size_t>(start_items);
    items_.resize(start_items_);
    capacity_ = start_items_;
  }

  // Null is ignored. When the ring is full it grows by grow_by up to max_items; a ring that
  // cannot grow raises EFIFOList "Can't allocate needed memory" and `item` is freed.
  void Push(Owner item) {
    if (!item) return;
    if (count_ == capacity_) Grow();
    items_[tail_] = std::move(item);
    tail_ = Next(tail_);
    ++count_;
  }

  // The oldest item, or null when empty. A ring that a burst grew to kShrinkFactor times its
  // start size or more goes back to its start size once it is drained: a burst must not leave
  // every queue that saw it holding its peak for good.
  Owner Pop() {
    if (count_ == 0) return nullptr;
    Owner item = std::move(items_[head_]);
    head_ = Next(head_);
    --count_;
    if (count_ == 0 && capacity_ >= kShrinkFactor * std::max<std::size_t>(start_items_, 1)) {
      std::vector<Owner>(start_items_).swap(items_);
      capacity_ = start_items_;
      head_ = tail_ = 0;
    }
    return item;
  }

  // Frees every queued item for which `discard(const T&)` is true; the others keep their order.
  // Returns how many went.
  template <typename Pred>
  std::size_t RemoveIf(Pred discard) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      Owner& item = items_[(head_ + i) % items_.size()];  // count_ > 0: size > 0
      if (discard(static_cast<const T&>(*item))) {
        item.reset();
      } else {
        if (i != kept) items_[(head_ + kept) % items_.size()] = std::move(item);
        ++kept;
      }
    }
    const std::size_t removed = count_ - kept;
    count_ = kept;
    tail_ = (head_ + kept) % std::max<std::size_t>(items_.size(), 1);
    return removed;
  }

  // Asks the processor to fetch the slot the next Push writes (a hint; it changes nothing), so
  // that pushes to many queues in a row need not wait for each slot in turn.
  void PrefetchNextSlot() const {
    if (!items_.empty()) __builtin_prefetch(items_.data() + tail_, 1);
  }
  // The same for the queue's own fields, which PrefetchNextSlot reads (they may span two lines).
  void PrefetchFields() const {
    __builtin_prefetch(this);
    __builtin_prefetch(reinterpret_cast<const char*>(this + 1) - 1);
  }

  // The oldest item without taking it, or null.
  const T* Peek() const { return count_ == 0 ? nullptr : items_[head_].get(); }

  std::size_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // True when a Push would raise.
  bool Full() const { return count_ == capacity_ && !CanGrow(); }
  std::size_t Capacity() const { return capacity_; }
  std::size_t MaxItems() const { return max_items_; }

 private:
  bool CanGrow() const { return capacity_ < max_items_ && grow_by_ > 0; }
  std::size_t Next(std::size_t slot) const { return slot + 1 == items_.size() ? 0 : slot + 1; }

  // A grow_by of 0 would leave a full ring full and the store would write past it: treated as
  // a ring that cannot grow.
  void Grow() {
    if (!CanGrow()) fifo_detail::ThrowFull();
    capacity_ = std::min(capacity_ + grow_by_, max_items_);
    if (capacity_ <= items_.size()) {
      // The ring runs over the whole storage and the capacity only bounds the count: with room
      // in the storage nothing moves.
      return;
    }
    const std::size_t storage = std::min(std::max(capacity_, 2 * items_.size()), max_items_);
    std::vector<Owner> grown(storage);
    for (std::size_t i = 0, at = head_; i < count_; ++i, at = Next(at)) {
      grown[i] = std::move(items_[at]);
    }
    items_ = std::move(grown);
    head_ = 0;
    tail_ = count_;
  }

  static constexpr std::size_t kShrinkFactor = 4;

  std::vector<Owner> items_;
  std::size_t start_items_ = 0;
  std::size_t max_items_ = 0;
  std::size_t grow_by_ = 0;
  std::size_t capacity_ = 0;  // <= items_.size()
  std::size_t count_ = 0;
  std::size_t head_ = 0;  // next read slot
  std::size_t tail_ = 0;  // next write slot
};

}  // namespace net
