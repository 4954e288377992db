/*
 * Stores user accounts for each server in the process-wide TFreeBase, one node per login name
 * under `\Servers\<server id>\Users`, with one value per account field. Reads go through
 * VisitEntry and build UserAccount records from the child values, with any missing value read as
 * empty or zero. Stores, adds and deletes run inside TFreeBase::Change, so each one is saved as a
 * whole or undone. Every public call is wrapped in Guarded, which logs an exception and turns it
 * into the call's failure result. SetAdminPassword holds the database mutex across a load and a
 * store, so that no other caller runs between the two.
 */
#include "storage/freebase_users.h"

#include <exception>
#include <limits>
#include <variant>

#include "base/log.h"
#include "storage/free_base.h"

namespace storage {
namespace {

// Value names under an account node, in the order a first store creates them.
constexpr std::string_view kLogInName = "LogInName";
constexpr std::string_view kLogInPassWord = "LogInPassWord";
constexpr std::string_view kNickName = "NickName";
constexpr std::string_view kPriviliges = "Priviliges";
constexpr std::string_view kRegisteredBy = "RegisteredBy";
constexpr std::string_view kLogins = "Logins";
constexpr std::string_view kCreated = "Created";
constexpr std::string_view kLastChanged = "LastChanged";

constexpr std::string_view kAdminLogin = "admin";
// The default administrator gets both privilege bits, and SetAdminPassword restores them on every
// call.
constexpr std::uint16_t kAdminPrivileges = kPrivilegeServerAdmin | kPrivilegeWebSuperAdmin;

void LogException(const char* what) {
  base::Log(base::MessageType::kError, base::MessageDepth::kAll, "USERS",
            std::string(" Exception: ") + what);
}

// Runs one record operation; an unexpected error is logged and gives `failed`.
template <typename Result, typename Body>
Result Guarded(Result failed, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    LogException(e.what());
  } catch (...) {
    LogException("unknown error");
  }
  return failed;
}

std::string UsersPath(std::string_view server_id) {
  std::string path = "\\Servers\\";
  path.append(server_id);
  path.append("\\Users");
  return path;
}

// The account node's path, or nothing for a login name that cannot be a key: an empty one
// addresses nothing, and a backslash would turn the name into a path below another account.
std::optional<std::string> AccountPath(std::string_view server_id, std::string_view login_name) {
  // For example, a login name of "a\\b" would address the node b under an account named a, so it
  // is refused.
  if (login_name.empty() || login_name.find('\\') != std::string_view::npos) return std::nullopt;
  std::string path = UsersPath(server_id);
  path.push_back('\\');
  path.append(login_name);
  return path;
}

std::string ValuePath(const std::string& account_path, std::string_view value_name) {
  std::string path = account_path;
  path.push_back('\\');
  path.append(value_name);
  return path;
}

std::string StringValue(const TFBEntry& account, std::string_view name) {
  const TFBEntry* entry = FindChild(account, name, EntryType::kString);
  const auto* value = entry ? std::get_if<std::string>(&entry->value) : nullptr;
  // Stored text is cut again on read, so a value longer than kAccountTextLength written by other
  // code still comes back short.
  return value ? CutAccountText(*value) : std::string();
}

std::int32_t IntegerValue(const TFBEntry& account, std::string_view name) {
  const TFBEntry* entry = FindChild(account, name, EntryType::kInteger);
  const auto* value = entry ? std::get_if<std::int32_t>(&entry->value) : nullptr;
  return value ? *value : 0;
}

double FloatValue(const TFBEntry& account, std::string_view name) {
  const TFBEntry* entry = FindChild(account, name, EntryType::kFloat);
  const auto* value = entry ? std::get_if<Extended80>(&entry->value) : nullptr;
  return value ? DoubleFromExtended(*value) : 0.0;
}

UserAccount ReadAccount(const TFBEntry& node) {
  UserAccount account;
  account.login_name = StringValue(node, kLogInName);
  account.password = StringValue(node, kLogInPassWord);
  account.nick_name = StringValue(node, kNickName);
  // Only the low 16 bits are kept: a stored 0x12345 reads back as privileges 0x2345.
  account.server_privileges = static_cast<std::uint16_t>(IntegerValue(node, kPriviliges) & 0xFFFF);
  account.registered_by = StringValue(node, kRegisteredBy);
  account.logins = IntegerValue(node, kLogins);
  account.last_changed = FloatValue(node, kLastChanged);
  account.created = FloatValue(node, kCreated);
  return account;
}

// Writes the record under an existing account node, unsaved: the caller runs it inside
// TFreeBase::Change, which saves it or undoes it.
bool StoreAccount(TFreeBase& db, const std::string& path, const UserAccount& account) {
  // The node must already exist; AddUser creates it first, while SaveUser refuses an account that
  // is not there.
  if (!db.GetEntry(path, EntryType::kNode)) return false;
  db.WriteString(ValuePath(path, kLogInName), CutAccountText(account.login_name));
  db.WriteString(ValuePath(path, kLogInPassWord), CutAccountText(account.password));
  db.WriteString(ValuePath(path, kNickName), CutAccountText(account.nick_name));
  db.WriteInteger(ValuePath(path, kPriviliges), account.server_privileges);
  db.WriteString(ValuePath(path, kRegisteredBy), CutAccountText(account.registered_by));
  // The stored login count is reset to 0, whatever count the passed account holds.
  db.WriteInteger(ValuePath(path, kLogins), 0);  // every store starts the count afresh
  const base::DateTime now = db.Now();
  // A Created value of 0 marks a first store, which sets Created; every later store sets only
  // LastChanged.
  if (db.ReadFloat(ValuePath(path, kCreated), 0) == 0) {
    db.WriteFloat(ValuePath(path, kCreated), now);
  } else {
    db.WriteFloat(ValuePath(path, kLastChanged), now);
  }
  return true;
}

// One walk over a server's account nodes, in stored order, each read by `read`; nothing when
// there is no database, no open one or no such server.
template <typename T, typename Read>
std::optional<std::vector<T>> WalkAccounts(std::string_view server_id, Read read) {
  using Result = std::optional<std::vector<T>>;
  return Guarded(Result(), [&]() -> Result {
    auto db = Database();
    if (!db) return std::nullopt;
    Result items;
    // The callback runs only when the Users node exists, so `items` stays empty, not an empty
    // list, for an unknown server.
    db->VisitEntry(UsersPath(server_id), EntryType::kNode, [&](const TFBEntry& users) {
      items.emplace();
      for (const TFBEntry& node : users.children) {
        // Children of other types are skipped, so only account nodes are read.
        if (node.entry_type == EntryType::kNode) items->push_back(read(node));
      }
    });
    return items;
  });
}

}  // namespace

std::string CutAccountText(std::string_view text) {
  // The text is cut to at most kAccountTextLength characters; shorter text is copied whole.
  return std::string(text.substr(0, std::min(text.size(), kAccountTextLength)));
}

std::optional<std::vector<std::string>> ListUserLogins(std::string_view server_id) {
  return WalkAccounts<std::string>(
      server_id, [](const TFBEntry& node) { return StringValue(node, kLogInName); });
}

std::optional<std::vector<UserAccount>> ListUsers(std::string_view server_id) {
  return WalkAccounts<UserAccount>(server_id, ReadAccount);
}

std::optional<UserAccount> LoadUser(std::string_view login_name, std::string_view server_id,
                                    bool count_login) {
  using Result = std::optional<UserAccount>;
  return Guarded(Result(), [&]() -> Result {
    auto db = Database();
    auto path = AccountPath(server_id, login_name);
    if (!db || !path) return std::nullopt;
    // The lock keeps the read of the count and its increment together, so two logins cannot both
    // write the same count.
    base::RecursiveMutexLock lock(db->mutex());
    Result account;
    db->VisitEntry(*path, EntryType::kNode,
                   [&](const TFBEntry& node) { account = ReadAccount(node); });
    if (account && count_login) {
      const std::int32_t logins = account->logins;
      // These writes are made outside Change, so they stay in memory until the next save; at the
      // int32 maximum the count stays where it is.
      db->WriteInteger(ValuePath(*path, kLogins),
                       logins == std::numeric_limits<std::int32_t>::max() ? logins : logins + 1);
      db->WriteFloat(ValuePath(*path, kLastChanged), db->Now());
    }
    return account;
  });
}

StoreResult SaveUser(const UserAccount& account, std::string_view server_id) {
  return Guarded(StoreResult::kWriteFailed, [&] {
    auto db = Database();
    // The name is cut before the path is built, so an over-long login name addresses the same
    // account as its cut form.
    auto path = AccountPath(server_id, CutAccountText(account.login_name));
    if (!db) return StoreResult::kWriteFailed;
    if (!path) return StoreResult::kRefused;
    return db->Change([&] { return StoreAccount(*db, *path, account); });
  });
}

StoreResult AddUser(const UserAccount& account, std::string_view server_id) {
  return Guarded(StoreResult::kWriteFailed, [&] {
    auto db = Database();
    auto path = AccountPath(server_id, CutAccountText(account.login_name));
    if (!db) return StoreResult::kWriteFailed;
    if (!path) return StoreResult::kRefused;
    return db->Change([&] {
      // An existing account makes the body return false, which Change reports as kRefused without
      // saving.
      if (db->GetEntry(*path, EntryType::kNode)) return false;
      return db->CreateNode(*path) && StoreAccount(*db, *path, account);
    });
  });
}

StoreResult DeleteUser(std::string_view login_name, std::string_view server_id) {
  return Guarded(StoreResult::kWriteFailed, [&] {
    auto db = Database();
    auto path = AccountPath(server_id, login_name);
    if (!db) return StoreResult::kWriteFailed;
    if (!path) return StoreResult::kRefused;
    // Deleting an account that does not exist returns false, which gives kRefused.
    return db->Change([&] { return db->DeleteEntry(*path, EntryType::kNode); });
  });
}

UserAccount DefaultAdminAccount(std::string_view password) {
  UserAccount account;
  account.login_name = std::string(kAdminLogin);
  account.nick_name = std::string(kAdminLogin);
  account.registered_by = "Server";
  account.server_privileges = kAdminPrivileges;
  account.password = CutAccountText(password);
  return account;
}

bool SetAdminPassword(std::string_view server_id, std::string_view password) {
  return Guarded(false, [&] {
    auto db = Database();
    if (!db) return false;
    // The mutex is recursive, because LoadUser, SaveUser and AddUser run on the same thread while
    // it is held.
    base::RecursiveMutexLock lock(
        db->mutex());  // no other caller may slip in between the load and the store
    // The login is not counted here, so setting the password leaves the stored login count as it
    // was.
    if (auto account = LoadUser(kAdminLogin, server_id, false)) {
      account->server_privileges = kAdminPrivileges;
      account->password = CutAccountText(password);
      return SaveUser(*account, server_id) == StoreResult::kDone;
    }
    // With no administrator record on this server, a default one is added with the given password.
    return AddUser(DefaultAdminAccount(password), server_id) == StoreResult::kDone;
  });
}

}  // namespace storage
