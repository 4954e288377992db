// "/stats.json": the document behind the status page's live graphs, one running server's ring of
// samples and its totals (figures_format.h gives the layout). The router calls it once the
// session's rights on that server are checked. Connection thread; the figures are one copy
// through host::ServerDirectory.
#pragma once

#include <string_view>

#include "web/web_request.h"

namespace web {

// Fills `response` with the document of the running server `server_id`: status 200,
// "application/json", "Cache-Control: no-store" (the figures change every second). False, with
// `response` untouched, when no such server runs.
bool ServeStatsJson(std::string_view server_id, WebResponse& response);

}  // namespace web
