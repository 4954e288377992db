#include "web/templates.h"

#include <exception>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/server_functions.h"
#include "storage/freebase_users.h"
#include "web/figures_format.h"
#include "web/settings_note.h"
#include "web/web_paths.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using base::MessageDepth;
using base::MessageType;

constexpr std::string_view kCategory = "WEBINTERFACE";
constexpr std::string_view kIncludeMarker = "%%INCLUDE%";
constexpr std::string_view kClientListMarker = "%!SERVERCFG_DATABASE_CLIENT_MANAGER_CLIENTLIST!%";
constexpr std::string_view kDropDownMarker = "%!SERVERCFG_SERVER_MANAGER_SERVERDROPDOWNLIST!%";
constexpr std::string_view kClientRowFile = "database_client_manager_clientlist.html";
constexpr std::string_view kServerChoicesMarker = "%!SERVER_CHOICES!%";
constexpr std::string_view kRecentAuditMarker = "%!RECENT_AUDIT_LINES!%";

// Runs `body`; an exception is logged as "<operation> Exception: <message>" and swallowed.
template <typename Body>
void Guarded(std::string_view operation, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    LogWebException(operation, e.what());
  } catch (...) {
    LogWebException(operation, "unknown error");
  }
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// First position of `needle` in `text` at or after `from`, ASCII case ignored. Every marker
// begins with "%", so the scan jumps from one "%" to the next instead of folding each byte.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
  if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
  const std::size_t last = text.size() - needle.size();
  const char first = LowerAscii(needle[0]);
  const bool first_has_case = first >= 'a' && first <= 'z';
  for (std::size_t at = from; at <= last; ++at) {
    if (!first_has_case) {
      at = text.find(first, at);
      if (at == std::string_view::npos || at > last) return std::string_view::npos;
    } else if (LowerAscii(text[at]) != first) {
      continue;
    }
    std::size_t i = 1;
    while (i < needle.size() && LowerAscii(text[at + i]) == LowerAscii(needle[i])) ++i;
    if (i == needle.size()) return at;
  }
  return std::string_view::npos;
}

// Every occurrence of `name` (ASCII case ignored) replaced by `value`, in one left-to-right pass:
// a value is never searched again for the same name.
void ReplaceAll(std::string& text, std::string_view name, std::string_view value) {
  std::size_t at = FindNoCase(text, name);
  if (at == std::string::npos) return;
  std::string result;
  result.reserve(text.size() + value.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = FindNoCase(text, name, from)) {
    result.append(text, from, at - from);
    result.append(value);
    from = at + name.size();
  }
  result.append(text, from);
  text = std::move(result);
}

bool ContainsNoCase(std::string_view text, std::string_view name) {
  return FindNoCase(text, name) != std::string_view::npos;
}

// A value from the request, the session, the settings or the accounts, escaped where it lands.
void ReplaceValue(std::string& text, std::string_view name, std::string_view value) {
  ReplaceAll(text, name, HtmlEscape(value));
}

// The path of `name` inside the document folder, or nothing when the name would leave it.
std::optional<fs::path> ResolveInRoot(const WebContext& context, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string relative(name);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  const fs::path path(relative);
  for (const fs::path& segment : path) {
    if (segment == "..") return std::nullopt;
  }
  // The same check as a requested document gets: a symbolic link that leads out of the folder
  // is outside too.
  const ResolvedPath resolved = ResolveDocumentPath(context.root, "/" + relative);
  if (!resolved.inside) return std::nullopt;
  return resolved.path;
}

// A stored time of zero (30 December 1899) is what an account holds for a change that never
// happened; it reads as "never" rather than as a date.
std::string DateTimeText(const WebContext& context, base::DateTime value) {
  if (value == 0) return "never";
  return base::FormatDateTime(value, context.date_time_format);
}

// A box address goes into an href. The commands only ever pass relative addresses; anything
// with a scheme ("javascript:", "http:") or a host ("//host") came from a crafted link and is
// replaced by the start page. Browsers ignore blanks and control bytes inside a scheme, so
// those are dropped before the check.
std::string SafeBoxAddress(std::string_view address) {
  std::string squeezed;
  for (char c : address) {
    if (static_cast<unsigned char>(c) > ' ' && c != 0x7F) squeezed += c;
  }
  const std::size_t scheme_end = squeezed.find(':');
  const std::size_t path_start = squeezed.find_first_of("/?#");
  const bool has_scheme = scheme_end != std::string::npos && scheme_end < path_start;
  const bool has_host = squeezed.size() >= 2 && (squeezed[0] == '/' || squeezed[0] == '\\') &&
                        (squeezed[1] == '/' || squeezed[1] == '\\');
  if (has_scheme || has_host) return "index.html";
  return std::string(address);
}

// What the page shows of the chosen server, copied under its locks so that the page is built
// without holding them.
struct ServerView {
  std::string id;
  host::ServerSettings settings;
  host::ServerStatistics stats;
};

std::optional<ServerView> ViewChosenServer(const WebRequest& request) {
  const std::optional<host::ServerSummary> server = FindChosenServer(request);
  if (!server) return std::nullopt;
  const std::optional<host::ServerDetails> details =
      host::ServerDirectory().Details({server->id, server->instance});
  if (!details) return std::nullopt;
  return ServerView{details->summary.id, details->settings, details->figures};
}

const char* Checked(bool on) { return on ? "checked" : ""; }

void SetServerVariables(std::string& text, const ServerView& server) {
  const host::ServerSettings& s = server.settings;
  const host::ServerStatistics& stats = server.stats;
  const std::pair<std::string_view, std::string> values[] = {
      {"%%SERVERID%%", server.id},
      {"%%SERVERNAME%%", s.server_name.str()},
      {"%%SERVERPLATFORM%%", s.platform.str()},
      {"%%SERVERWELCOMEMESSAGE%%", s.server_welcome_message.str()},
      {"%%SERVERVERSIONMAJOR%%", std::to_string(s.version_major)},
      {"%%SERVERVERSIONMINOR%%", std::to_string(s.version_minor)},
      {"%%SERVERVERSIONRELEASE%%", std::to_string(s.version_release)},
      {"%%SERVERVERSIONBUILD%%", std::to_string(s.version_build)},
      {"%%SERVERMAXUSERS%%", std::to_string(s.server_max_users)},
      {"%%SERVERPASSWORD%%", s.server_password.str()},
      {"%%SERVERWEBPOSTLINKURL%%", s.web_post_link_url.str()},
      {"%%SERVERUPTIME%%", base::FormatUptime(stats.uptime_seconds)},
      {"%%SERVERUDPPORT%%", std::to_string(s.server_udp_port)},
      {"%%CURRENTUSERS%%", std::to_string(stats.current_users)},
      {"%%CURRENTCHANNELS%%", std::to_string(stats.current_channels)},
      {"%%SERVERPACKETSSEND%%", std::to_string(stats.packets_sent)},
      {"%%SERVERBYTESSEND%%", std::to_string(stats.bytes_sent)},
      {"%%SERVERPACKETSRECEIVED%%", std::to_string(stats.packets_received)},
      {"%%SERVERBYTESRECEIVED%%", std::to_string(stats.bytes_received)},
      {"%%SERVERBYTESSEND_READABLE%%", ReadableBytes(stats.bytes_sent)},
      {"%%SERVER_SETTINGS_NOTE%%", SettingsNoteText(server.id)},
      {"%%SERVERBYTESRECEIVED_READABLE%%", ReadableBytes(stats.bytes_received)},
      {"%%SERVERCFG_CODEC_Celp51_SELECTED%%", Checked(s.allow_codec_celp51)},
      {"%%SERVERCFG_CODEC_Celp63_SELECTED%%", Checked(s.allow_codec_celp63)},
      {"%%SERVERCFG_CODEC_GSM148_SELECTED%%", Checked(s.allow_codec_gsm148)},
      {"%%SERVERCFG_CODEC_GSM164_SELECTED%%", Checked(s.allow_codec_gsm164)},
      {"%%SERVERCFG_CODEC_WindowsCELP52_SELECTED%%", Checked(s.allow_codec_windows_celp52)},
  };
  for (const auto& [name, value] : values) ReplaceValue(text, name, value);

  if ((s.server_type & host::kServerTypeClan) != 0) {
    ReplaceAll(text, "%%SERVERTYPE%%", "Clan Server");
    ReplaceAll(text, "%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%", "selected");
    ReplaceAll(text, "%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%", "");
  } else if ((s.server_type & host::kServerTypePublic) != 0) {
    ReplaceAll(text, "%%SERVERTYPE%%", "Public Server");
    ReplaceAll(text, "%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%", "");
    ReplaceAll(text, "%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%", "selected");
  } else {
    ReplaceAll(text, "%%SERVERTYPE%%", "Invalid Server Type");
  }
  const bool anyone_channels = (s.server_flags & host::kServerFlagAnyoneRegistersChannels) != 0;
  ReplaceAll(text, "%%SERVERCHANNELREGISTERMODE%%", anyone_channels ? "anyone" : "admin");
  ReplaceAll(text, "%%SERVERCFG_SERVERCHANNELREGISTERMODE_ANYONE_SELECTED%%",
             anyone_channels ? "selected" : "");
  ReplaceAll(text, "%%SERVERCFG_SERVERCHANNELREGISTERMODE_ADMIN_SELECTED%%",
             anyone_channels ? "" : "selected");
  const bool anyone_registers = (s.server_flags & host::kServerFlagAnyoneRegisters) != 0;
  ReplaceAll(text, "%%SERVERREGISTERTYPE%%", anyone_registers ? "anyone" : "none");
  ReplaceAll(text, "%%SERVERCFG_SERVERREGISTERTYPE_ANYONE_SELECTED%%",
             anyone_registers ? "selected" : "");
  ReplaceAll(text, "%%SERVERCFG_SERVERREGISTERTYPE_NONE_SELECTED%%",
             anyone_registers ? "" : "selected");
  ReplaceAll(text, "%%SERVERUSERSONLINE%%", std::to_string(stats.current_users));
  ReplaceAll(text, "%%SERVERCHANNELS%%", std::to_string(stats.current_channels));
}

void SetAccountVariables(const WebContext& context, std::string& text,
                         const storage::UserAccount& account) {
  ReplaceValue(text, "%%SELECTED_CLIENT_LOGINNAME%%", account.login_name);
  ReplaceValue(text, "%%SELECTED_CLIENT_REGISTEREDBY%%", account.registered_by);
  ReplaceValue(text, "%%SELECTED_CLIENT_LOGINS%%", std::to_string(account.logins));
  ReplaceValue(text, "%%SELECTED_CLIENT_LASTUPDATED%%",
               DateTimeText(context, account.last_changed));
  ReplaceValue(text, "%%SELECTED_CLIENT_REGISTERED%%", DateTimeText(context, account.created));
  ReplaceAll(text, "%%SERVERCFG_CLIENT_RIGHTS_SERVERADMIN_SELECTED%%",
             Checked(account.server_privileges & storage::kPrivilegeServerAdmin));
  ReplaceAll(text, "%%SERVERCFG_CLIENT_RIGHTS_SUPERSERVERADMIN_SELECTED%%",
             Checked(account.server_privileges & storage::kPrivilegeWebSuperAdmin));
}

void SetToggles(std::string& text, std::string_view condition, bool holds) {
  ReplaceAll(text, "%!COMMENT_ON_" + std::string(condition) + "!%", holds ? "<!--" : "");
  ReplaceAll(text, "%!COMMENT_OFF_" + std::string(condition) + "!%", holds ? "-->" : "");
}

void SetBoxVariables(std::string& text, const WebRequest& request) {
  struct BoxVariable {
    std::string_view name;
    std::string_view parameter;
    bool address;
  };
  static constexpr BoxVariable kBoxVariables[] = {
      {"%%ERROR_TITLE%%", "error_title", false},
      {"%%ERROR_TEXT%%", "error_text", false},
      {"%%ERROR_URL%%", "error_url", true},
      {"%%OK_TITLE%%", "ok_title", false},
      {"%%OK_TEXT%%", "ok_text", false},
      {"%%OK_URL%%", "ok_url", true},
      {"%%CHOICE_TITLE%%", "choice_title", false},
      {"%%CHOICE_TEXT%%", "choice_text", false},
      {"%%CHOICE_URL_YES%%", "choice_url_yes", true},
      {"%%CHOICE_YES%%", "choice_yes", false},
      {"%%CHOICE_URL_NO%%", "choice_url_no", true},
      {"%%CHOICE_NO%%", "choice_no", false},
  };
  for (const BoxVariable& variable : kBoxVariables) {
    const std::string value = request.params.Get(variable.parameter);
    ReplaceValue(text, variable.name, variable.address ? SafeBoxAddress(value) : value);
  }
}

// The value as it goes into a box address: see DisplayError in the header for what is encoded.
std::string EncodeBoxValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%' || c == '&' || c == '#' || c == '+') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// "<page>?<name>=<value>&<name>=<value>..." with each value encoded.
void RedirectToBox(WebResponse& response, std::string_view page,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string target(page);
  char separator = '?';
  for (const auto& [name, value] : fields) {
    target += separator;
    target += name;
    target += '=';
    target += EncodeBoxValue(value);
    separator = '&';
  }
  response.Redirect(std::move(target));
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '%':
        out += "&#37;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<host::ServerSummary> FindChosenServer(const WebRequest& request) {
  if (!request.auth) return std::nullopt;
  const std::string& id = request.auth->server_id;
  if (id.empty()) return std::nullopt;
  return host::ServerDirectory().Find({id});
}

bool FileCheck(const WebContext& context, std::string_view name) {
  bool exists = false;
  Guarded("FileCheck", [&] {
    const std::optional<fs::path> path = ResolveInRoot(context, name);
    exists = path && fs::is_regular_file(*path);
  });
  return exists;
}

std::string LoadFile(const WebContext& context, std::string_view name) {
  std::string text;
  Guarded("LoadFile", [&] {
    const std::optional<fs::path> path = ResolveInRoot(context, name);
    if (!path || !fs::is_regular_file(*path)) return;
    std::ifstream file(*path, std::ios::binary);
    std::ostringstream whole;
    whole << file.rdbuf();
    const std::string content = whole.str();
    // Lines end at CR LF, LF or CR; each line is written back with CR LF.
    for (std::size_t begin = 0; begin < content.size();) {
      std::size_t end = content.find_first_of("\r\n", begin);
      if (end == std::string::npos) end = content.size();
      text.append(content, begin, end - begin);
      text += "\r\n";
      if (end < content.size() && content[end] == '\r' && end + 1 < content.size() &&
          content[end + 1] == '\n') {
        ++end;
      }
      begin = end + 1;
    }
  });
  return text;
}

std::string ParseCommands(const WebContext& context, std::string text) {
  Guarded("ParseCommands", [&] {
    std::size_t expansions = 0;
    for (std::size_t at; (at = text.find(kIncludeMarker)) != std::string::npos;) {
      const std::size_t name_begin = at + kIncludeMarker.size();
      const std::size_t name_end = text.find('%', name_begin);
      if (name_end == std::string::npos) return;  // unclosed: the rest stays as written
      if (++expansions > kMaxIncludeExpansions || text.size() > kMaxExpandedPageSize) {
        throw std::length_error("include limit reached");
      }
      const std::string name = text.substr(name_begin, name_end - name_begin);
      const std::string directive = std::string(kIncludeMarker) + name + "%";
      // The exact-capitals directive at `at` matches too, so a match always exists at or
      // before it and the search need not look further.
      const std::size_t first =
          FindNoCase(std::string_view(text).substr(0, at + directive.size()), directive);
      text.replace(first, directive.size(), LoadFile(context, name));
    }
  });
  return text;
}

std::string CreateServerDropDownList() {
  std::string options;
  Guarded("CreateServerDropDownList", [&] {
    for (const host::ServerSummary& server : host::ServerDirectory().Servers()) {
      const std::string port = std::to_string(server.port);
      options += options.empty() ? "<option selected value=\"" : "<option value=\"";
      options += port + "\">" + port + " " + HtmlEscape(server.id) + "</option>";
    }
  });
  return options;
}

std::string CreateServerChoices(std::string_view selected_port) {
  std::string options;
  Guarded("CreateServerChoices", [&] {
    for (const host::ServerSummary& server : host::ServerDirectory().Servers()) {
      const std::string port = std::to_string(server.port);
      options += "<option value=\"" + port + "\"" + (port == selected_port ? " selected" : "") +
                 ">" + HtmlEscape(server.name.empty() ? "(no name)" : server.name) + " (port " +
                 port + ")</option>";
    }
  });
  return options;
}

std::string CreateRecentAuditList() {
  std::string items;
  Guarded("CreateRecentAuditList", [&] {
    const std::vector<base::AuditLine> lines = base::RecentAuditLines();
    // Newest first: the page answers "what was done lately".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      items += std::string("<li") + (it->refused ? " class=\"refused\"" : "") + "><time>" +
               HtmlEscape(it->time) + "</time> <span class=\"category\">" +
               HtmlEscape(it->category) + "</span> " + HtmlEscape(it->text) + "</li>";
    }
    if (items.empty()) items = "<li class=\"none\">Nothing yet since the server started.</li>";
  });
  return items;
}

std::string CreateDataBaseClientList(const WebContext& context, std::string_view server_id,
                                     WebResponse& response) {
  std::string rows;
  Guarded("CreateDataBaseClientList", [&] {
    if (!FileCheck(context, kClientRowFile)) {
      DisplayError(response, "error occured",
                   base::FormatArgs("file %1 was not found", {kClientRowFile}), "index.html");
      return;
    }
    const std::optional<std::vector<storage::UserAccount>> accounts = storage::ListUsers(server_id);
    if (!accounts) return;
    const std::string row_template = LoadFile(context, kClientRowFile);
    for (const storage::UserAccount& account : *accounts) {
      std::string row = row_template;
      ReplaceValue(row, "%%CLIENT_NAME%%", account.nick_name);
      ReplaceValue(row, "%%CLIENT_LOGINNAME%%", account.login_name);
      ReplaceValue(row, "%%CLIENT_LASTUPDATED%%", DateTimeText(context, account.last_changed));
      ReplaceValue(row, "%%CLIENT_REGISTERED%%", DateTimeText(context, account.created));
      ReplaceValue(row, "%%CLIENT_LOGINS%%", std::to_string(account.logins));
      ReplaceValue(row, "%%CLIENT_REGISTEREDBY%%", account.registered_by);
      rows += row;
    }
  });
  return rows;
}

std::string SetVariables(const WebContext& context, std::string text, const WebRequest& request,
                         WebResponse& response) {
  Guarded("SetVariables", [&] {
    const std::optional<ServerView> server = ViewChosenServer(request);
    if (server) {
      SetToggles(text, "SERVER_SELECTED", true);
      SetToggles(text, "SERVER_NOT_SELECTED", false);
      SetServerVariables(text, *server);
      const std::string client = request.params.Get("client");
      if (!client.empty()) {
        if (auto account = storage::LoadUser(client, server->id, false)) {
          SetAccountVariables(context, text, *account);
        }
      }
      if (ContainsNoCase(text, kClientListMarker)) {
        ReplaceAll(text, kClientListMarker,
                   CreateDataBaseClientList(context, server->id, response));
      }
    } else {
      SetToggles(text, "SERVER_SELECTED", false);
      SetToggles(text, "SERVER_NOT_SELECTED", true);
      ReplaceAll(text, "%%SERVERNAME%%", "");
    }
    SetToggles(text, "NOT_SUPERSERVERADMIN", !(request.auth && request.auth->super_admin));
    if (ContainsNoCase(text, kDropDownMarker)) {
      ReplaceAll(text, kDropDownMarker, CreateServerDropDownList());
    }
    if (ContainsNoCase(text, kServerChoicesMarker)) {
      std::string selected_port = request.login_notice ? request.login_notice->server_port : "";
      if (selected_port.empty() && server) {
        selected_port = std::to_string(server->settings.server_udp_port);
      }
      ReplaceAll(text, kServerChoicesMarker, CreateServerChoices(selected_port));
    }
    // Only a super administrator's page carries the lines at all: a toggle would only hide them
    // in a comment that the page source still shows.
    if (ContainsNoCase(text, kRecentAuditMarker)) {
      ReplaceAll(text, kRecentAuditMarker,
                 request.auth && request.auth->super_admin ? CreateRecentAuditList() : "");
    }
    ReplaceValue(text, "%%LOGIN_FAILURE%%",
                 request.login_notice ? request.login_notice->failure : "");
    ReplaceValue(text, "%%LOGIN_USERNAME%%",
                 request.login_notice ? request.login_notice->user_name : "");
    SetBoxVariables(text, request);
    ReplaceValue(text, "%%LOGGEDINUSERNAME%%", request.auth ? request.auth->user_name : "");
    ReplaceValue(text, "%%CURRENT_DATETIME%%", DateTimeText(context, base::Now()));
  });
  return text;
}

bool Progress_FILE(const WebContext& context, const std::filesystem::path& path,
                   WebRequest& request, WebResponse& response) {
  bool handled = false;
  Guarded("Progress_FILE", [&] {
    if (!fs::is_regular_file(path)) {
      base::LogFmt(MessageType::kWarning, MessageDepth::kInfo, kCategory, "File not found: %1",
                   {path.string()});
      return;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream whole;
    whole << file.rdbuf();
    std::string page = ParseCommands(context, whole.str());
    response.body = SetVariables(context, std::move(page), request, response);
    response.content_type = "text/HTML";
    response.handled = true;
    handled = true;
  });
  return handled;
}

void DisplayError(WebResponse& response, std::string_view title, std::string_view text,
                  std::string_view url) {
  Guarded("DisplayError", [&] {
    RedirectToBox(response, "error_box.html",
                  {{"error_title", title}, {"error_text", text}, {"error_url", url}});
  });
}

void DisplayOk(WebResponse& response, std::string_view title, std::string_view text,
               std::string_view url) {
  Guarded("DisplayOk", [&] {
    RedirectToBox(response, "ok_box.html",
                  {{"ok_title", title}, {"ok_text", text}, {"ok_url", url}});
  });
}

void DisplayChoice(WebResponse& response, std::string_view title, std::string_view text,
                   std::string_view url_yes, std::string_view url_no, std::string_view yes_label,
                   std::string_view no_label) {
  Guarded("DisplayChoice", [&] {
    RedirectToBox(response, "choice_box.html",
                  {{"choice_title", title},
                   {"choice_text", text},
                   {"choice_url_yes", url_yes},
                   {"choice_url_no", url_no},
                   {"choice_yes", yes_label},
                   {"choice_no", no_label}});
  });
}

}  // namespace web
