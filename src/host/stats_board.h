// The statistics pass's table of running servers: one small cell per server, side by side in one
// place, holding what a pass needs to see that a server has nothing to record (nobody on it and
// no datagram since the pass before) without touching the server's own memory. A second of
// idleness lets that memory go cold, and reading it costs a pass several pages per server; an
// idle server costs the pass its cell instead.
//
// Cells are leased by TServerObject::Start and returned by its stop, and the pass walks them, all
// under the server-list lock. Cells never move and are never freed, so a pointer to one stays
// valid for the process's life.
#pragma once

#include <atomic>
#include <functional>

#include "host/server_list.h"
#include "host/server_stats.h"

namespace host {

class TServerObject;

struct StatsCell {
  // Set by the server's receive thread once datagrams have reached its packet buffer; the pass
  // clears it before it decides.
  std::atomic<bool> traffic{false};
  // The rest is the pass's own, under the server-list lock.
  TServerObject* server GUARDED_BY(g_server_list_mutex) = nullptr;  // null while the cell is free
  // The last reading found the server quiet (StatsReading::quiet): until a datagram arrives its
  // counters stand still and a pass only adds to `run`.
  bool quiet GUARDED_BY(g_server_list_mutex) = false;
  QuietRun run GUARDED_BY(g_server_list_mutex);  // passes not yet written into the server's ring
};

// A free cell, cleared, for `server`.
StatsCell* LeaseStatsCell(TServerObject& server) REQUIRES(g_server_list_mutex);
// Frees `cell`; its run must have been written out.
void ReturnStatsCell(StatsCell* cell) REQUIRES(g_server_list_mutex);
// Calls `visit` for every leased cell, in table order, under the server-list lock, which it
// takes (the function the visitor is should say REQUIRES(g_server_list_mutex)).
void ForEachStatsCell(const std::function<void(StatsCell&)>& visit) EXCLUDES(g_server_list_mutex);

}  // namespace host
