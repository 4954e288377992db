#include "web/figures_format.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace web {
namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(FiguresFormatTest, ValidUtf8KeepsWellFormedSequencesAndReadsOtherBytesAsLatin1) {
  const TextCase cases[] = {
      {"Ascii", "server_cfg Default", "server_cfg Default"},
      {"Utf8Kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA7",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA7"},
      {"Latin1Byte", "caf\xE9", "caf\xC3\xA9"},
      {"OverlongNul", std::string("\xC0\x80", 2), "\xC3\x80\xC2\x80"},
      {"Surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
      {"AboveUnicode", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
      {"CutShortAtTheEnd", "ab\xE2\x82", "ab\xC3\xA2\xC2\x82"},
      {"LoneContinuation", "\x80", "\xC2\x80"},
      {"Empty", "", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8(c.in), c.out);
  }
}

TEST(FiguresFormatTest, EscapesForJsonAndForLabelValues) {
  const std::string hostile = std::string("a\"b\\c\nd\re\tf\x01g\x7Fh") + "\xE9";
  EXPECT_EQ(JsonString(hostile), "\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\\u007fh\xC3\xA9\"");
  EXPECT_EQ(PrometheusLabelValue(hostile), std::string("a\\\"b\\\\c\\nd\re\tf\x01g\x7Fh\xC3\xA9"));
  EXPECT_EQ(JsonString(""), "\"\"");
}

TEST(FiguresFormatTest, StatsJsonHasOneArrayPerFigure) {
  StatsDocument document;
  document.server_id = "server_cfg \"Q\"";
  document.udp_port = 8767;
  document.now_ms = 1700000002500;
  document.interval_ms = 1000;
  document.totals = {10, 5000000000ull, 300, 400, 7};
  host::StatsSample first;
  first.wall_ms = 1700000001000;
  first.players = 2;
  first.packets_in_per_s = 12.5;
  first.packets_out_per_s = 1.0 / 3.0;
  first.bytes_in_per_s = 1000;
  first.bytes_out_per_s = 0.005;
  first.resends_per_s = 0;
  first.round_trip_ms = 51;
  host::StatsSample second = first;
  second.wall_ms += 1000;
  second.players = 3;
  document.samples = {first, second};
  EXPECT_EQ(StatsJson(document),
            "{\"server_id\":\"server_cfg \\\"Q\\\"\",\"udp_port\":8767,\"now_ms\":1700000002500,"
            "\"interval_ms\":1000,\"totals\":{\"packets_in\":5000000000,\"packets_out\":10,"
            "\"bytes_in\":400,\"bytes_out\":300,\"resends\":7},\"samples\":{"
            "\"time_ms\":[1700000001000,1700000002000],\"players\":[2,3],"
            "\"packets_in\":[12.5,12.5],\"packets_out\":[0.33,0.33],\"bytes_in\":[1000,1000],"
            "\"bytes_out\":[0.01,0.01],\"resends\":[0,0],\"rtt_ms\":[51,51]}}");
  document.samples.clear();
  EXPECT_NE(StatsJson(document).find("\"time_ms\":[],\"players\":[]"), std::string::npos);
}

// Reads the text as a scraper does: every line a HELP, a TYPE or a sample of a family whose
// TYPE came before it; no family twice.
TEST(FiguresFormatTest, MetricsTextIsWellFormedLineByLine) {
  ProcessMetrics process{12.25, 2, 3};
  ServerMetrics odd;
  odd.server_id = "server_cfg a\"b\\c\nd";
  odd.udp_port = 9000;
  odd.players = 4;
  odd.totals = {1, 4294967300ull, 3, 4, 5};
  odd.round_trip_ms = 50;
  ServerMetrics plain;
  plain.server_id = "server_cfg Default";
  plain.udp_port = 8767;
  const std::string text = MetricsText(process, {odd, plain});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::map<std::string, std::string> samples;  // name + labels -> value
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    if (line.starts_with("# HELP ")) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.insert(name).second) << "HELP twice";
    } else if (line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const std::string name = rest.substr(0, rest.find(' '));
      const std::string type = rest.substr(rest.find(' ') + 1);
      EXPECT_TRUE(type == "gauge" || type == "counter");
      EXPECT_TRUE(types.emplace(name, type).second) << "TYPE twice";
      if (type == "counter") {
        EXPECT_TRUE(name.ends_with("_total"));
      }
    } else {
      const std::size_t space = line.rfind(' ');
      ASSERT_NE(space, std::string::npos);
      const std::string series = line.substr(0, space);
      const std::string name = series.substr(0, series.find('{'));
      EXPECT_TRUE(types.count(name)) << "sample before its TYPE";
      EXPECT_TRUE(samples.emplace(series, line.substr(space + 1)).second);
    }
  }
  EXPECT_EQ(samples.at("chorvalix_uptime_seconds"), "12.25");
  EXPECT_EQ(samples.at("chorvalix_servers_running"), "2");
  EXPECT_EQ(samples.at("chorvalix_web_sessions"), "3");
  EXPECT_EQ(samples.at("chorvalix_build_info{version=\"2.0.18.31\"}"), "1");
  const std::string odd_labels = "{server_id=\"server_cfg a\\\"b\\\\c\\nd\",udp_port=\"9000\"}";
  EXPECT_EQ(samples.at("chorvalix_server_players" + odd_labels), "4");
  EXPECT_EQ(samples.at("chorvalix_server_packets_received_total" + odd_labels), "4294967300");
  EXPECT_EQ(samples.at("chorvalix_server_packets_sent_total" + odd_labels), "1");
  EXPECT_EQ(samples.at("chorvalix_server_bytes_sent_total" + odd_labels), "3");
  EXPECT_EQ(samples.at("chorvalix_server_bytes_received_total" + odd_labels), "4");
  EXPECT_EQ(samples.at("chorvalix_server_resends_total" + odd_labels), "5");
  EXPECT_EQ(samples.at("chorvalix_server_round_trip_seconds" + odd_labels), "0.05");
  const std::string plain_labels = "{server_id=\"server_cfg Default\",udp_port=\"8767\"}";
  EXPECT_EQ(samples.at("chorvalix_server_round_trip_seconds" + plain_labels), "0");
  EXPECT_EQ(types.size(), helped.size());
  EXPECT_EQ(samples.size(), 4u + 2u * 7u);

  // With no server running the families are still declared, with no samples.
  const std::string empty = MetricsText(ProcessMetrics{}, {});
  EXPECT_NE(empty.find("# TYPE chorvalix_server_players gauge\n"), std::string::npos);
  EXPECT_EQ(empty.find("chorvalix_server_players{"), std::string::npos);
}

}  // namespace
}  // namespace web
