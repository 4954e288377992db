// The console login and the account commands. Accounts are reached only through the account
// operations, each of which runs under the store's lock; "login" holds the server-list lock while
// it reads accounts (server list before account store).
#include <optional>
#include <string>

#include "base/log.h"
#include "base/server_functions.h"
#include "base/login_throttle.h"
#include "query/query_session.h"
#include "storage/freebase_users.h"

namespace query {
namespace {

using base::MessageDepth;
using base::MessageType;

std::uint16_t WithBit(std::uint16_t privileges, std::uint16_t bit, bool set) {
  return static_cast<std::uint16_t>(set ? privileges | bit : privileges & ~bit);
}

}  // namespace

void QuerySession::Login(const Params& params, ReplyWriter& reply) {
  logged_in_ = false;
  if (params.size() != 2) return reply.Error("paramcount invalid");
  if (!throttle_.Allows(peer_address_)) {
    throttle_.RecordFailure(peer_address_);
    return reply.Error("invalid login");
  }
  {
    base::RecursiveMutexLock list_lock(host::ServerListMutex());
    for (const auto& [id, server] : host::ListServers()) {
      std::optional<storage::UserAccount> account = storage::LoadUser(params[0], id, false);
      if (account && account->password == params[1] &&
          (account->server_privileges & storage::kPrivilegeWebSuperAdmin) != 0) {
        logged_in_ = true;
        break;
      }
    }
  }
  if (logged_in_) {
    throttle_.RecordSuccess(peer_address_);
    return reply.Ok();
  }
  if (throttle_.RecordFailure(peer_address_)) {
    base::LogFmt(MessageType::kWarning, MessageDepth::kImportant, "TCPQUERY",
                 "TTCPQuery: %1 failed logins from %2, further logins refused until %3 seconds "
                 "pass without a failure",
                 {LoginThrottle::kMaxFailures, peer_address_,
                  static_cast<int>(LoginThrottle::kWindow.count())});
  }
  reply.Error("invalid login");
}

void QuerySession::AddUser(const Params& params, ReplyWriter& reply) {
  const std::optional<std::string> server_id = SelectedServerId(reply);
  if (!server_id) return;
  if (params.size() < 4) return reply.Error("paramcount invalid");
  storage::UserAccount account;
  account.login_name = storage::CutAccountText(params[0]);
  account.password = storage::CutAccountText(params[1]);
  account.server_privileges = WithBit(WithBit(0, storage::kPrivilegeServerAdmin, params[2] == "1"),
                                      storage::kPrivilegeWebSuperAdmin, params[3] == "1");
  account.registered_by = "Server";
  if (!storage::AddUser(account, *server_id)) return reply.Error("duplicate user");
  reply.Ok();
}

void QuerySession::DeleteUser(const Params& params, ReplyWriter& reply) {
  const std::optional<std::string> server_id = SelectedServerId(reply);
  if (!server_id) return;
  if (params.empty()) return reply.Error("paramcount invalid");
  if (!storage::DeleteUser(params[0], *server_id)) return reply.Error("user not found");
  reply.Ok();
}

void QuerySession::ChangeUserPassword(const Params& params, ReplyWriter& reply) {
  const std::optional<std::string> server_id = SelectedServerId(reply);
  if (!server_id) return;
  if (params.size() < 3) return reply.Error("paramcount invalid");
  if (params[1] != params[2]) return reply.Error("password dont match");
  std::optional<storage::UserAccount> account = storage::LoadUser(params[0], *server_id, false);
  if (!account) return reply.Error("user not found");
  account->password = storage::CutAccountText(params[1]);
  // Deleted by someone else in between: the store refuses, and so does the reply.
  if (!storage::SaveUser(*account, *server_id)) return reply.Error("user not found");
  reply.Ok();
}

void QuerySession::ChangeUserRights(const Params& params, ReplyWriter& reply) {
  const std::optional<std::string> server_id = SelectedServerId(reply);
  if (!server_id) return;
  if (params.size() < 3) return reply.Error("paramcount invalid");
  std::optional<storage::UserAccount> account = storage::LoadUser(params[0], *server_id, false);
  if (!account) return reply.Error("user not found");
  account->server_privileges =
      WithBit(WithBit(account->server_privileges, storage::kPrivilegeServerAdmin,
                      base::LowerCase(params[1]) == "1"),
              storage::kPrivilegeWebSuperAdmin, base::LowerCase(params[2]) == "1");
  if (!storage::SaveUser(*account, *server_id)) return reply.Error("user not found");
  reply.Ok();
}

void QuerySession::ListUser(ReplyWriter& reply) {
  const std::optional<std::string> server_id = SelectedServerId(reply);
  if (!server_id) return;
  std::optional<std::vector<std::string>> logins = storage::ListUserLogins(*server_id);
  if (!logins) return reply.Error("no users avaible");
  for (const std::string& login : *logins) reply.Line(login);
  reply.Ok();
}

}  // namespace query
