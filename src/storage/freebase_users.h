// Registered user accounts of the virtual servers, kept in the process's database under
// \Servers\<ServerId>\Users\<login name>. Every caller (startup, voice handlers, query console,
// web administration) goes through these operations. Each runs as one step under the
// database's lock, so concurrent callers never see or leave half an account. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/server_functions.h"
#include "storage/free_base.h"

namespace storage {

// Account texts are fixed 29-character fields; longer values are cut.
inline constexpr std::size_t kAccountTextLength = 29;

// Server privilege bits of an account (and of a connected player).
inline constexpr std::uint16_t kPrivilegeServerAdmin = 1;
inline constexpr std::uint16_t kPrivilegeMayRegister = 2;
inline constexpr std::uint16_t kPrivilegeRegistered = 4;
inline constexpr std::uint16_t kPrivilegeWebSuperAdmin = 8;

// One account as it travels between the store and its callers.
struct UserAccount {
  std::string login_name;  // also the account's key: compared without regard to ASCII case
  std::string password;    // plain text, compared exactly by the logins
  std::string nick_name;
  std::uint16_t server_privileges = 0;
  std::string registered_by;
  base::DateTime created = 0;       // first store
  base::DateTime last_changed = 0;  // a later store or a counted login; 0 before either
  std::int32_t logins = 0;          // logins counted since the last store
};

// `text` cut to the 29 characters of an account field.
std::string CutAccountText(std::string_view text);

// The LogInName of every account of the server, in stored order (an account without one gives
// an empty text); nothing when the server has no Users node or there is no open database.
std::optional<std::vector<std::string>> ListUserLogins(std::string_view server_id);

// Every account of the server in stored order, read as LoadUser reads them (no login counted);
// nothing as for ListUserLogins.
std::optional<std::vector<UserAccount>> ListUsers(std::string_view server_id);

// The account, or nothing. With `count_login` the stored Logins grows by one and LastChanged
// becomes now (not flushed: the next flush of any operation or the close saves it); the record
// returned carries the values from before that update.
std::optional<UserAccount> LoadUser(std::string_view login_name, std::string_view server_id,
                                    bool count_login);

// The record operations below change the database through TFreeBase::Change: kDone when the
// file holds the change; kWriteFailed when it could not be written (or there is no open
// database), and then the database holds what it held before, as does kRefused.

// Stores the account whose node the record's login name names: its texts (cut to 29), its
// privileges, Logins reset to 0, and Created (first store) or LastChanged (later stores) set
// to now. kRefused when there is no such account.
StoreResult SaveUser(const UserAccount& account, std::string_view server_id);

// Creates the account and stores it as SaveUser does. kRefused when one of that login name
// exists on the server (ASCII case ignored) or the name cannot be a key (empty, or holding a
// backslash, which the store reads as a path separator).
StoreResult AddUser(const UserAccount& account, std::string_view server_id);

// Removes the account with all its values. kRefused when there is none.
StoreResult DeleteUser(std::string_view login_name, std::string_view server_id);

// The default administrator: login and nick name "admin", registered by "Server", privileges 9
// (server administrator and web super administrator), the given password cut to 29.
UserAccount DefaultAdminAccount(std::string_view password);

// Gives account "admin" of the server privileges 9 and `password` (cut to 29), creating it as
// DefaultAdminAccount when missing. True when the file holds it.
bool SetAdminPassword(std::string_view server_id, std::string_view password);

}  // namespace storage
