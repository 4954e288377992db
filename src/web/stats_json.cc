#include "web/stats_json.h"

#include <optional>

#include "host/server_directory.h"
#include "host/stats_sampler.h"
#include "web/figures_format.h"

namespace web {

bool ServeStatsJson(std::string_view server_id, WebResponse& response) {
  StatsDocument document;
  {
    std::optional<host::ServerFigures> figures =
        host::ServerDirectory().Figures({std::string(server_id)}, true);
    if (!figures) return false;
    document.server_id = std::move(figures->id);
    document.udp_port = figures->port;
    document.now_ms = figures->now_ms;
    document.totals = figures->totals;
    document.samples = std::move(figures->samples);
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
