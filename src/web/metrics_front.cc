#include "web/metrics_front.h"

#include <charconv>
#include <exception>

#include "base/log.h"
#include "web/http_listener.h"
#include "web/metrics_request.h"

namespace web {
namespace {

using base::MessageDepth;
using base::MessageType;

constexpr std::string_view kCategory = "METRICS";
// A scrape is one small GET: these bounds leave room for any client and nothing more.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBodyBytes = 4 * 1024;
constexpr std::chrono::milliseconds kIoTimeout{10'000};

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || error != std::errc() ||
        end != part.data() + part.size() || value > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ip = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (!IsDottedIpv4(ip) || port_text.empty() || error != std::errc() ||
      end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  return ListenAddress{std::string(ip), static_cast<std::uint16_t>(port)};
}

MetricsFront::MetricsFront() : listener_(std::make_unique<HttpListener>()) {}

MetricsFront::~MetricsFront() { Stop(); }

bool MetricsFront::Init(std::string_view address,
                        std::chrono::steady_clock::time_point process_start,
                        std::function<std::size_t()> web_sessions) {
  const std::optional<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed) {
    base::Log(MessageType::kError, MessageDepth::kAll, kCategory,
              "MetricsFront: \"" + std::string(address).substr(0, 64) +
                  "\" is no IPv4 address and port (a.b.c.d:port); the endpoint stays off");
    return false;
  }
  process_start_ = process_start;
  web_sessions_ = std::move(web_sessions);
  HttpListener::Limits limits;
  limits.max_connections = kMaxConnections;
  limits.max_header_bytes = kMaxHeaderBytes;
  limits.max_body_bytes = kMaxBodyBytes;
  limits.io_timeout = kIoTimeout;
  limits.log_category = std::string(kCategory);
  limits.limit_warning = "MetricsFront: connection limit reached, new connections are answered 503";
  try {
    listener_->Listen(parsed->ip, parsed->port, std::move(limits),
                      [this](const HttpRequest& request, const std::string&) {
                        return AnswerMetricsRequest(request, [this] {
                          return CurrentMetricsText(process_start_,
                                                    web_sessions_ ? web_sessions_() : 0);
                        });
                      });
  } catch (const std::exception& e) {
    base::Log(MessageType::kError, MessageDepth::kAll, kCategory,
              "MetricsFront: cannot listen on " + parsed->ip + ":" + std::to_string(parsed->port) +
                  ": " + e.what());
    return false;
  }
  base::Log(MessageType::kAll, MessageDepth::kInfo, kCategory,
            "Metrics endpoint listening on http://" + parsed->ip + ":" +
                std::to_string(listener_->Port()) + "/metrics");
  return true;
}

void MetricsFront::Stop() { listener_->Stop(); }

std::uint16_t MetricsFront::Port() const { return listener_->Port(); }

}  // namespace web
