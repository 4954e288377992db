// The console login and the account commands. Accounts are reached only through the account
// operations, each of which runs under the store's lock, and never with a lock of host or voice
// held: "login" reads them against a snapshot of the running servers. Deletions and rights changes go through
// the host's account rules, so that the console can never remove the last way back in.
#include <optional>
#include <string>

#include "base/log.h"
#include "base/login_throttle.h"
#include "base/server_functions.h"
#include "host/account_rules.h"
#include "query/query_session.h"
#include "storage/freebase_users.h"

namespace query {
namespace {

using base::MessageDepth;
using base::MessageType;

// The answer when the database could not be written (a full disk): the change is then undone, so
// nothing the console did not acknowledge is held. The store logs the failed save itself.
constexpr std::string_view kUnableToSaveUser = "unable to save user";

std::uint16_t WithBit(std::uint16_t privileges, std::uint16_t bit, bool set) {
  return static_cast<std::uint16_t>(set ? privileges | bit : privileges & ~bit);
}

// The two privileges the console sets, for the audit trail.
std::string RightsText(std::uint16_t privileges) {
  auto bit = [privileges](std::uint16_t b) { return (privileges & b) != 0 ? "1" : "0"; };
  return std::string("server admin ") + bit(storage::kPrivilegeServerAdmin) + ", super admin " +
         bit(storage::kPrivilegeWebSuperAdmin);
}

std::string OnServer(std::string_view login_name, std::string_view server_id) {
  return std::string(login_name) + " on " + std::string(server_id);
}

}  // namespace

bool QuerySession::Login(Call& call) {
  const Params& params = call.params;
  ReplyWriter& reply = call.reply;
  const std::string name(params[0]);
  const bool allowed = guard_.Allows(peer_address_, name);
  std::optional<storage::UserAccount> matched;
  if (allowed) {
    for (const host::ServerSummary& server : directory_.Servers()) {
      std::optional<storage::UserAccount> account = storage::LoadUser(name, server.id, false);
      if (account && account->password == params[1] &&
          (account->server_privileges & storage::kPrivilegeWebSuperAdmin) != 0) {
        matched = std::move(account);
        break;
      }
    }
  }
  if (matched) {
    guard_.RecordSuccess(name);
    logged_in_ = true;
    login_name_ = matched->login_name;
    reply.Ok();
    return true;
  }
  // A throttled attempt is refused unchecked and counted like a wrong password.
  if (guard_.RecordFailure(peer_address_, name)) {
    base::LogFmt(
        MessageType::kWarning, MessageDepth::kImportant, "TCPQUERY",
        "TTCPQuery: %1 failed logins from %2 or for the account %4, further logins "
        "refused until %3 seconds pass without a failure",
        {base::LoginThrottle::kMaxFailures, peer_address_,
         static_cast<int>(base::LoginThrottle::kWindow.count()), base::PrintableForLog(name, 29)});
  }
  reply.Error("invalid login");
  return true;
}

bool QuerySession::AddUser(Call& call) {
  const Params& params = call.params;
  ReplyWriter& reply = call.reply;
  const std::string& server_id = call.server.id;
  storage::UserAccount account;
  account.login_name = storage::CutAccountText(params[0]);
  account.password = storage::CutAccountText(params[1]);
  account.server_privileges = WithBit(WithBit(0, storage::kPrivilegeServerAdmin, params[2] == "1"),
                                      storage::kPrivilegeWebSuperAdmin, params[3] == "1");
  account.registered_by = "Server";
  switch (storage::AddUser(account, server_id)) {
    case storage::StoreResult::kDone:
      break;
    case storage::StoreResult::kWriteFailed:
      reply.Error(kUnableToSaveUser);
      return true;
    case storage::StoreResult::kRefused:
      reply.Error("duplicate user");
      return true;
  }
  Audit("account " + OnServer(account.login_name, server_id) + " added with " +
        RightsText(account.server_privileges));
  reply.Ok();
  return true;
}

bool QuerySession::DeleteUser(Call& call) {
  const Params& params = call.params;
  ReplyWriter& reply = call.reply;
  const std::string& server_id = call.server.id;
  const std::string target = OnServer(params[0], server_id);
  // Names compare as accounts do, without regard to ASCII case.
  if (base::SameText(storage::CutAccountText(params[0]), login_name_)) {
    AuditRefusal("delete own account " + target);
    reply.Error("cannot delete own account");
    return true;
  }
  switch (host::DeleteAccount(params[0], server_id)) {
    case host::AccountChange::kDone:
      Audit("account " + target + " deleted");
      reply.Ok();
      return true;
    case host::AccountChange::kLastSuperAdmin:
      AuditRefusal("delete the last super administrator " + target);
      reply.Error("last super administrator");
      return true;
    case host::AccountChange::kWriteFailed:
      reply.Error(kUnableToSaveUser);
      return true;
    case host::AccountChange::kNotFound:
      break;
  }
  reply.Error("user not found");
  return true;
}

bool QuerySession::ChangeUserPassword(Call& call) {
  const Params& params = call.params;
  ReplyWriter& reply = call.reply;
  const std::string& server_id = call.server.id;
  if (params[1] != params[2]) {
    reply.Error("password dont match");
    return true;
  }
  std::optional<storage::UserAccount> account = storage::LoadUser(params[0], server_id, false);
  if (!account) {
    reply.Error("user not found");
    return true;
  }
  account->password = storage::CutAccountText(params[1]);
  // The privileges stay as they are, so the rules cannot refuse this; an account deleted by
  // someone else in between is refused by the store, and so is the reply.
  switch (host::SaveAccount(*account, server_id)) {
    case host::AccountChange::kDone:
      break;
    case host::AccountChange::kWriteFailed:
      reply.Error(kUnableToSaveUser);
      return true;
    case host::AccountChange::kLastSuperAdmin:
    case host::AccountChange::kNotFound:
      reply.Error("user not found");
      return true;
  }
  Audit("password of " + OnServer(account->login_name, server_id) + " changed");
  reply.Ok();
  return true;
}

bool QuerySession::ChangeUserRights(Call& call) {
  const Params& params = call.params;
  ReplyWriter& reply = call.reply;
  const std::string& server_id = call.server.id;
  std::optional<storage::UserAccount> account = storage::LoadUser(params[0], server_id, false);
  if (!account) {
    reply.Error("user not found");
    return true;
  }
  const std::uint16_t before = account->server_privileges;
  account->server_privileges =
      WithBit(WithBit(before, storage::kPrivilegeServerAdmin, base::LowerCase(params[1]) == "1"),
              storage::kPrivilegeWebSuperAdmin, base::LowerCase(params[2]) == "1");
  const std::string target = OnServer(account->login_name, server_id);
  switch (host::SaveAccount(*account, server_id)) {
    case host::AccountChange::kDone:
      Audit("rights of " + target + " changed from " + RightsText(before) + " to " +
            RightsText(account->server_privileges));
      reply.Ok();
      return true;
    case host::AccountChange::kLastSuperAdmin:
      AuditRefusal("take super admin from the last super administrator " + target);
      reply.Error("last super administrator");
      return true;
    case host::AccountChange::kWriteFailed:
      reply.Error(kUnableToSaveUser);
      return true;
    case host::AccountChange::kNotFound:
      break;
  }
  reply.Error("user not found");
  return true;
}

bool QuerySession::ListUser(Call& call) {
  ReplyWriter& reply = call.reply;
  const std::string& server_id = call.server.id;
  std::optional<std::vector<std::string>> logins = storage::ListUserLogins(server_id);
  if (!logins) {
    reply.Error("no users avaible");
    return true;
  }
  for (const std::string& login : *logins) reply.Line(login);
  reply.Ok();
  return true;
}

}  // namespace query
