#include "web/admin_commands.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/server_functions.h"
#include "storage/freebase_users.h"
#include "voice/server_info.h"

namespace web {
namespace {


constexpr std::string_view kErrorTitle = "error occured";
constexpr std::string_view kOkTitle = "operation successfully";
constexpr std::string_view kStartPage = "index.html";
constexpr std::int32_t kMaxUsersLimit = 65535;

std::uint16_t WithBit(std::uint16_t privileges, std::uint16_t bit, bool set) {
  return static_cast<std::uint16_t>(set ? privileges | bit : privileges & ~bit);
}

std::uint16_t WithFlag(std::uint16_t flags, std::uint16_t bit, std::string_view choice) {
  if (choice == "1") return WithBit(flags, bit, false);
  if (choice == "2") return WithBit(flags, bit, true);
  return flags;
}

// The settings form applied, field by field in the form's order, to a copy of `settings`.
// Throws when "SERVERMAXUSERS" is no integer in 0..65535; the caller's settings are then
// untouched, so a refused form never leaves half its fields changed in the running server.
voice::ServerSettings ApplySettingsForm(voice::ServerSettings settings, const ParamList& form) {
  settings.server_name = form.Get("SERVERNAME");
  settings.server_welcome_message = form.Get("SERVERWELCOMEMESSAGE");
  const std::string max_users_text = form.Get("SERVERMAXUSERS");
  std::int32_t max_users = 0;
  if (!base::IniFile::ParseInteger(max_users_text, max_users)) {
    throw std::invalid_argument("'" + base::PrintableForLog(max_users_text, 40) +
                                "' is not a valid integer value");
  }
  if (max_users < 0 || max_users > kMaxUsersLimit) {
    throw std::out_of_range("server max users " + std::to_string(max_users) +
                            " is out of range 0..65535");
  }
  settings.server_max_users = static_cast<std::uint16_t>(max_users);
  settings.server_password = base::Trim(form.Get("SERVERPASSWORD"));
  const std::string type = form.Get("SERVERTYPE");
  if (type == "1") settings.server_type = voice::kServerTypeClan | voice::kServerTypeFreeware;
  if (type == "2") settings.server_type = voice::kServerTypePublic | voice::kServerTypeFreeware;
  settings.server_flags = WithFlag(settings.server_flags, voice::kServerFlagAnyoneRegisters,
                                   form.Get("SERVERREGISTERTYPE"));
  settings.server_flags = WithFlag(settings.server_flags, voice::kServerFlagAnyoneRegistersChannels,
                                   form.Get("SERVERREGISTERCHANNELMODE"));
  // An unticked check box sends no field at all: a missing codec field means "not allowed".
  settings.allow_codec_celp51 = form.Get("CODECCelp51") == "1";
  settings.allow_codec_celp63 = form.Get("CODECCelp63") == "1";
  settings.allow_codec_gsm148 = form.Get("CODECGSM148") == "1";
  settings.allow_codec_gsm164 = form.Get("CODECGSM164") == "1";
  settings.allow_codec_windows_celp52 = form.Get("CODECWindowsCELP52") == "1";
  settings.web_post_link_url = base::Trim(form.Get("SERVERWEBPOSTLINKURL"));
  return settings;
}

// Requires the server-list lock (the server stays running until the restart).
void SettingsServer(host::TServerObject& server, const ParamList& form, WebResponse& response) {
  voice::ServerInfo& info = server.Info();
  voice::ServerSettings before;
  {
    base::MutexLock clients_lock(info.clients.mutex());
    before = info.settings;
  }
  voice::ServerSettings after;
  try {
    after = ApplySettingsForm(before, form);
  } catch (const std::exception& e) {
    // Logged as every command failure is, and also told to the administrator: an empty page
    // would leave them guessing whether anything was changed.
    LogWebException("Progress_COMMAND", e.what());
    DisplayError(response, kErrorTitle,
                 "server config was not changed, max users must be a number from 0 to 65535",
                 kStartPage);
    return;
  }
  {
    base::MutexLock clients_lock(info.clients.mutex());
    info.settings = after;
  }
  if (!server.SaveConfig(nullptr)) {
    // The restart would read the old section back: the change would be lost while the box
    // announced it. Undo it and say so instead.
    base::MutexLock clients_lock(info.clients.mutex());
    info.settings = before;
    DisplayError(response, kErrorTitle, "server config could not be saved", kStartPage);
    return;
  }
  host::RestartServer(server.ServerId());
  DisplayOk(response, kOkTitle, "server config was changed and will be restarted now", kStartPage);
}

void AskDeleteClient(WebRequest& request, WebResponse& response) {
  const std::string login_name = request.params.Get("CLIENT");
  request.session->SetValue("CLIENT_TO_DELETE", login_name);
  DisplayChoice(response, "please choose",
                base::FormatArgs("you really want do delete %1", {login_name}),
                "DELETE_CLIENT.CXCMD?client=" + login_name, kStartPage, "yes", "no");
}

// The name comes from the session, set by the question before: a link that names an account in
// its address cannot delete a different one than the administrator confirmed.
void DeleteClient(const std::string& server_id, WebRequest& request, WebResponse& response) {
  const std::string login_name = request.session->Value("CLIENT_TO_DELETE");
  if (storage::DeleteUser(login_name, server_id)) {
    DisplayOk(response, kOkTitle, base::FormatArgs("user %1 deleted", {login_name}), kStartPage);
  } else {
    DisplayError(
        response, kErrorTitle,
        base::FormatArgs("user %1 not deleted, user was not found in database", {login_name}),
        kStartPage);
  }
  request.session->SetValue("CLIENT_TO_DELETE", "");
}

void AddClient(const std::string& server_id, const WebRequest& request, WebResponse& response) {
  const ParamList& form = request.params;
  const std::string password = form.Get("CLIENTPW1");
  if (password != form.Get("CLIENTPW2")) {
    DisplayError(response, kErrorTitle, "the passwords dont match", kStartPage);
    return;
  }
  storage::UserAccount account;
  account.login_name = storage::CutAccountText(form.Get("CLIENTLOGINNAME"));
  account.password = storage::CutAccountText(password);
  account.registered_by = storage::CutAccountText(request.session->Value("username"));
  account.server_privileges =
      WithBit(0, storage::kPrivilegeServerAdmin, form.Get("CLIENTSERVERADMIN") == "1");
  if (request.session->Value("superadmin") == "1") {
    account.server_privileges = WithBit(account.server_privileges, storage::kPrivilegeWebSuperAdmin,
                                        form.Get("CLIENTSUPERSERVERADMIN") == "1");
  }
  if (!storage::AddUser(account, server_id)) {
    DisplayError(response, kErrorTitle, "a user with name already exists", kStartPage);
    return;
  }
  DisplayOk(response, kOkTitle,
            base::FormatArgs("the user %1 was added to server", {account.login_name}), kStartPage);
}

void EditClient(const std::string& server_id, WebRequest& request, WebResponse& response) {
  const ParamList& form = request.params;
  const std::string login_name = form.Get("CLIENT");
  const std::string not_found =
      base::FormatArgs("user %1 not edited, user was not found in database", {login_name});
  std::optional<storage::UserAccount> account = storage::LoadUser(login_name, server_id, false);
  if (!account) {
    DisplayError(response, kErrorTitle, not_found, kStartPage);
    return;
  }
  const std::string password = form.Get("CLIENTPW1");
  if (!password.empty()) {
    if (password != form.Get("CLIENTPW2")) {
      DisplayError(response, kErrorTitle, "the passwords dont match", kStartPage);
      return;
    }
    account->password = storage::CutAccountText(password);
  }
  account->server_privileges = WithBit(account->server_privileges, storage::kPrivilegeServerAdmin,
                                       form.Get("CLIENTSERVERADMIN") == "1");
  if (request.session->Value("superadmin") == "1") {
    account->server_privileges =
        WithBit(account->server_privileges, storage::kPrivilegeWebSuperAdmin,
                form.Get("CLIENTSUPERSERVERADMIN") == "1");
  }
  // Deleted by someone else in between: the store refuses, and so does the box.
  if (!storage::SaveUser(*account, server_id)) {
    DisplayError(response, kErrorTitle, not_found, kStartPage);
    return;
  }
  // The logged-in administrator's own password changed: the session keeps the new one, or the
  // rights check of the very next request would fail. Only after the store took it.
  if (!password.empty() &&
      base::SameText(account->login_name, request.session->Value("username"))) {
    request.session->SetValue("password", account->password);
  }
  DisplayOk(response, kOkTitle, base::FormatArgs("the user %1 was edited", {login_name}),
            kStartPage);
}

}  // namespace

void Progress_COMMAND(const WebContext& /*context*/, WebRequest& request, WebResponse& response) {
  response.handled = true;
  try {
    const std::string command =
        base::UpperCase(request.document.empty() ? "" : request.document.substr(1));
    if (command == "LOGIN.CXCMD" || command == "LOGOUT.CXCMD") return;
    if (!request.session) request.session = std::make_shared<Session>("");
    // Held for the whole command: the chosen server cannot stop between lookup and use, and the
    // settings command's restart re-takes it (re-entrant). Server list before account store.
    base::RecursiveMutexLock list_lock(host::ServerListMutex());
    const host::ServerPtr server = FindChosenServer(request);
    if (!server) DisplayError(response, kErrorTitle, "your selected server is invalid", kStartPage);
    const std::string server_id = server ? server->ServerId() : std::string();

    if (command == "SETTINGS_SERVER.CXCMD") {
      if (server) SettingsServer(*server, request.params, response);
    } else if (command == "ASK_DELETE_CLIENT.CXCMD") {
      AskDeleteClient(request, response);
    } else if (command == "DELETE_CLIENT.CXCMD") {
      if (server) DeleteClient(server_id, request, response);
    } else if (command == "ADD_CLIENT.CXCMD") {
      if (server) AddClient(server_id, request, response);
    } else if (command == "EDIT_CLIENT.CXCMD") {
      if (server) EditClient(server_id, request, response);
    }
  } catch (const std::exception& e) {
    LogWebException("Progress_COMMAND", e.what());
  } catch (...) {
    LogWebException("Progress_COMMAND", "unknown error");
  }
}

}  // namespace web
