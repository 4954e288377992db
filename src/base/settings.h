// Process-wide settings: paths from the command line and the [Main Config] and [WebPost]
// sections of the configuration file. Written only during startup, before the servers and front
// ends run; read without a lock afterwards from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

class IniFile;

struct MainConfig {
  std::int32_t http_server_port = 14534;
  bool http_server_enabled = true;
  // PEM files of the web administration's TLS: the certificate chain (the server's own
  // certificate first) and its private key. Both empty: plain HTTP. Both set: HTTPS only; a pair
  // that does not load keeps the web administration from starting.
  std::string http_server_certificate_file;
  std::string http_server_private_key_file;
  bool external_ip_detection = true;
  // The IP-echo page asked for the external address. Empty: no address is built in, so
  // detection stays off until the operator names one.
  std::string external_ip_check_url;
  std::string date_time_format = "dd-mm-yyyy hh:nn:ss";
  std::int32_t tcp_query_port = 51234;
  std::string bound_to_ip;  // empty: all local addresses
  // The metrics endpoint (Prometheus text format): off unless the operator turns it on, and
  // then on loopback unless the operator names another address, since it answers without login.
  bool metrics_enabled = false;
  std::string metrics_address = "127.0.0.1:9467";  // IPv4 address ":" port
  // Sender threads per virtual server, 1 to kMaxSenderThreads; 0 (the default) means one per
  // core besides the one that relays (SenderThreadCount). Connections are split among them by
  // player id.
  std::int32_t sender_threads = 0;
};

inline constexpr std::int32_t kMaxSenderThreads = 16;

// The number of sender threads each virtual server runs: "SenderThreads" as read, or when that
// is 0 the number of cores less one (at least 1), never more than kMaxSenderThreads.
std::size_t SenderThreadCount(const MainConfig& main);

struct WebPostConfig {
  std::string admin_email = "na";
  std::string isp_link_url = "na";
  std::string isp_name = "Private";
  std::string isp_country = "Earth";
  bool enabled = true;
  std::string post_url;
};

struct ProcessSettings {
  std::string db_path;
  std::string ini_path;
  std::string log_path;
  std::string httpdocs_path;
  std::string pid_path;
  std::string admin_password;
  // The built-in public list address. Empty: the process contacts no host that the operator
  // did not name.
  std::string default_post_url;
  MainConfig main;
  WebPostConfig web_post;
};

// The one instance of the process.
ProcessSettings& Settings();

// Resets both sections to their defaults and reads them in the configured order; a "PostURL"
// equal to `default_post_url` becomes empty. A "SenderThreads" that is not an integer from 0 to
// kMaxSenderThreads reads as 0 (the default), or as the maximum when above it, with one WARNING
// log line.
void ReadMainSettings(const IniFile& ini, const std::string& default_post_url, MainConfig& main,
                      WebPostConfig& web_post);
// Writes every key of [Main Config] and [WebPost] back, in order (the caller flushes).
void WriteMainSettings(IniFile& ini, const MainConfig& main, const WebPostConfig& web_post);

}  // namespace base
