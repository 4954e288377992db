#include "net/fifo_list.h"

namespace net::fifo_detail {

void CheckArguments(long start_items, long max_items, long grow_by) {
  if (max_items < start_items) throw EFIFOList("StartItems if more than MaxItems");
  if (max_items > kFifoMaxItemsLimit) {
    throw EFIFOList(std::to_string(max_items) +
                    " Items is to much. A FifoList can contain 100.000 items");
  }
  if (grow_by > kFifoGrowByLimit) {
    throw EFIFOList(std::to_string(grow_by) +
                    " Items is to much. A FifoList can grow with 10.000 items at a time max");
  }
  if (start_items < 0 || max_items < 0 || grow_by < 0) {
    throw EFIFOList("Negative parameter is not allowed");
  }
}

void ThrowFull() { throw EFIFOList("Can't allocate needed memory"); }

}  // namespace net::fifo_detail
