#include "base/settings.h"

#include <algorithm>
#include <thread>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/server_functions.h"

namespace base {
namespace {

constexpr const char* kMain = "Main Config";
constexpr const char* kWebPost = "WebPost";

std::string Cut(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::int32_t ReadSenderThreads(const IniFile& ini) {
  const std::string text = Trim(ini.ReadString(kMain, "SenderThreads", ""));
  std::int32_t value = 0;
  if (text.empty()) return 0;
  if (!IniFile::ParseInteger(text, value) || value < 0) {
    LogFmt(MessageType::kWarning, MessageDepth::kImportant, "SERVER",
           "SenderThreads: invalid value \"%1\", the default is used", {text});
    return 0;
  }
  if (value > kMaxSenderThreads) {
    LogFmt(MessageType::kWarning, MessageDepth::kImportant, "SERVER",
           "SenderThreads: %1 is more than %2, %2 sender threads are used",
           {text, std::to_string(kMaxSenderThreads)});
    return kMaxSenderThreads;
  }
  return value;
}

}  // namespace

ProcessSettings& Settings() {
  static ProcessSettings settings;
  return settings;
}

void ReadMainSettings(const IniFile& ini, const std::string& default_post_url, MainConfig& main,
                      WebPostConfig& web_post) {
  main = MainConfig{};
  web_post = WebPostConfig{};
  main.http_server_port = ini.ReadInteger(kMain, "HTTPServer Port", main.http_server_port);
  main.http_server_enabled = ini.ReadBool(kMain, "HTTPServer Enabled", main.http_server_enabled);
  main.http_server_certificate_file =
      Trim(ini.ReadString(kMain, "HTTPServer CertificateFile", main.http_server_certificate_file));
  main.http_server_private_key_file =
      Trim(ini.ReadString(kMain, "HTTPServer PrivateKeyFile", main.http_server_private_key_file));
  main.external_ip_detection =
      ini.ReadBool(kMain, "ExternalIPDectection", main.external_ip_detection);
  main.external_ip_check_url =
      Trim(ini.ReadString(kMain, "ExternalIPCheckURL", main.external_ip_check_url));
  main.date_time_format = ini.ReadString(kMain, "DateTimeFormat", main.date_time_format);
  main.tcp_query_port = ini.ReadInteger(kMain, "TCPQueryPort", main.tcp_query_port);
  main.bound_to_ip = Trim(ini.ReadString(kMain, "BoundToIp", main.bound_to_ip));
  main.metrics_enabled = ini.ReadBool(kMain, "MetricsEnabled", main.metrics_enabled);
  main.metrics_address = Trim(ini.ReadString(kMain, "MetricsAddress", main.metrics_address));
  main.sender_threads = ReadSenderThreads(ini);

  web_post.admin_email = Cut(Trim(ini.ReadString(kWebPost, "AdminEmail", web_post.admin_email)), 255);
  web_post.isp_link_url =
      Cut(Trim(ini.ReadString(kWebPost, "ISPLinkURL", web_post.isp_link_url)), 255);
  web_post.isp_name = Cut(Trim(ini.ReadString(kWebPost, "ISPName", web_post.isp_name)), 29);
  web_post.isp_country =
      Cut(Trim(ini.ReadString(kWebPost, "ISPCountry", web_post.isp_country)), 29);
  web_post.enabled = ini.ReadBool(kWebPost, "Enabled", web_post.enabled);
  web_post.post_url = Cut(Trim(ini.ReadString(kWebPost, "PostURL", web_post.post_url)), 255);

  // The built-in list is posted to anyway; naming it again would post twice.
  if (Trim(web_post.post_url) == Trim(default_post_url)) web_post.post_url.clear();
}

void WriteMainSettings(IniFile& ini, const MainConfig& main, const WebPostConfig& web_post) {
  ini.WriteBool(kMain, "ExternalIPDectection", main.external_ip_detection);
  ini.WriteString(kMain, "ExternalIPCheckURL", main.external_ip_check_url);
  ini.WriteInteger(kMain, "HTTPServer Port", main.http_server_port);
  ini.WriteBool(kMain, "HTTPServer Enabled", main.http_server_enabled);
  ini.WriteString(kMain, "HTTPServer CertificateFile", main.http_server_certificate_file);
  ini.WriteString(kMain, "HTTPServer PrivateKeyFile", main.http_server_private_key_file);
  ini.WriteString(kMain, "DateTimeFormat", main.date_time_format);
  ini.WriteInteger(kMain, "TCPQueryPort", main.tcp_query_port);
  ini.WriteString(kMain, "BoundToIp", main.bound_to_ip);
  ini.WriteBool(kMain, "MetricsEnabled", main.metrics_enabled);
  ini.WriteString(kMain, "MetricsAddress", main.metrics_address);
  ini.WriteInteger(kMain, "SenderThreads", main.sender_threads);
  ini.WriteString(kWebPost, "AdminEmail", web_post.admin_email);
  ini.WriteString(kWebPost, "ISPLinkURL", web_post.isp_link_url);
  ini.WriteString(kWebPost, "ISPName", web_post.isp_name);
  ini.WriteString(kWebPost, "ISPCountry", web_post.isp_country);
  ini.WriteBool(kWebPost, "Enabled", web_post.enabled);
  ini.WriteString(kWebPost, "PostURL", web_post.post_url);
}

std::size_t SenderThreadCount(const MainConfig& main) {
  std::int32_t count = main.sender_threads;
  if (count <= 0) {
    // The thread that relays a voice packet writes a share of its fan-out itself: with a sender
    // per remaining core, a spread fan-out never has more writers than the machine has cores.
    // On one or two cores that is one sender, which spreads nothing and costs no wake-up.
    const auto cores = static_cast<std::int32_t>(std::thread::hardware_concurrency());
    count = std::max(1, cores - 1);
  }
  return static_cast<std::size_t>(std::min(count, kMaxSenderThreads));
}

}  // namespace base
