#include "web/metrics_front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "web/metrics_request.h"
#include "web/web_test_fixture.h"

namespace web {
namespace {

TEST(MetricsFrontTest, ListenAddressIsADottedIpv4AddressAndAPort) {
  struct Case {
    const char* text;
    bool valid;
    const char* ip;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9467", true, "127.0.0.1", 9467},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"10.1.2.3:65535", true, "10.1.2.3", 65535},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {":9467", false, "", 0},
      {"localhost:9467", false, "", 0},
      {"256.0.0.1:9467", false, "", 0},
      {"1.2.3:9467", false, "", 0},
      {"1.2.3.4.5:9467", false, "", 0},
      {"1..3.4:9467", false, "", 0},
      {"127.0.0.1:94x7", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"[::1]:9467", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ListenAddress> parsed = ParseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->ip, c.ip);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(MetricsFrontTest, OnlyGetOfTheMetricsPathIsAnswered) {
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
  };
  const Case cases[] = {
      {http::verb::get, "/metrics", 200},  {http::verb::get, "/metrics?name[]=x", 200},
      {http::verb::head, "/metrics", 404}, {http::verb::post, "/metrics", 404},
      {http::verb::get, "/metrics/", 404}, {http::verb::get, "/", 404},
      {http::verb::get, "/METRICS", 404},  {http::verb::get, "/stats.json", 404},
  };
  int made = 0;
  const auto text = [&] {
    ++made;
    return std::string("chorvalix_servers_running 1\n");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest request(c.method, c.target, 11);
    const HttpAnswer answer = AnswerMetricsRequest(request, text);
    EXPECT_EQ(answer.response.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.response[http::field::content_type],
                "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(answer.response[http::field::cache_control], "no-store");
      EXPECT_EQ(answer.response.body(), "chorvalix_servers_running 1\n");
    }
    EXPECT_FALSE(answer.close);  // keep-alive, as HTTP/1.1 asks
  }
  EXPECT_EQ(made, 2);  // figures are gathered only for what is answered with them

  HttpRequest closing(http::verb::get, "/metrics", 11);
  closing.keep_alive(false);
  EXPECT_TRUE(AnswerMetricsRequest(closing, text).close);
  const HttpAnswer failed =
      AnswerMetricsRequest(closing, []() -> std::string { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed.response.result_int(), 500u);
}

class MetricsFrontSocketTest : public testing_web::WebTest {
 protected:
  // One GET over a fresh connection; the whole answer as text.
  std::string Get(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request =
          "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char chunk[4096];
      for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }
};

TEST_F(MetricsFrontSocketTest, ServesTheRunningServersFiguresAndRefusesBadAddresses) {
  MetricsFront front;
  ASSERT_TRUE(front.Init("127.0.0.1:0", std::chrono::steady_clock::now(), [] { return 7; }));
  ASSERT_NE(front.Port(), 0);
  const std::string answer = Get(front.Port(), "/metrics");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\nchorvalix_servers_running 1\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nchorvalix_web_sessions 7\n"), std::string::npos);
  EXPECT_NE(answer.find("\nchorvalix_server_players{server_id=\"server_cfg Test\",udp_port=\"" +
                        std::to_string(port_) + "\"} 0\n"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(Get(front.Port(), "/index.html").starts_with("HTTP/1.1 404 Not Found\r\n"));

  MetricsFront busy;  // the same port again
  EXPECT_FALSE(busy.Init("127.0.0.1:" + std::to_string(front.Port()),
                         std::chrono::steady_clock::now(), nullptr));
  MetricsFront invalid;
  EXPECT_FALSE(invalid.Init("localhost:9467", std::chrono::steady_clock::now(), nullptr));
  EXPECT_EQ(invalid.Port(), 0);
  const std::vector<std::string> lines = log_->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("ERROR|All|METRICS|MetricsFront: cannot listen on 127.0.0.1:");
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("ALL|Info|METRICS|Metrics endpoint listening on http://127.0.0.1:");
  }));

  const std::uint16_t port = front.Port();
  front.Stop();
  EXPECT_EQ(front.Port(), 0);
  EXPECT_EQ(Get(port, "/metrics"), "");  // nothing listens any more
}

}  // namespace
}  // namespace web
