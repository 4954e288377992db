// The metrics endpoint's answer to one request, apart from its sockets: "GET /metrics" gets the
// figures in the Prometheus text exposition format 0.0.4, anything else 404. Used by the metrics
// front's connection threads and its tests. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "web/http_listener.h"

namespace web {

// The answer to one request: the figures that `metrics_text` makes for "GET /metrics" (query
// string ignored), 404 for any other method or path. Never throws.
HttpAnswer AnswerMetricsRequest(const HttpRequest& request,
                                const std::function<std::string()>& metrics_text);

// The metrics text as of now: the process's figures (uptime from `process_start`, servers
// running, `web_sessions` sessions) and every running server's, copied through host::ServerDirectory.
std::string CurrentMetricsText(std::chrono::steady_clock::time_point process_start,
                               std::size_t web_sessions);

}  // namespace web
