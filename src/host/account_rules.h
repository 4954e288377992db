// The rules that keep the process administrable when accounts change: the last account that
// holds the web super administrator privilege on the running servers can neither be deleted nor
// lose that privilege, and rights between accounts (a session may only touch an account whose
// rights do not exceed its own). Used by the query console and the web administration. Any
// thread; takes the server-list lock, then the account store's.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/freebase_users.h"

namespace host {

enum class AccountChange {
  kDone,
  kNotFound,
  // Refused: it would leave no account with the super administrator privilege on any running
  // server, so nobody could log in to the console or grant the privilege again.
  kLastSuperAdmin,
  // The database could not be written (a full disk): nothing changed, in memory or on disk.
  kWriteFailed,
};

// Deletes the account as storage::DeleteUser does, unless it is the last super administrator.
// The check and the deletion happen under the server-list lock and the store's lock, so two
// concurrent deletions of the last two super administrators cannot both pass.
AccountChange DeleteAccount(std::string_view login_name, std::string_view server_id);

// Stores the account as storage::SaveUser does, unless that takes the super administrator
// privilege away from the last account holding it. Same locking as DeleteAccount.
AccountChange SaveAccount(const storage::UserAccount& account, std::string_view server_id);

// Whether a session with the privileges `own` may change or delete an account holding `target`:
// an account that holds the super administrator privilege only by a super administrator.
bool MayManage(std::uint16_t own, std::uint16_t target);

// Whether a session with the privileges `own` may give an account the privileges `granted`:
// the super administrator privilege only by a super administrator.
bool MayGrant(std::uint16_t own, std::uint16_t granted);

}  // namespace host
