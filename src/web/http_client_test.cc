#include "web/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace web {
namespace {

using std::chrono::steady_clock;

// A one-connection-at-a-time HTTP peer on 127.0.0.1: reads the request head, then sends
// `answer` and closes, or, when `answer` is empty, keeps the connection open and says nothing.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~LoopbackPeer() {
    thread_.request_stop();
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Connections() const { return connections_; }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::string head;
      char buffer[1024];
      for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (answer_.empty()) {
        held_.push_back(fd);
        continue;
      }
      EXPECT_EQ(::write(fd, answer_.data(), answer_.size()), static_cast<ssize_t>(answer_.size()));
      ::close(fd);
    }
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // serving thread only, then the destructor
  std::jthread thread_;
};

std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitHttpClients(); }
};

TEST_F(HttpClientTest, GetKeepsTheAnswerUpToItsLimit) {
  LoopbackPeer peer(Answer(200, "IP=192.0.2.1\r\n"));
  HttpClient client("", {});
  HttpResult result = client.Get(peer.Url("/ip"), 64);
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "IP=192.0.2.1\r\n");

  // One byte over the limit fails instead of keeping a cut answer.
  HttpResult too_long = client.Get(peer.Url("/ip"), 13);
  EXPECT_FALSE(too_long.ok);
}

TEST_F(HttpClientTest, ErrorStatusIsAFailure) {
  LoopbackPeer peer(Answer(404, "no"));
  HttpClient client("", {});
  HttpResult result = client.PostForm(peer.Url("/list"), "a=1");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status, 404);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  HttpClient client("", {});
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/",
                          "dict://127.0.0.1/", "telnet://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    HttpResult result = client.Get(url, 1024);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.body.empty());
  }
}

TEST_F(HttpClientTest, StopAbortsARequestThatGetsNoAnswer) {
  LoopbackPeer silent("");
  std::stop_source stop;
  HttpClient client("", stop.get_token());
  std::jthread stopper([&] {
    // Bounded: the request must have connected before the stop is worth anything.
    for (int i = 0; i < 200 && silent.Connections() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  });
  const auto started = steady_clock::now();
  HttpResult result = client.PostForm(silent.Url("/list"), "a=1");
  const auto took = steady_clock::now() - started;
  stopper.join();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(silent.Connections(), 1);
  EXPECT_LT(took, std::chrono::seconds(3));  // the real time-out is 30 s

  // Once stopped, no new request leaves.
  EXPECT_FALSE(client.PostForm(silent.Url("/list"), "a=1").ok);
  EXPECT_EQ(silent.Connections(), 1);
}

}  // namespace
}  // namespace web
