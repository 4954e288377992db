#include "web/admin_commands.h"

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/server_functions.h"
#include "host/account_rules.h"
#include "storage/freebase_users.h"
#include "web/operator_commands.h"
#include "web/settings_note.h"

namespace web {
namespace {

constexpr std::string_view kCategory = "WEBINTERFACE";
constexpr std::string_view kErrorTitle = "error occured";
constexpr std::string_view kOkTitle = "operation successfully";
constexpr std::string_view kStartPage = "index.html";
constexpr std::int32_t kMaxUsersLimit = 65535;

// What a command needs of its request: whom it acts for (decided by this request's rights check
// alone) and from where, for the audit trail.
struct Actor {
  const Authorization& auth;
  const std::string& peer;

  // The rights the session acts with: a super administrator's, else a server administrator's.
  std::uint16_t Privileges() const {
    return auth.super_admin ? storage::kPrivilegeWebSuperAdmin | storage::kPrivilegeServerAdmin
                            : storage::kPrivilegeServerAdmin;
  }
  void Audit(std::string_view change) const {
    base::LogAudit(kCategory, auth.user_name, peer, change);
  }
  // A refused attempt: one WARNING, and the error box saying why.
  void Refuse(WebResponse& response, std::string_view attempt, std::string_view reason) const {
    base::LogAuditRefusal(kCategory, auth.user_name, peer,
                          std::string(attempt) + ": " + std::string(reason));
    DisplayError(response, kErrorTitle, reason, kStartPage);
  }
};

// What a command's handler gets: the request and response, and for a command that needs the
// chosen server, the server and whom it acts for.
struct CommandCall {
  WebRequest& request;
  WebResponse& response;
  const host::ServerSummary* server;  // null only for a command that needs no server
  const Actor* actor;                 // null only for a command that needs no server
};

// The rights a command needs of its request.
enum class Needs {
  kSession,       // a session only (its values)
  kChosenServer,  // the rights check's running server: a server or super administrator of it
};

std::string Quoted(std::string_view text) { return "'" + base::PrintableForLog(text, 80) + "'"; }

// The settings that differ, for the audit trail; a password only as changed.
std::string SettingsChanges(const host::ServerSettings& a, const host::ServerSettings& b) {
  std::string changes;
  const auto add = [&](std::string_view key, const std::string& from, const std::string& to) {
    if (from == to) return;
    changes += changes.empty() ? "" : ", ";
    changes += std::string(key) + " " + from + " -> " + to;
  };
  const auto number = [](auto value) { return std::to_string(value); };
  add("ServerName", Quoted(a.server_name.view()), Quoted(b.server_name.view()));
  add("ServerWelcomeMessage", Quoted(a.server_welcome_message.view()),
      Quoted(b.server_welcome_message.view()));
  add("ServerMaxUsers", number(a.server_max_users), number(b.server_max_users));
  if (a.server_password.view() != b.server_password.view()) {
    changes += changes.empty() ? "ServerPassword changed" : ", ServerPassword changed";
  }
  add("ServerType", number(a.server_type), number(b.server_type));
  add("ServerFlags", number(a.server_flags), number(b.server_flags));
  add("AllowCodecCelp51", number(a.allow_codec_celp51), number(b.allow_codec_celp51));
  add("AllowCodecCelp63", number(a.allow_codec_celp63), number(b.allow_codec_celp63));
  add("AllowCodecGSM148", number(a.allow_codec_gsm148), number(b.allow_codec_gsm148));
  add("AllowCodecGSM164", number(a.allow_codec_gsm164), number(b.allow_codec_gsm164));
  add("AllowCodecWindowsCELP52", number(a.allow_codec_windows_celp52),
      number(b.allow_codec_windows_celp52));
  add("WebPost_LinkURL", Quoted(a.web_post_link_url.view()), Quoted(b.web_post_link_url.view()));
  return changes.empty() ? "nothing changed" : changes;
}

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
host::ServerSettings ApplySettingsForm(host::ServerSettings settings, const ParamList& form) {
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
  if (type == "1") settings.server_type = host::kServerTypeClan | host::kServerTypeFreeware;
  if (type == "2") settings.server_type = host::kServerTypePublic | host::kServerTypeFreeware;
  settings.server_flags = WithFlag(settings.server_flags, host::kServerFlagAnyoneRegisters,
                                   form.Get("SERVERREGISTERTYPE"));
  settings.server_flags = WithFlag(settings.server_flags, host::kServerFlagAnyoneRegistersChannels,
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

// Players on the server now: what a restart disconnects, or a live change keeps.
std::size_t PlayersOn(const host::ServerSummary& server) {
  const std::optional<host::ServerDetails> details =
      host::ServerDirectory().Details({server.id, server.instance});
  return details ? details->figures.current_users : 0;
}

// The settings form applied to the chosen server through `apply` (the directory's ApplySettings
// or ApplyLiveSettings). Nothing, with the error box set, when the form's max users is refused.
using ApplyFn = host::SettingsChange (host::ServerDirectory::*)(
    const host::ServerKey&, const std::function<void(host::ServerSettings&)>&);
std::optional<host::SettingsChange> ApplyForm(const CommandCall& call, ApplyFn apply) {
  const ParamList& form = call.request.params;
  try {
    host::ServerDirectory directory;
    return (directory.*apply)(
        {call.server->id, call.server->instance},
        [&form](host::ServerSettings& settings) { settings = ApplySettingsForm(settings, form); });
  } catch (const std::exception& e) {
    // Logged as every command failure is, and also told to the administrator: an empty page
    // would leave them guessing whether anything was changed.
    LogWebException("Progress_COMMAND", e.what());
    DisplayError(call.response, kErrorTitle,
                 "server config was not changed, max users must be a number from 0 to 65535",
                 kStartPage);
    return std::nullopt;
  }
}

void SettingsServer(const CommandCall& call) {
  WebResponse& response = call.response;
  const std::size_t players = PlayersOn(*call.server);
  const std::optional<host::SettingsChange> applied =
      ApplyForm(call, &host::ServerDirectory::ApplySettings);
  if (!applied) return;
  const host::SettingsChange& change = *applied;
  switch (change.result.refusal) {
    case host::Refusal::kNone:
    case host::Refusal::kStartFailed:
      break;
    case host::Refusal::kNotSaved:
      // The restart would have read the old section back; the change was undone instead.
      DisplayError(response, kErrorTitle, "server config could not be saved", kStartPage);
      return;
    default:
      DisplayError(response, kErrorTitle, "your selected server is invalid", kStartPage);
      return;
  }
  call.actor->Audit("settings of " + call.server->id + " changed (" +
                    SettingsChanges(change.before, change.after) + "), server restarted");
  if (!change.result) {
    DisplayError(response, kErrorTitle,
                 "server config was changed, but the server could not be started again",
                 kStartPage);
    return;
  }
  RecordSettingsNote(call.server->id, {base::FormatDateTime(base::Now(), "hh:nn:ss"),
                                       call.actor->auth.user_name, true, players});
  DisplayOk(response, kOkTitle, "server config was changed and will be restarted now", kStartPage);
}

// "Save without restart": the same form, of which only the name, welcome message, password and
// maximum users may differ from the running settings. A form that changes anything else is
// refused whole, so nothing is half applied and the administrator learns which button that
// change needs.
void ApplySettingsServer(const CommandCall& call) {
  WebResponse& response = call.response;
  const std::optional<host::SettingsChange> applied =
      ApplyForm(call, &host::ServerDirectory::ApplyLiveSettings);
  if (!applied) return;
  const host::SettingsChange& change = *applied;
  switch (change.result.refusal) {
    case host::Refusal::kNone:
      break;
    case host::Refusal::kNeedsRestart:
      return call.actor->Refuse(response, "settings of " + call.server->id + " without restart",
                                "server config was not changed: " + change.result.reason +
                                    " (use Save and restart server)");
    case host::Refusal::kNotSaved:
      DisplayError(response, kErrorTitle, "server config could not be saved", kStartPage);
      return;
    default:
      DisplayError(response, kErrorTitle, "your selected server is invalid", kStartPage);
      return;
  }
  const std::size_t players = PlayersOn(*call.server);
  call.actor->Audit("settings of " + call.server->id + " changed (" +
                    SettingsChanges(change.before, change.after) + ") without restart");
  RecordSettingsNote(call.server->id, {base::FormatDateTime(base::Now(), "hh:nn:ss"),
                                       call.actor->auth.user_name, false, players});
  DisplayOk(response, kOkTitle, "server config was changed for new logins, nobody was disconnected",
            kStartPage);
}

void AskDeleteClient(const CommandCall& call) {
  WebRequest& request = call.request;
  WebResponse& response = call.response;
  const std::string login_name = request.params.Get("CLIENT");
  request.session->SetValue("CLIENT_TO_DELETE", login_name);
  DisplayChoice(response, "please choose",
                base::FormatArgs("you really want do delete %1", {login_name}),
                "DELETE_CLIENT.CXCMD?client=" + login_name, kStartPage, "yes", "no");
}

constexpr std::string_view kOnlySuperManages =
    "only a super administrator may change or delete an account with super administrator rights";
constexpr std::string_view kOnlySuperGrants =
    "only a super administrator may grant super administrator rights";
constexpr std::string_view kLastSuperAdmin =
    "it is the last account with super administrator rights";
// A full disk: the store undid the change, so the account is as it was, in memory and on disk.
constexpr std::string_view kNotSaved = "the database could not be saved";

// The name comes from the session, set by the question before: a link that names an account in
// its address cannot delete a different one than the administrator confirmed.
void DeleteClient(const CommandCall& call) {
  const Actor& actor = *call.actor;
  const std::string& server_id = call.server->id;
  WebRequest& request = call.request;
  WebResponse& response = call.response;
  const std::string login_name = request.session->Value("CLIENT_TO_DELETE");
  request.session->SetValue("CLIENT_TO_DELETE", "");
  const std::string attempt = "delete account " + Quoted(login_name) + " on " + server_id;
  const std::string not_deleted = base::FormatArgs("user %1 not deleted, ", {login_name});
  if (base::SameText(login_name, actor.auth.user_name)) {
    return actor.Refuse(response, attempt, not_deleted + "you cannot delete your own account");
  }
  const std::optional<storage::UserAccount> target =
      storage::LoadUser(login_name, server_id, false);
  if (target && !host::MayManage(actor.Privileges(), target->server_privileges)) {
    return actor.Refuse(response, attempt, not_deleted + std::string(kOnlySuperManages));
  }
  switch (target ? host::DeleteAccount(login_name, server_id) : host::AccountChange::kNotFound) {
    case host::AccountChange::kDone:
      actor.Audit("deleted account " + Quoted(login_name) + " on " + server_id);
      DisplayOk(response, kOkTitle, base::FormatArgs("user %1 deleted", {login_name}), kStartPage);
      return;
    case host::AccountChange::kLastSuperAdmin:
      return actor.Refuse(response, attempt, not_deleted + std::string(kLastSuperAdmin));
    case host::AccountChange::kWriteFailed:
      DisplayError(response, kErrorTitle, not_deleted + std::string(kNotSaved), kStartPage);
      return;
    case host::AccountChange::kNotFound:
      DisplayError(response, kErrorTitle,
                   not_deleted + "user was not found in database", kStartPage);
      return;
  }
}

void AddClient(const CommandCall& call) {
  const Actor& actor = *call.actor;
  const std::string& server_id = call.server->id;
  const WebRequest& request = call.request;
  WebResponse& response = call.response;
  const ParamList& form = request.params;
  const std::string password = form.Get("CLIENTPW1");
  if (password != form.Get("CLIENTPW2")) {
    DisplayError(response, kErrorTitle, "the passwords dont match", kStartPage);
    return;
  }
  storage::UserAccount account;
  account.login_name = storage::CutAccountText(form.Get("CLIENTLOGINNAME"));
  account.password = storage::CutAccountText(password);
  account.registered_by = storage::CutAccountText(actor.auth.user_name);
  account.server_privileges =
      WithBit(WithBit(0, storage::kPrivilegeServerAdmin, form.Get("CLIENTSERVERADMIN") == "1"),
              storage::kPrivilegeWebSuperAdmin, form.Get("CLIENTSUPERSERVERADMIN") == "1");
  if (!host::MayGrant(actor.Privileges(), account.server_privileges)) {
    return actor.Refuse(response,
                        "add account " + Quoted(account.login_name) + " on " + server_id,
                        base::FormatArgs("user %1 not added, ", {account.login_name}) +
                            std::string(kOnlySuperGrants));
  }
  switch (storage::AddUser(account, server_id)) {
    case storage::StoreResult::kDone:
      break;
    case storage::StoreResult::kWriteFailed:
      DisplayError(response, kErrorTitle,
                   base::FormatArgs("user %1 not added, ", {account.login_name}) +
                       std::string(kNotSaved),
                   kStartPage);
      return;
    case storage::StoreResult::kRefused:
      DisplayError(response, kErrorTitle, "a user with name already exists", kStartPage);
      return;
  }
  actor.Audit("added account " + Quoted(account.login_name) + " on " + server_id + " with rights " +
              std::to_string(account.server_privileges));
  DisplayOk(response, kOkTitle,
            base::FormatArgs("the user %1 was added to server", {account.login_name}), kStartPage);
}

void EditClient(const CommandCall& call) {
  const Actor& actor = *call.actor;
  const std::string& server_id = call.server->id;
  WebRequest& request = call.request;
  WebResponse& response = call.response;
  const ParamList& form = request.params;
  const std::string login_name = form.Get("CLIENT");
  const std::string not_edited = base::FormatArgs("user %1 not edited, ", {login_name});
  const std::string attempt = "edit account " + Quoted(login_name) + " on " + server_id;
  std::optional<storage::UserAccount> account = storage::LoadUser(login_name, server_id, false);
  if (!account) {
    DisplayError(response, kErrorTitle, not_edited + "user was not found in database", kStartPage);
    return;
  }
  if (!host::MayManage(actor.Privileges(), account->server_privileges)) {
    return actor.Refuse(response, attempt, not_edited + std::string(kOnlySuperManages));
  }
  const std::string password = form.Get("CLIENTPW1");
  if (!password.empty()) {
    if (password != form.Get("CLIENTPW2")) {
      DisplayError(response, kErrorTitle, "the passwords dont match", kStartPage);
      return;
    }
    account->password = storage::CutAccountText(password);
  }
  const std::uint16_t before = account->server_privileges;
  account->server_privileges = WithBit(account->server_privileges, storage::kPrivilegeServerAdmin,
                                       form.Get("CLIENTSERVERADMIN") == "1");
  // Without super administrator rights the session cannot touch an account that holds the bit
  // (above), so the bit is only ever set here by one who may grant it.
  account->server_privileges =
      WithBit(account->server_privileges, storage::kPrivilegeWebSuperAdmin,
              form.Get("CLIENTSUPERSERVERADMIN") == "1");
  if (!host::MayGrant(actor.Privileges(), account->server_privileges)) {
    return actor.Refuse(response, attempt, not_edited + std::string(kOnlySuperGrants));
  }
  switch (host::SaveAccount(*account, server_id)) {
    case host::AccountChange::kDone:
      break;
    case host::AccountChange::kLastSuperAdmin:
      return actor.Refuse(response, attempt,
                          not_edited + std::string(kLastSuperAdmin) + ", which it must keep");
    case host::AccountChange::kWriteFailed:
      DisplayError(response, kErrorTitle, not_edited + std::string(kNotSaved), kStartPage);
      return;
    case host::AccountChange::kNotFound:
      // Deleted by someone else in between: the store refuses, and so does the box.
      DisplayError(response, kErrorTitle, not_edited + "user was not found in database",
                   kStartPage);
      return;
  }
  std::string change = "edited account " + Quoted(login_name) + " on " + server_id + ":";
  if (!password.empty()) change += " password changed,";
  change += " rights " + std::to_string(before) + " -> " +
            std::to_string(account->server_privileges);
  actor.Audit(change);
  // The logged-in administrator's own password changed: the session keeps the new one, or the
  // rights check of the very next request would fail. Only after the store took it.
  if (!password.empty() && base::SameText(account->login_name, actor.auth.user_name)) {
    request.session->SetValue("password", account->password);
  }
  DisplayOk(response, kOkTitle, base::FormatArgs("the user %1 was edited", {login_name}),
            kStartPage);
}

// One row per command: its document name (in capitals, without the leading "/"), the rights it
// needs, and its handler.
struct WebCommand {
  std::string_view name;
  Needs needs;
  void (*handler)(const CommandCall& call);
};

constexpr WebCommand kCommands[] = {
    {"SETTINGS_SERVER.CXCMD", Needs::kChosenServer, &SettingsServer},
    {"APPLY_SETTINGS_SERVER.CXCMD", Needs::kChosenServer, &ApplySettingsServer},
    {"ASK_OPERATOR_ACTION.CXCMD", Needs::kChosenServer,
     [](const CommandCall& call) { AskOperatorAction(call.request, call.response); }},
    {"OPERATOR_ACTION.CXCMD", Needs::kChosenServer,
     [](const CommandCall& call) { RunOperatorAction(call.request, call.response); }},
    {"ASK_DELETE_CLIENT.CXCMD", Needs::kSession, &AskDeleteClient},
    {"DELETE_CLIENT.CXCMD", Needs::kChosenServer, &DeleteClient},
    {"ADD_CLIENT.CXCMD", Needs::kChosenServer, &AddClient},
    {"EDIT_CLIENT.CXCMD", Needs::kChosenServer, &EditClient},
};

}  // namespace

void Progress_COMMAND(const WebContext& /*context*/, WebRequest& request, WebResponse& response) {
  response.handled = true;
  try {
    const std::string command =
        base::UpperCase(request.document.empty() ? "" : request.document.substr(1));
    if (command == "LOGIN.CXCMD" || command == "LOGOUT.CXCMD") return;
    if (!request.session) request.session = std::make_shared<Session>("");
    // The server and the rights come from this request's own rights check, never from a value
    // that a request could have written. A server that stops after this is refused by the
    // directory's operations; the accounts are reached with no lock held.
    const std::optional<host::ServerSummary> server = FindChosenServer(request);
    if (!server) DisplayError(response, kErrorTitle, "your selected server is invalid", kStartPage);
    const WebCommand* row = nullptr;
    for (const WebCommand& candidate : kCommands) {
      if (candidate.name == command) row = &candidate;
    }
    if (row == nullptr) return;
    if (row->needs == Needs::kSession) {
      row->handler(CommandCall{request, response, nullptr, nullptr});
      return;
    }
    if (!server || !request.auth) return;
    const Actor actor{*request.auth, request.peer_address};
    row->handler(CommandCall{request, response, &*server, &actor});
  } catch (const std::exception& e) {
    LogWebException("Progress_COMMAND", e.what());
  } catch (...) {
    LogWebException("Progress_COMMAND", "unknown error");
  }
}

}  // namespace web
