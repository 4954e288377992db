#include "web/stats_json.h"

#include <optional>

#include "host/server_object.h"
#include "host/stats_sampler.h"
#include "web/figures_format.h"

namespace web {

bool ServeStatsJson(std::string_view server_id, WebResponse& response) {
  StatsDocument document;
  {
    base::RecursiveMutexLock list_lock(host::ServerListMutex());
    const host::ServerPtr server = host::FindServerByName(server_id);
    if (!server) return false;
    const std::optional<host::StatsReading> reading = server->ReadCounters();
    if (!reading) return false;
    document.server_id = server->ServerId();
    document.udp_port = server->UdpPort();
    document.now_ms = reading->wall_ms;
    document.totals = server->Stats().Totals(&*reading);
    document.samples = server->StatsSamples();
  }
  document.interval_ms = host::StatsSampler::ActiveInterval().count();
  response.status = 200;
  response.content_type = "application/json";
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = StatsJson(document);
  response.handled = true;
  return true;
}

}  // namespace web
