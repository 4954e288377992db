// MetricsFront: the metrics endpoint. "GET /metrics" answers the process's and every running
// server's figures in the Prometheus text exposition format 0.0.4; anything else gets 404. It
// asks for no login, so it is off unless [Main Config] "MetricsEnabled" is 1 and listens on
// "MetricsAddress" (loopback by default). Runs on the shared HTTP listener (http_listener.h):
// one accept thread and a thread per connection, at most kMaxConnections. Created by startup
// after the web administration and destroyed first at shutdown; Init, Stop and the destructor
// run on one thread (the main thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace web {

class HttpListener;

struct ListenAddress {
  std::string ip;  // dotted IPv4
  std::uint16_t port = 0;
};

// "a.b.c.d:port" with a dotted IPv4 address and a port of 0 to 65535; nothing otherwise.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

class MetricsFront {
 public:
  static constexpr std::size_t kMaxConnections = 16;

  MetricsFront();
  // Stop().
  ~MetricsFront();
  MetricsFront(const MetricsFront&) = delete;
  MetricsFront& operator=(const MetricsFront&) = delete;

  // Listens on `address` ("a.b.c.d:port"). `process_start` is when the process started (for
  // its uptime); `web_sessions` gives the web administration's session count (null: 0), and is
  // called on the connection threads until Stop returns. Logs where it listens and returns
  // true; logs why and returns false, with nothing left running, when the address is not one
  // or cannot be used.
  bool Init(std::string_view address, std::chrono::steady_clock::time_point process_start,
            std::function<std::size_t()> web_sessions);
  // Ends every connection and joins every thread. Idempotent; never throws.
  void Stop();
  // The port listened on after a successful Init.
  std::uint16_t Port() const;

 private:
  std::chrono::steady_clock::time_point process_start_;
  std::function<std::size_t()> web_sessions_;
  std::unique_ptr<HttpListener> listener_;
};

}  // namespace web
