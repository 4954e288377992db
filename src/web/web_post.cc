#include "web/web_post.h"

#include <exception>

#include "base/log.h"
#include "base/server_functions.h"
#include "base/settings.h"
#include "host/server_directory.h"
#include "web/http_client.h"

namespace web {
namespace {

using base::MessageDepth;
using base::MessageType;

constexpr std::chrono::milliseconds kDefaultWait{150000};
constexpr std::chrono::milliseconds kWaitSlice{250};

bool IsAsciiAlphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string EncodeFormValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size() * 3);
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiAlphanumeric(c)) {
      encoded += ch;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

std::string EncodeForm(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (value.empty()) continue;
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += EncodeFormValue(value);
  }
  return body;
}

FormFields BuildFormFields(const base::ProcessSettings& settings, const ServerDescription& server) {
  const base::WebPostConfig& web_post = settings.web_post;
  return {
      {"server_adminemail", web_post.admin_email},
      {"server_isplinkurl", web_post.isp_link_url},
      {"server_ispname", web_post.isp_name},
      {"server_ispcountry", web_post.isp_country},
      {"server_platform", server.platform},
      {"server_version_major", std::to_string(server.version_major)},
      {"server_version_minor", std::to_string(server.version_minor)},
      {"server_version_release", std::to_string(server.version_release)},
      {"server_version_build", std::to_string(server.version_build)},
      {"server_port", std::to_string(server.udp_port)},
      {"server_name", server.name},
      {"server_uptime", std::to_string(server.uptime_seconds)},
      {"server_password", server.has_password ? "1" : "0"},
      // Only the clan bit and the freeware bit decide; the lists know two kinds of each.
      {"server_type1", (server.server_type & 1) != 0 ? "clan" : "public"},
      {"server_type2", (server.server_type & 4) != 0 ? "freeware" : "commercial"},
      {"clients_current", std::to_string(server.clients_current)},
      {"clients_maximum", std::to_string(server.clients_maximum)},
      {"channels_current", std::to_string(server.channels_current)},
      {"server_linkurl", server.link_url},
      {"server_queryport", std::to_string(settings.main.tcp_query_port)},
  };
}

std::optional<ServerDescription> DescribeServer(std::string_view server_id) {
  const std::optional<host::ServerDetails> details =
      host::ServerDirectory().Details({std::string(server_id)});
  if (!details) return std::nullopt;
  const host::ServerStatistics& stats = details->figures;
  const host::ServerSettings& s = details->settings;
  ServerDescription d;
  d.uptime_seconds = stats.uptime_seconds;
  d.clients_current = stats.current_users;
  d.channels_current = stats.current_channels;
  d.platform = s.platform.str();
  d.version_major = s.version_major;
  d.version_minor = s.version_minor;
  d.version_release = s.version_release;
  d.version_build = s.version_build;
  d.udp_port = s.server_udp_port;
  d.name = s.server_name.str();
  d.has_password = !s.server_password.empty();
  d.server_type = s.server_type;
  d.clients_maximum = s.server_max_users;
  d.link_url = s.web_post_link_url.str();
  return d;
}

void PostAllServers(const std::vector<std::string>& server_ids,
                    const base::ProcessSettings& settings, const DescribeFunction& describe,
                    const PostFunction& post, std::stop_token stop) {
  const std::string default_url = base::Trim(settings.default_post_url);
  const std::string post_url = base::Trim(settings.web_post.post_url);
  for (const std::string& id : server_ids) {
    if (stop.stop_requested()) return;
    std::optional<ServerDescription> server = describe(id);
    const std::string body = server ? EncodeForm(BuildFormFields(settings, *server)) : "";
    if (!default_url.empty()) post(default_url, body);
    if (!post_url.empty()) post(post_url, body);
    // Looked up again: the posts before may have taken long enough for it to stop.
    if (std::optional<ServerDescription> again = describe(id)) {
      const std::string own_url = base::Trim(again->link_url);
      if (!own_url.empty()) post(own_url, body);
    }
  }
}

std::chrono::milliseconds WebPostWait() {
  return base::MillisecondsFromEnvironment("CHORVALIX_WEBPOST_WAIT_MS", kDefaultWait);
}

TWebPost::TWebPost(const base::ProcessSettings& settings, std::chrono::milliseconds wait)
    : settings_(settings), wait_(wait), thread_([this](std::stop_token stop) { Run(stop); }) {}

TWebPost::~TWebPost() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool TWebPost::Wait(const std::stop_token& stop) {
  // Short slices as a plain sleep loop would take; the condition variable ends any slice as
  // soon as the stop is requested.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(wait_mutex_);
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kWaitSlice);
    wake_.wait_for(lock, stop, slice, [] { return false; });
  }
}

void TWebPost::Run(std::stop_token stop) {
  try {
    HttpClient client(settings_.main.bound_to_ip, stop);
    const PostFunction post = [&client](const std::string& url, const std::string& body) {
      client.PostForm(url, body);  // the answer and any failure are of no further use
    };
    while (!stop.stop_requested()) {
      if (!Wait(stop)) break;
      try {
        std::vector<std::string> ids;
        for (const host::ServerSummary& server : host::ServerDirectory().Servers()) {
          ids.push_back(server.id);
        }
        PostAllServers(ids, settings_, &DescribeServer, post, stop);
      } catch (...) {
        // A failed cycle is over; the next one starts afresh.
      }
      if (!Wait(stop)) break;
    }
  } catch (const std::exception& e) {
    base::Log(MessageType::kError, MessageDepth::kAll, "WebPost",
              std::string("TWebPost.Execute Exception: ") + e.what());
  } catch (...) {
    base::Log(MessageType::kError, MessageDepth::kAll, "WebPost",
              "TWebPost.Execute Exception: unknown");
  }
}

}  // namespace web
