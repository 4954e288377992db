#include "host/account_rules.h"

#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/server_functions.h"
#include "host/server_object.h"
#include "storage/free_base.h"

namespace host {
namespace {

bool IsSuperAdmin(std::uint16_t privileges) {
  return (privileges & storage::kPrivilegeWebSuperAdmin) != 0;
}

// Whether an account other than `login_name` of `server_id` holds the super administrator
// privilege on a running server. Requires the server-list lock and the store's lock.
bool AnotherSuperAdminExists(std::string_view login_name, std::string_view server_id)
    REQUIRES(g_server_list_mutex) {
  for (const ServerPtr& server : ListedServersLocked()) {
    const std::string& id = server->ServerId();
    const std::optional<std::vector<storage::UserAccount>> accounts = storage::ListUsers(id);
    if (!accounts) continue;
    for (const storage::UserAccount& account : *accounts) {
      if (!IsSuperAdmin(account.server_privileges)) continue;
      if (id == server_id && base::SameText(account.login_name, login_name)) continue;
      return true;
    }
  }
  return false;
}

// Runs `change` under the server-list lock and the store's lock (in that order), after checking
// that the account it affects is not the last super administrator, unless `keeps_privilege`.
template <typename Change>
AccountChange Guarded(std::string_view login_name, std::string_view server_id,
                      bool keeps_privilege, Change change) {
  base::MutexLock list_lock(g_server_list_mutex);
  const std::shared_ptr<storage::TFreeBase> database = storage::Database();
  if (!database) return AccountChange::kNotFound;
  base::RecursiveMutexLock store_lock(database->mutex());
  const std::optional<storage::UserAccount> stored =
      storage::LoadUser(login_name, server_id, false);
  if (!stored) return AccountChange::kNotFound;
  if (IsSuperAdmin(stored->server_privileges) && !keeps_privilege &&
      FindServerByNameLocked(server_id) && !AnotherSuperAdminExists(stored->login_name, server_id)) {
    return AccountChange::kLastSuperAdmin;
  }
  switch (change()) {
    case storage::StoreResult::kDone:
      return AccountChange::kDone;
    case storage::StoreResult::kWriteFailed:
      return AccountChange::kWriteFailed;
    case storage::StoreResult::kRefused:
      break;
  }
  return AccountChange::kNotFound;
}

}  // namespace

AccountChange DeleteAccount(std::string_view login_name, std::string_view server_id) {
  return Guarded(login_name, server_id, false,
                 [&] { return storage::DeleteUser(login_name, server_id); });
}

AccountChange SaveAccount(const storage::UserAccount& account, std::string_view server_id) {
  return Guarded(account.login_name, server_id, IsSuperAdmin(account.server_privileges),
                 [&] { return storage::SaveUser(account, server_id); });
}

bool MayManage(std::uint16_t own, std::uint16_t target) {
  return IsSuperAdmin(own) || !IsSuperAdmin(target);
}

bool MayGrant(std::uint16_t own, std::uint16_t granted) {
  return IsSuperAdmin(own) || !IsSuperAdmin(granted);
}

}  // namespace host
