/*
 * Answers the metrics endpoint's HTTP requests and builds the text they serve.
 * AnswerMetricsRequest picks the reply from the method and the path, and it calls the supplied
 * text maker only for GET /metrics. CurrentMetricsText gathers the process figures and a copy of
 * each running server's figures from host::ServerDirectory, then hands both to MetricsText to
 * format.
 */
#include "web/metrics_request.h"

#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "host/server_directory.h"
#include "web/figures_format.h"

namespace web {
namespace {

constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every running server's figures, copied in one call; the text is made after it.
std::vector<ServerMetrics> CollectServers() {
  // Each entry's id is moved out rather than copied; the list from AllFigures is a temporary that
  // is not used after this loop.
  std::vector<ServerMetrics> servers;
  for (host::ServerFigures& figures : host::ServerDirectory().AllFigures()) {
    ServerMetrics metrics;
    metrics.server_id = std::move(figures.id);
    metrics.udp_port = figures.port;
    metrics.players = figures.players;
    metrics.totals = figures.totals;
    metrics.round_trip_ms = figures.round_trip_ms;
    servers.push_back(std::move(metrics));
  }
  return servers;
}

}  // namespace

HttpAnswer AnswerMetricsRequest(const HttpRequest& request,
                                const std::function<std::string()>& metrics_text) {
  HttpAnswer answer;
  HttpResponse& response = answer.response;
  response.version(request.version());
  try {
    // The query string is cut off before comparing: "/metrics?x=1" becomes "/metrics". With no
    // '?', find gives npos and substr keeps the whole target. So "/metrics/" or "/Metrics" gets
    // the 404.
    const std::string_view target(request.target().data(), request.target().size());
    if (request.method() == http::verb::get && target.substr(0, target.find('?')) == "/metrics") {
      response.result(http::status::ok);
      response.set(http::field::content_type, kContentType);
      response.set(http::field::cache_control, "no-store");
      // The text maker runs inside the try, so anything it throws becomes a 500 reply instead of
      // leaving the connection thread.
      response.body() = metrics_text();
    } else {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain");
      response.body() = "404 Not Found\r\n";
    }
  } catch (const std::exception& e) {
    // On an exception the whole prepared response is replaced and the connection is closed. The
    // keep-alive and prepare_payload steps below are skipped.
    base::Log(base::MessageType::kError, base::MessageDepth::kAll, "METRICS",
              std::string("MetricsRequest Exception: ") + e.what());
    answer.response = RefusalResponse(http::status::internal_server_error, request.version());
    answer.close = true;
    return answer;
  }
  // The connection stays open only if the request asked for keep-alive, and the reply says the
  // same.
  answer.close = !request.keep_alive();
  response.keep_alive(!answer.close);
  response.prepare_payload();
  return answer;
}

std::string CurrentMetricsText(std::chrono::steady_clock::time_point process_start,
                               std::size_t web_sessions) {
  ProcessMetrics process;
  // Uptime is kept as fractional seconds, so 90.5 s since process_start gives 90.5.
  process.uptime_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start).count();
  const std::vector<ServerMetrics> servers = CollectServers();
  process.servers_running = servers.size();
  process.web_sessions = web_sessions;
  return MetricsText(process, servers);
}

}  // namespace web
