#include "host/stats_board.h"

#include <deque>

#include "base/mutex.h"
#include "host/server_object.h"

namespace host {
namespace {

// A deque keeps its elements in place as it grows, in blocks of several cells each.
std::deque<StatsCell>& Cells() {
  static std::deque<StatsCell> cells;
  return cells;
}

}  // namespace

StatsCell* LeaseStatsCell(TServerObject& server) {
  std::deque<StatsCell>& cells = Cells();
  StatsCell* cell = nullptr;
  for (StatsCell& c : cells) {
    if (c.server == nullptr) {
      cell = &c;
      break;
    }
  }
  if (cell == nullptr) cell = &cells.emplace_back();
  cell->traffic.store(false, std::memory_order_relaxed);
  cell->server = &server;
  cell->quiet = false;
  cell->run = QuietRun{};
  return cell;
}

void ReturnStatsCell(StatsCell* cell) {
  cell->server = nullptr;
  cell->run = QuietRun{};
}

void ForEachStatsCell(const std::function<void(StatsCell&)>& visit) {
  base::MutexLock lock(g_server_list_mutex);
  for (StatsCell& cell : Cells()) {
    if (cell.server != nullptr) visit(cell);
  }
}

}  // namespace host
