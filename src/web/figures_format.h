// The two documents that carry a server's figures out of the process: the JSON document behind
// the status page's live graphs ("/stats.json") and the metrics text in the Prometheus text
// exposition format 0.0.4 ("/metrics"), with the escaping each needs. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/server_stats.h"

namespace web {

// `text` as valid UTF-8: well-formed sequences are kept, and every other byte is taken as a
// Latin-1 character (server ids and names are single-byte texts of any origin).
std::string ValidUtf8(std::string_view text);

// A JSON string literal of `text` (quotes included): valid UTF-8, with quotes, backslashes and
// control characters escaped.
std::string JsonString(std::string_view text);

// A label value of the exposition format (without the quotes): valid UTF-8, with backslash,
// double quote and line feed written as \\, \" and \n.
std::string PrometheusLabelValue(std::string_view text);

// A byte count as people read it: "512 bytes", "1.72 MiB", "12.3 GiB" (powers of 1024, three
// significant digits).
std::string ReadableBytes(std::uint64_t bytes);

struct StatsDocument {
  std::string server_id;
  std::int32_t udp_port = 0;
  std::int64_t now_ms = 0;       // wall clock of the answer, ms since the Unix epoch
  std::int64_t interval_ms = 0;  // the sampling beat; 0 while sampling is off
  host::StatsTotals totals;
  std::vector<host::StatsSample> samples;  // oldest first
};

// {"server_id":..., "udp_port":..., "now_ms":..., "interval_ms":..., "totals":{...},
//  "samples":{"time_ms":[...], "players":[...], "packets_in":[...], "packets_out":[...],
//  "bytes_in":[...], "bytes_out":[...], "resends":[...], "rtt_ms":[...]}}
// One array per figure, index i of each belonging to sample i; rates are per second with at
// most two decimals.
std::string StatsJson(const StatsDocument& document);

struct ProcessMetrics {
  double uptime_seconds = 0;
  std::size_t servers_running = 0;
  std::size_t web_sessions = 0;
};

struct ServerMetrics {
  std::string server_id;
  std::int32_t udp_port = 0;
  std::uint32_t players = 0;
  host::StatsTotals totals;
  std::int32_t round_trip_ms = 0;
};

// Every metric family with its HELP and TYPE lines, process figures first, then one sample per
// server and family labelled {server_id="...",udp_port="..."}. Ends with a line feed.
std::string MetricsText(const ProcessMetrics& process, const std::vector<ServerMetrics>& servers);

}  // namespace web
