#include "web/figures_format.h"

#include <cmath>
#include <cstdio>
#include <functional>

#include "base/server_functions.h"

namespace web {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 (no overlong
// forms, no surrogates, nothing above U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// `value` with at most `decimals` decimals and no trailing zeros: "12.5", "0", "1234".
std::string Fixed(double value, int decimals) {
  if (!std::isfinite(value)) value = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string out(text);
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  return out == "-0" ? "0" : out;
}

std::string Decimal(double value) { return Fixed(value, 2); }

// "name":[figure of sample 0,figure of sample 1,...], after a comma unless it opens an object.
template <typename Figure>
void AppendArray(std::string& out, std::string_view name,
                 const std::vector<host::StatsSample>& samples, Figure figure) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) out += ',';
    out += figure(samples[i]);
  }
  out += ']';
}

std::string Integer(std::int64_t value) { return std::to_string(value); }

class MetricsWriter {
 public:
  explicit MetricsWriter(std::string& out) : out_(out) {}

  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_ += name;
    out_ += labels;
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

 private:
  std::string& out_;
};

// One family with one sample per server.
void ServerFamily(MetricsWriter& writer, const std::vector<ServerMetrics>& servers,
                  const std::vector<std::string>& labels, std::string_view name,
                  std::string_view type, std::string_view help,
                  const std::function<std::string(const ServerMetrics&)>& value) {
  writer.Family(name, type, help);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    writer.Sample(name, labels[i], value(servers[i]));
  }
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (const std::size_t length = Utf8SequenceLength(text); length > 0) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    const auto latin1 = static_cast<unsigned char>(text.front());
    out += static_cast<char>(0xC0 | (latin1 >> 6));
    out += static_cast<char>(0x80 | (latin1 & 0x3F));
    text.remove_prefix(1);
  }
  return out;
}

std::string ReadableBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.5 and above would print as "1024": that is the next unit's 1.00.
  while (unit + 1 < std::size(kUnits) && value >= 1023.5) {
    value /= 1024;
    ++unit;
  }
  const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, kUnits[unit]);
  return text;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : ValidUtf8(text)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string PrometheusLabelValue(std::string_view text) {
  std::string out;
  for (const char c : ValidUtf8(text)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string StatsJson(const StatsDocument& d) {
  using Sample = host::StatsSample;
  const auto& s = d.samples;
  std::string out = "{\"server_id\":" + JsonString(d.server_id);
  out += ",\"udp_port\":" + std::to_string(d.udp_port);
  out += ",\"now_ms\":" + std::to_string(d.now_ms);
  out += ",\"interval_ms\":" + std::to_string(d.interval_ms);
  out += ",\"totals\":{\"packets_in\":" + std::to_string(d.totals.packets_received);
  out += ",\"packets_out\":" + std::to_string(d.totals.packets_sent);
  out += ",\"bytes_in\":" + std::to_string(d.totals.bytes_received);
  out += ",\"bytes_out\":" + std::to_string(d.totals.bytes_sent);
  out += ",\"resends\":" + std::to_string(d.totals.resends) + "}";
  out += ",\"samples\":{";
  AppendArray(out, "time_ms", s, [](const Sample& x) { return Integer(x.wall_ms); });
  AppendArray(out, "players", s, [](const Sample& x) { return Integer(x.players); });
  AppendArray(out, "packets_in", s, [](const Sample& x) { return Decimal(x.packets_in_per_s); });
  AppendArray(out, "packets_out", s, [](const Sample& x) { return Decimal(x.packets_out_per_s); });
  AppendArray(out, "bytes_in", s, [](const Sample& x) { return Decimal(x.bytes_in_per_s); });
  AppendArray(out, "bytes_out", s, [](const Sample& x) { return Decimal(x.bytes_out_per_s); });
  AppendArray(out, "resends", s, [](const Sample& x) { return Decimal(x.resends_per_s); });
  AppendArray(out, "rtt_ms", s, [](const Sample& x) { return Integer(x.round_trip_ms); });
  return out + "}}";
}

std::string MetricsText(const ProcessMetrics& process, const std::vector<ServerMetrics>& servers) {
  std::string out;
  MetricsWriter writer(out);
  writer.Family("chorvalix_build_info", "gauge", "The version of the running server, as a label.");
  writer.Sample("chorvalix_build_info", "{version=\"" + base::VersionText() + "\"}", "1");
  writer.Family("chorvalix_uptime_seconds", "gauge", "Seconds since the process started.");
  writer.Sample("chorvalix_uptime_seconds", "", Decimal(process.uptime_seconds));
  writer.Family("chorvalix_servers_running", "gauge", "Virtual servers running.");
  writer.Sample("chorvalix_servers_running", "", std::to_string(process.servers_running));
  writer.Family("chorvalix_web_sessions", "gauge",
                "Sessions of the web administration, logged in or not.");
  writer.Sample("chorvalix_web_sessions", "", std::to_string(process.web_sessions));

  std::vector<std::string> labels;
  labels.reserve(servers.size());
  for (const ServerMetrics& server : servers) {
    labels.push_back("{server_id=\"" + PrometheusLabelValue(server.server_id) + "\",udp_port=\"" +
                     std::to_string(server.udp_port) + "\"}");
  }
  using M = ServerMetrics;
  ServerFamily(writer, servers, labels, "chorvalix_server_players", "gauge",
               "Players connected to the virtual server.",
               [](const M& m) { return std::to_string(m.players); });
  ServerFamily(writer, servers, labels, "chorvalix_server_packets_received_total", "counter",
               "Datagrams received by the virtual server since it started.",
               [](const M& m) { return std::to_string(m.totals.packets_received); });
  ServerFamily(writer, servers, labels, "chorvalix_server_packets_sent_total", "counter",
               "Datagrams sent by the virtual server since it started.",
               [](const M& m) { return std::to_string(m.totals.packets_sent); });
  ServerFamily(writer, servers, labels, "chorvalix_server_bytes_received_total", "counter",
               "Bytes of the datagrams received since the virtual server started.",
               [](const M& m) { return std::to_string(m.totals.bytes_received); });
  ServerFamily(writer, servers, labels, "chorvalix_server_bytes_sent_total", "counter",
               "Bytes of the datagrams sent since the virtual server started.",
               [](const M& m) { return std::to_string(m.totals.bytes_sent); });
  ServerFamily(writer, servers, labels, "chorvalix_server_resends_total", "counter",
               "Command packets sent again because no acknowledgement came in time.",
               [](const M& m) { return std::to_string(m.totals.resends); });
  ServerFamily(writer, servers, labels, "chorvalix_server_round_trip_seconds", "gauge",
               "Average round-trip time over the virtual server's connections.",
               [](const M& m) { return Fixed(m.round_trip_ms / 1000.0, 3); });
  return out;
}

}  // namespace web
