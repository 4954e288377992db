#include "web/web_router.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/server_functions.h"
#include "host/server_directory.h"
#include "storage/freebase_users.h"
#include "web/admin_commands.h"
#include "web/operator_commands.h"
#include "web/operator_json.h"
#include "web/stats_json.h"
#include "web/web_paths.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using base::MessageDepth;
using base::MessageType;

constexpr std::string_view kCategory = "WEBINTERFACE";
constexpr std::string_view kLoginCommand = "LOGIN.CXCMD";
constexpr std::string_view kLogoutCommand = "LOGOUT.CXCMD";
// What the session page shows for the password: the page is for looking at a session, and a
// password in clear on it would be one shoulder or screenshot away from leaking.
constexpr std::string_view kMaskedPassword = "********";
// What a failed login leaves in the session for the login page to show once.
constexpr std::string_view kLoginFailureValue = "LoginFailure";
constexpr std::string_view kLoginNameTriedValue = "LoginNameTried";
constexpr std::string_view kLoginPortTriedValue = "LoginPortTried";
constexpr std::string_view kLoginWrong = "wrong login name or password";
constexpr std::string_view kLoginThrottled = "too many failed logins: try again in %1 seconds";

// The document without its leading "/", in capitals: commands are recognised by equality.
std::string CommandName(std::string_view document) {
  return base::UpperCase(document.empty() ? document : document.substr(1));
}

bool ContainsCommandSuffix(std::string_view text) {
  return base::LowerCase(text).find(".cxcmd") != std::string::npos;
}

void SendNotFound(WebResponse& response) {
  response.status = 404;
  response.content_type = "text/html";
  response.body = "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";
  response.handled = true;
}

void CountView(Session& session) {
  session.Update([](ParamList& values) {
    const std::string text = values.Get("NumViews");
    std::uint64_t views = 0;
    std::from_chars(text.data(), text.data() + text.size(), views);
    values.Set("NumViews", std::to_string(views + 1));
  });
}

// Shows the outcome of a rights check in the session, for the session page only.
void ShowRights(Session& session, const std::optional<Authorization>& auth) {
  session.Update([&](ParamList& values) {
    values.Set("serverid", auth ? auth->server_id : std::string());
    values.Set("superadmin", auth && auth->super_admin ? "1" : "0");
  });
}

// A new session for the browser (login, logout): the identifier it held before, which another
// site or a shared machine may know, no longer maps to anything. Without a table the request's
// session is kept.
void RenewSession(const RouterContext& context, WebRequest& request, SessionTable::Pool pool) {
  if (!context.sessions) return;
  request.session = context.sessions->Renew(request.session->Id(), pool);
  request.session_renewed = true;
}

void ClearLogin(Session& session) {
  session.Update([](ParamList& values) {
    values.Set("password", "");
    values.Set("username", "");
    values.Set("serverport", "0");
    values.Set("loggedin", "0");
  });
}

// Why a login that the throttle let through failed, as the login page tells it. A wrong login
// name and a wrong password get one text, so the page never tells which accounts exist; the
// missing rights are named only to one who gave the account's password.
std::string LoginFailure(std::string_view user_name, std::string_view server_port,
                         std::string_view password) {
  const std::string port_text = storage::CutAccountText(server_port);
  std::int32_t port = 0;
  const std::optional<host::ServerSummary> server = base::IniFile::ParseInteger(port_text, port)
                                                        ? host::ServerDirectory().FindByPort(port)
                                                        : std::nullopt;
  if (!server) {
    return base::FormatArgs("no server is running on UDP port %1",
                            {base::PrintableForLog(port_text, 29)});
  }
  const std::optional<storage::UserAccount> account =
      storage::LoadUser(storage::CutAccountText(user_name), server->id, false);
  if (account && account->password == storage::CutAccountText(password)) {
    return base::FormatArgs(
        "the account %1 has no administrator rights on the server on UDP port %2",
        {account->login_name, port_text});
  }
  return std::string(kLoginWrong);
}

void Login(const RouterContext& context, WebRequest& request, WebResponse& response) {
  ClearLogin(*request.session);
  const std::string user_name = request.params.Get("username");
  const std::string password = request.params.Get("password");
  const std::string server_port = request.params.Get("serverport");
  const std::string& peer = request.peer_address;

  // A throttled address or account is refused without a check, and the refusal counts as a
  // failure, so a client that keeps guessing stays refused.
  const bool allowed = context.throttle == nullptr || context.throttle->Allows(peer, user_name);
  const std::optional<Authorization> auth =
      allowed ? CheckRights(user_name, server_port, password, *request.session) : std::nullopt;
  if (auth) {
    if (context.throttle) context.throttle->RecordSuccess(user_name);
    RenewSession(context, request, SessionTable::Pool::kLoggedIn);
    ShowRights(*request.session, auth);
    request.session->Update([&](ParamList& values) {
      values.Set("password", storage::CutAccountText(password));
      values.Set("username", storage::CutAccountText(user_name));
      values.Set("serverport", storage::CutAccountText(server_port));
      values.Set("loggedin", "1");
    });
    response.Redirect("index.html");
    return;
  }
  if (context.throttle && context.throttle->RecordFailure(peer, user_name)) {
    base::LogFmt(MessageType::kWarning, MessageDepth::kImportant, kCategory,
                 "TWebInterface: %1 failed logins from %2 or for the account %4, further logins "
                 "refused until %3 seconds pass without a failure",
                 {base::LoginThrottle::kMaxFailures, peer,
                  static_cast<int>(base::LoginThrottle::kWindow.count()),
                  base::PrintableForLog(storage::CutAccountText(user_name), 40)});
  }
  const std::chrono::seconds wait =
      context.throttle ? context.throttle->RetryAfter(peer, user_name) : std::chrono::seconds(0);
  const std::string failure = wait.count() > 0 ? base::FormatArgs(kLoginThrottled, {wait.count()})
                                               : LoginFailure(user_name, server_port, password);
  request.session->Update([&](ParamList& values) {
    values.Set(kLoginFailureValue, failure);
    values.Set(kLoginNameTriedValue, storage::CutAccountText(user_name));
    values.Set(kLoginPortTriedValue, storage::CutAccountText(server_port));
  });
  response.Redirect("login.html");
}

void Logout(const RouterContext& context, WebRequest& request, WebResponse& response) {
  Session& old = *request.session;
  ClearLogin(old);
  // A logged-out session keeps no rights: the server chosen and the super administrator mark
  // of the last check go with the login.
  ShowRights(old, std::nullopt);
  old.SetValue("serverport", "");
  RenewSession(context, request, SessionTable::Pool::kVisitor);
  response.Redirect("login.html");
}

void RunCommand(const RouterContext& context, WebRequest& request, WebResponse& response) {
  response.handled = true;
  const std::string name = CommandName(request.document);
  if (name == kLoginCommand) return Login(context, request, response);
  if (name == kLogoutCommand) return Logout(context, request, response);
  Progress_COMMAND(context.pages, request, response);
  response.handled = true;
}

// Every request of a session that is not logged in gets the login page, whatever it asked for;
// a missing login page leaves the answer empty.
void ServeLoginPage(const RouterContext& context, WebRequest& request, WebResponse& response) {
  // The outcome of the last failed login is shown once: a later visit finds a plain page.
  request.session->Update([&](ParamList& values) {
    if (!values.Has(kLoginFailureValue)) return;
    request.login_notice =
        LoginNotice{values.Get(kLoginFailureValue), values.Get(kLoginNameTriedValue),
                    values.Get(kLoginPortTriedValue)};
    values.Remove(kLoginFailureValue);
    values.Remove(kLoginNameTriedValue);
    values.Remove(kLoginPortTriedValue);
  });
  Progress_FILE(context.pages, context.pages.root / "login.html", request, response);
  response.status = 200;
  response.handled = true;
}

std::string SessionRows(const Session& session) {
  std::string rows;
  const ParamList values = session.Snapshot();
  for (const auto& [name, value] : values.Entries()) {
    const bool secret = base::SameText(name, "password") && !value.empty();
    rows += HtmlEscape(name) + "=" + (secret ? std::string(kMaskedPassword) : HtmlEscape(value)) +
            "\r\n";
  }
  return rows;
}

void ServeVirtualFolder(WebRequest& request, WebResponse& response) {
  try {
    response.content_type = "text/HTML";
    response.handled = true;
    std::string& body = response.body;
    body = "<html><head><title>Virtual folder</title></head><body>";
    if (base::SameText(request.params.Get("action"), "close")) {
      request.destroy_session = true;
      body += "<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>";
    } else if (request.session) {
      Session& session = *request.session;
      const std::string param_name = request.params.Get("ParamName");
      const bool refused = !param_name.empty() && IsServerSessionValue(param_name);
      if (refused) {
        base::LogAuditRefusal(
            kCategory, request.auth ? request.auth->user_name : std::string(),
            request.peer_address,
            "setting the session value " + base::PrintableForLog(param_name, 40) +
                " on the session page, which the server keeps");
      } else if (!param_name.empty()) {
        session.SetValue(param_name, request.params.Get("Param"));
      }
      body += "<h1>Session informations</h1>";
      if (refused) {
        body += "<p>The value " + HtmlEscape(param_name) +
                " is kept by the server and cannot be set here.</p>";
      }
      body += "<table border=1>";
      body += "<tr><td>SessionID</td><td>" + HtmlEscape(session.Id()) + "</td></tr>";
      body += "<tr><td>Number of page requested during this session</td><td>" +
              HtmlEscape(session.Value("NumViews")) + "</td></tr>";
      body +=
          "<tr><td>Session data (raw)</td><td><pre>" + SessionRows(session) + "</pre></td></tr>";
      body += "</table><h1>Tools:</h1><h2>Add new parameter</h2><form method=\"POST\">";
      body += "<p>Name: <input type=\"text\" Name=\"ParamName\"></p>";
      body += "<p>value: <input type=\"text\" Name=\"Param\"></p>";
      body += "<p><input type=\"Submit\"><input type=\"reset\"></p></form><h2>Other:</h2>";
      body += "<p><a href=\"" + HtmlEscape(request.document) +
              "?action=close\">Close current session</a></p>";
    } else {
      body += "<p color=#FF000>No session</p>";
    }
    body += "</body></html>";
  } catch (const std::exception& e) {
    LogWebException("ServeVirtualFolder", e.what());
  }
}

void ServePlainFile(const WebRequest& request, const fs::path& path, WebResponse& response) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return SendNotFound(response);
  response.status = 200;
  response.content_type = GetMIMEType(path);
  response.handled = true;
  if (request.method == "HEAD") {
    response.content_length = size;
  } else {
    response.file = path;
  }
}

// A live document of the status page ("/stats.json", "/players.json") for the server named by
// "serverid" (the session's chosen server when absent), to an account with rights on that
// server.
void ServeLiveDocument(bool (*serve)(std::string_view, WebResponse&), const WebRequest& request,
                       const std::string& user_name, const std::string& password,
                       WebResponse& response) {
  std::string server_id = request.params.Get("serverid");
  if (server_id.empty() && request.auth) server_id = request.auth->server_id;
  if (!Admission(user_name, password, server_id)) return SendAccessDenied(response);
  if (!serve(server_id, response)) SendNotFound(response);
  response.handled = true;
}

bool IsLoginPage(std::string_view document) {
  return base::LowerCase(base::Trim(document)) == "/login.html";
}

void Route(const RouterContext& context, WebRequest& request, WebResponse& response) {
  Session& session = *request.session;
  CountView(session);
  // Login and logout run whatever state the session is in: one whose account was deleted, whose
  // rights were taken or whose server stopped can always leave and log in again.
  const std::string name = CommandName(request.document);
  if (ContainsCommandSuffix(request.document) &&
      (name == kLoginCommand || name == kLogoutCommand)) {
    return RunCommand(context, request, response);
  }
  // Any other command would act for a browser that is not logged in.
  if (session.Value("loggedin") != "1") return ServeLoginPage(context, request, response);

  std::string user_name, server_port, password;
  session.Update([&](ParamList& values) {
    user_name = values.Get("username");
    server_port = values.Get("serverport");
    password = values.Get("password");
  });
  request.auth = CheckRights(user_name, server_port, password, session);
  if (!request.auth) {
    if (IsLoginPage(request.document)) return ServeLoginPage(context, request, response);
    return SendAccessDenied(response);
  }

  if (base::LowerCase(request.document) == "/stats.json") {
    return ServeLiveDocument(&ServeStatsJson, request, user_name, password, response);
  }
  if (base::LowerCase(request.document) == "/players.json") {
    return ServeLiveDocument(&ServeOnlineJson, request, user_name, password, response);
  }
  if (base::LowerCase(request.document).starts_with("/session")) {
    return ServeVirtualFolder(request, response);
  }

  const fs::path& root = context.pages.root;
  const ResolvedPath resolved = ResolveDocumentPath(root, request.document);
  if (!resolved.inside) return SendAccessDenied(response);
  fs::path path = resolved.path;
  std::error_code ec;
  const std::string trimmed = base::Trim(request.document);
  if (fs::is_directory(path, ec) && fs::is_regular_file(path / "index.html", ec)) {
    path /= "index.html";
  } else if (trimmed == "/" || trimmed == "\\") {
    path = root / "index.html";
  }

  const std::string extension = base::LowerCase(path.extension().string());
  if (extension.find(".htm") != std::string::npos &&
      Progress_FILE(context.pages, path, request, response)) {
    response.handled = true;
    return;
  }
  if (extension.find(".cxcmd") != std::string::npos) {
    return RunCommand(context, request, response);
  }
  if (fs::is_regular_file(path, ec)) return ServePlainFile(request, path, response);
  SendNotFound(response);
}

}  // namespace

void HandleRequest(const RouterContext& context, std::string_view peer_address, WebRequest& request,
                   WebResponse& response) {
  try {
    if (request.peer_address.empty()) request.peer_address = std::string(peer_address);
    Route(context, request, response);
  } catch (const std::exception& e) {
    LogWebException("HTTPServerCommandGet", e.what());
  } catch (...) {
    LogWebException("HTTPServerCommandGet", "unknown error");
  }
}

std::optional<Authorization> CheckRights(std::string_view user_name, std::string_view server_port,
                                         std::string_view password, Session& session) {
  std::optional<Authorization> auth;
  std::int32_t port = 0;
  const std::string port_text = storage::CutAccountText(server_port);
  const std::optional<host::ServerSummary> server =
      base::IniFile::ParseInteger(port_text, port) ? host::ServerDirectory().FindByPort(port)
                                                    : std::nullopt;
  if (server) {
    const std::string& server_id = server->id;
    if (const std::optional<bool> super_admin = Admission(user_name, password, server_id)) {
      auth = Authorization{storage::CutAccountText(user_name), server_id, *super_admin};
    }
  }
  ShowRights(session, auth);
  return auth;
}

bool IsServerSessionValue(std::string_view name) {
  static constexpr std::string_view kKept[] = {
      "loggedin",  "username",         "password",           "serverport",
      "serverid",  "superadmin",       "CLIENT_TO_DELETE",   "NumViews",
      "StartTime", kLoginFailureValue, kLoginNameTriedValue, kLoginPortTriedValue};
  for (std::string_view kept : kKept) {
    if (base::SameText(name, kept)) return true;
  }
  return IsOperatorSessionValue(name);
}

std::optional<bool> Admission(std::string_view user_name, std::string_view password,
                              std::string_view server_id) {
  const std::string user = storage::CutAccountText(user_name);
  const std::string pass = storage::CutAccountText(password);
  if (IsSuperAdmin(user, pass)) return true;
  const std::optional<storage::UserAccount> account =
      storage::LoadUser(user, std::string(server_id), false);
  constexpr std::uint16_t kAdministrators =
      storage::kPrivilegeServerAdmin | storage::kPrivilegeWebSuperAdmin;
  if (!account || account->password != pass ||
      (account->server_privileges & kAdministrators) == 0) {
    return std::nullopt;
  }
  return (account->server_privileges & storage::kPrivilegeWebSuperAdmin) != 0;
}

bool IsSuperAdmin(std::string_view user_name, std::string_view password) {
  const std::string user = storage::CutAccountText(user_name);
  const std::string pass = storage::CutAccountText(password);
  for (const host::ServerSummary& server : host::ServerDirectory().Servers()) {
    const std::optional<storage::UserAccount> account = storage::LoadUser(user, server.id, false);
    if (account && (account->server_privileges & storage::kPrivilegeWebSuperAdmin) != 0 &&
        account->password == pass) {
      return true;
    }
  }
  return false;
}

void SendAccessDenied(WebResponse& response) {
  response.status = 403;
  response.content_type = "text/html";
  response.body =
      "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
      "You do not have sufficient priviligies to access this document.</body></html>";
  response.location.clear();
  response.headers.clear();
  response.file.reset();
  response.content_length.reset();
  response.close_connection = true;
  response.handled = true;
}

}  // namespace web
