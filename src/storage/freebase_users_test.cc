#include "storage/freebase_users.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/free_base.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServer = "server_cfg Default";
constexpr std::string_view kOther = "server_cfg 9000";

std::string AccountPath(std::string_view login, std::string_view server = kServer) {
  return "\\Servers\\" + std::string(server) + "\\Users\\" + std::string(login);
}

UserAccount Account(std::string login, std::string password = "pw") {
  UserAccount account;
  account.login_name = std::move(login);
  account.password = std::move(password);
  account.nick_name = "nick";
  account.server_privileges = 1;
  account.registered_by = "Server";
  return account;
}

// An open database on a temp file, installed as the process's database, with a clock the test
// moves, a count of the writes that reach the disk (whole-file saves and journal appends) and a
// switch that makes them fail as on a full disk.
class UsersTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "users-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_ = std::make_shared<TFreeBase>();
    db_->SetClock([this] { return now_; });
    db_->SetFileWriter([this](const std::string& path, std::string_view image) {
      ++flushes_;
      return !disk_full_ && base::WriteFileAtomically(path, image);
    });
    db_->SetJournalWriter([this](int fd, std::uint64_t offset, std::string_view bytes) {
      ++flushes_;
      return !disk_full_ &&
             ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                 static_cast<ssize_t>(bytes.size());
    });
    db_->SetOpenFlag(TFBOpenFlag::kCreateNotExists);
    db_->SetFileName((dir_ / "server.db").string());
    db_->SetActive(true);
    ASSERT_TRUE(db_->Active());
    SetDatabase(db_);
  }
  void TearDown() override {
    SetDatabase(nullptr);
    db_.reset();
    fs::remove_all(dir_);
  }

  // What the file holds now, read by a second, read-only instance.
  std::int32_t IntegerOnDisk(const std::string& path) {
    TFreeBase reader;
    reader.SetOpenFlag(TFBOpenFlag::kReadOnly);
    reader.SetFileName((dir_ / "server.db").string());
    reader.SetActive(true);
    return reader.ReadInteger(path, -1);
  }

  std::vector<std::string> ValueNames(std::string_view login) {
    std::vector<std::string> names;
    const auto children = db_->ListChildren(AccountPath(login));
    if (children) {
      for (const EntryInfo& e : *children) names.push_back(e.name);
    }
    return names;
  }

  fs::path dir_;
  std::shared_ptr<TFreeBase> db_;
  double now_ = 45000.0;
  int flushes_ = 0;
  bool disk_full_ = false;
};

TEST_F(UsersTest, AddStoresTheValuesInTheirOrder) {
  ASSERT_EQ(AddUser(Account("Bob", "secret"), kServer), StoreResult::kDone);
  EXPECT_EQ(ValueNames("Bob"),
            (std::vector<std::string>{"LogInName", "LogInPassWord", "NickName", "Priviliges",
                                      "RegisteredBy", "Logins", "Created"}));
  EXPECT_EQ(db_->GetEntry(AccountPath("bob"), EntryType::kNode)->name, "Bob");
  EXPECT_EQ(db_->ReadString(AccountPath("Bob") + "\\LogInPassWord", ""), "secret");
  EXPECT_EQ(db_->ReadInteger(AccountPath("Bob") + "\\Priviliges", -1), 1);
  EXPECT_EQ(db_->ReadFloat(AccountPath("Bob") + "\\Created", 0), 45000.0);
  EXPECT_EQ(IntegerOnDisk(AccountPath("Bob") + "\\Logins"), 0);  // flushed

  auto loaded = LoadUser("Bob", kServer, false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->login_name, "Bob");
  EXPECT_EQ(loaded->password, "secret");
  EXPECT_EQ(loaded->nick_name, "nick");
  EXPECT_EQ(loaded->registered_by, "Server");
  EXPECT_EQ(loaded->server_privileges, 1);
  EXPECT_EQ(loaded->created, 45000.0);
  EXPECT_EQ(loaded->last_changed, 0.0);
  EXPECT_EQ(loaded->logins, 0);
}

TEST_F(UsersTest, LoginNamesAreKeysWithoutLetterCasePerServer) {
  ASSERT_EQ(AddUser(Account("bob"), kServer), StoreResult::kDone);
  EXPECT_EQ(AddUser(Account("Bob"), kServer), StoreResult::kRefused);
  EXPECT_EQ(AddUser(Account("Bob"), kOther), StoreResult::kDone);
  auto loaded = LoadUser("BOB", kServer, false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->login_name, "bob");  // the stored text keeps its case
  EXPECT_FALSE(LoadUser("bobby", kServer, false));
  EXPECT_FALSE(LoadUser("bob", "server_cfg 1", false));
}

TEST_F(UsersTest, LaterStoresSetLastChangedAndKeepCreated) {
  ASSERT_EQ(AddUser(Account("amy"), kServer), StoreResult::kDone);
  now_ = 45010.5;
  UserAccount changed = Account("AMY", "new");
  changed.server_privileges = 9;
  ASSERT_EQ(SaveUser(changed, kServer), StoreResult::kDone);
  auto loaded = LoadUser("amy", kServer, false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->created, 45000.0);
  EXPECT_EQ(loaded->last_changed, 45010.5);
  EXPECT_EQ(loaded->password, "new");
  EXPECT_EQ(loaded->server_privileges, 9);
  EXPECT_EQ(ValueNames("amy").back(), "LastChanged");
  EXPECT_EQ(SaveUser(Account("nobody"), kServer), StoreResult::kRefused);
  EXPECT_FALSE(db_->GetEntry(AccountPath("nobody"), EntryType::kNode));
}

TEST_F(UsersTest, CountedLoginIsHeldUntilTheNextFlushAndResetByAStore) {
  ASSERT_EQ(AddUser(Account("carl"), kServer), StoreResult::kDone);
  ASSERT_TRUE(db_->WriteInteger(AccountPath("carl") + "\\Logins", 3));
  ASSERT_TRUE(db_->Flush());
  const int flushes_before = flushes_;
  now_ = 45020.0;

  auto loaded = LoadUser("carl", kServer, true);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->logins, 3);
  EXPECT_EQ(loaded->last_changed, 0.0);  // the values from before the count
  EXPECT_EQ(db_->ReadInteger(AccountPath("carl") + "\\Logins", 0), 4);
  EXPECT_EQ(db_->ReadFloat(AccountPath("carl") + "\\LastChanged", 0), 45020.0);
  EXPECT_EQ(flushes_, flushes_before);
  EXPECT_EQ(IntegerOnDisk(AccountPath("carl") + "\\Logins"), 3);

  ASSERT_EQ(SaveUser(*loaded, kServer), StoreResult::kDone);
  EXPECT_EQ(IntegerOnDisk(AccountPath("carl") + "\\Logins"), 0);
}

TEST_F(UsersTest, ListsFollowNodeOrder) {
  EXPECT_FALSE(ListUserLogins(kServer));
  EXPECT_FALSE(ListUsers(kServer));
  ASSERT_TRUE(db_->CreateNode("\\Servers\\" + std::string(kServer) + "\\Users"));
  ASSERT_TRUE(ListUserLogins(kServer));
  EXPECT_TRUE(ListUserLogins(kServer)->empty());

  ASSERT_EQ(AddUser(Account("zed"), kServer), StoreResult::kDone);
  ASSERT_EQ(AddUser(Account("Amy"), kServer), StoreResult::kDone);
  ASSERT_TRUE(db_->CreateNode(AccountPath("bare")));  // an account node without values
  EXPECT_EQ(*ListUserLogins(kServer), (std::vector<std::string>{"zed", "Amy", ""}));
  auto accounts = ListUsers(kServer);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 3u);
  EXPECT_EQ((*accounts)[1].login_name, "Amy");
  EXPECT_EQ((*accounts)[1].created, 45000.0);
}

TEST_F(UsersTest, DeleteRemovesEverythingAndFlushesOnlyWhenFound) {
  ASSERT_EQ(AddUser(Account("dan"), kServer), StoreResult::kDone);
  const int flushes_before = flushes_;
  EXPECT_EQ(DeleteUser("nobody", kServer), StoreResult::kRefused);
  EXPECT_EQ(flushes_, flushes_before);
  EXPECT_EQ(DeleteUser("DAN", kServer), StoreResult::kDone);
  EXPECT_EQ(flushes_, flushes_before + 1);
  EXPECT_FALSE(LoadUser("dan", kServer, false));
  EXPECT_EQ(IntegerOnDisk(AccountPath("dan") + "\\Logins"), -1);
  EXPECT_TRUE(ListUserLogins(kServer)->empty());
}

TEST_F(UsersTest, TextsAreCutTo29Characters) {
  const std::string long30(30, 'p');
  // Values stored by another program may be longer than the record holds.
  ASSERT_EQ(AddUser(Account("eve"), kServer), StoreResult::kDone);
  ASSERT_TRUE(db_->WriteString(AccountPath("eve") + "\\LogInPassWord", long30));
  auto loaded = LoadUser("eve", kServer, false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->password, std::string(29, 'p'));
  EXPECT_NE(loaded->password, long30);  // a login check against all 30 fails

  UserAccount long_names = Account(std::string(35, 'L'), long30);
  long_names.nick_name = std::string(40, 'n');
  ASSERT_EQ(AddUser(long_names, kServer), StoreResult::kDone);
  const std::string path = AccountPath(std::string(29, 'L'));
  EXPECT_EQ(db_->ReadString(path + "\\LogInName", ""), std::string(29, 'L'));
  EXPECT_EQ(db_->ReadString(path + "\\LogInPassWord", ""), std::string(29, 'p'));
  EXPECT_EQ(db_->ReadString(path + "\\NickName", ""), std::string(29, 'n'));
}

TEST_F(UsersTest, PrivilegesKeepTheLow16Bits) {
  ASSERT_EQ(AddUser(Account("fay"), kServer), StoreResult::kDone);
  ASSERT_TRUE(db_->WriteInteger(AccountPath("fay") + "\\Priviliges", 0x10009));
  EXPECT_EQ(LoadUser("fay", kServer, false)->server_privileges, 9);
}

// A backslash would make the name a path below another account; an empty name addresses
// nothing. Neither may become an account.
TEST_F(UsersTest, NamesThatCannotBeKeysAreRefused) {
  ASSERT_EQ(AddUser(Account("gus"), kServer), StoreResult::kDone);
  for (const char* bad : {"gus\\x", "\\gus", "", "a\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(AddUser(Account(bad), kServer), StoreResult::kRefused);
    EXPECT_FALSE(LoadUser(bad, kServer, false));
    EXPECT_EQ(SaveUser(Account(bad), kServer), StoreResult::kRefused);
    EXPECT_EQ(DeleteUser(bad, kServer), StoreResult::kRefused);
  }
  EXPECT_EQ(ValueNames("gus").size(), 7u);
  EXPECT_EQ(*ListUserLogins(kServer), std::vector<std::string>{"gus"});
}

TEST_F(UsersTest, ClosedOrMissingDatabaseFailsEverything) {
  ASSERT_EQ(AddUser(Account("hal"), kServer), StoreResult::kDone);
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    if (installed) {
      db_->SetActive(false);
    } else {
      SetDatabase(nullptr);
    }
    EXPECT_FALSE(ListUserLogins(kServer));
    EXPECT_FALSE(ListUsers(kServer));
    EXPECT_FALSE(LoadUser("hal", kServer, true));
    // Nothing can be stored: a write failure, not a refusal the caller would word as "exists".
    EXPECT_EQ(SaveUser(Account("hal"), kServer), StoreResult::kWriteFailed);
    EXPECT_EQ(AddUser(Account("ivy"), kServer), StoreResult::kWriteFailed);
    EXPECT_EQ(DeleteUser("hal", kServer), StoreResult::kWriteFailed);
    EXPECT_FALSE(SetAdminPassword(kServer, "pw"));
  }
}

TEST_F(UsersTest, SetAdminPasswordCreatesOrResets) {
  ASSERT_TRUE(SetAdminPassword(kServer, "first"));
  auto admin = LoadUser("admin", kServer, false);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->password, "first");
  EXPECT_EQ(admin->server_privileges, 9);
  EXPECT_EQ(admin->nick_name, "admin");
  EXPECT_EQ(admin->registered_by, "Server");

  UserAccount demoted = *admin;
  demoted.server_privileges = 4;
  demoted.nick_name = "boss";
  ASSERT_EQ(SaveUser(demoted, kServer), StoreResult::kDone);
  now_ = 45100.0;
  ASSERT_TRUE(SetAdminPassword(kServer, std::string(31, 'x')));
  admin = LoadUser("admin", kServer, false);
  EXPECT_EQ(admin->password, std::string(29, 'x'));
  EXPECT_EQ(admin->server_privileges, 9);
  EXPECT_EQ(admin->nick_name, "boss");
  EXPECT_EQ(admin->created, 45000.0);
  EXPECT_EQ(admin->last_changed, 45100.0);
  EXPECT_EQ(ListUserLogins(kServer)->size(), 1u);
}

// A full disk: every record operation reports the failed write and leaves the accounts as they
// were, the login count of a login taken meanwhile included; once the disk takes writes again,
// the next operation saves everything acknowledged and nothing refused.
TEST_F(UsersTest, FailedWriteLeavesAccountsAsTheFileHasThem) {
  ASSERT_EQ(AddUser(Account("kim", "old"), kServer), StoreResult::kDone);
  ASSERT_EQ(AddUser(Account("lou"), kServer), StoreResult::kDone);
  disk_full_ = true;
  ASSERT_TRUE(LoadUser("kim", kServer, true)) << "a login never needs the disk";

  UserAccount changed = Account("kim", "new");
  changed.server_privileges = 9;
  EXPECT_EQ(AddUser(Account("max"), kServer), StoreResult::kWriteFailed);
  EXPECT_EQ(SaveUser(changed, kServer), StoreResult::kWriteFailed);
  EXPECT_EQ(DeleteUser("lou", kServer), StoreResult::kWriteFailed);
  EXPECT_FALSE(SetAdminPassword(kServer, "pw"));
  EXPECT_EQ(AddUser(Account("kim"), kServer), StoreResult::kRefused) << "refusals stay refusals";

  EXPECT_EQ(*ListUserLogins(kServer), (std::vector<std::string>{"kim", "lou"}));
  const std::optional<UserAccount> kim = LoadUser("kim", kServer, false);
  EXPECT_EQ(kim->password, "old");
  EXPECT_EQ(kim->server_privileges, 1);
  EXPECT_EQ(kim->logins, 1);

  disk_full_ = false;
  ASSERT_EQ(AddUser(Account("ned"), kServer), StoreResult::kDone);
  EXPECT_EQ(IntegerOnDisk(AccountPath("kim") + "\\Logins"), 1);
  EXPECT_EQ(IntegerOnDisk(AccountPath("ned") + "\\Priviliges"), 1);
  EXPECT_EQ(IntegerOnDisk(AccountPath("max") + "\\Priviliges"), -1);
  EXPECT_EQ(IntegerOnDisk(AccountPath("lou") + "\\Priviliges"), 1);
}

// Counting a login reads and then writes: without one lock over the whole operation,
// concurrent logins would lose counts.
TEST_F(UsersTest, ConcurrentOperationsLoseNothing) {
  ASSERT_EQ(AddUser(Account("shared"), kServer), StoreResult::kDone);
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kRounds; ++i) {
          LoadUser("shared", kServer, true);
          if (i % 10 == 0) {
            AddUser(Account("t" + std::to_string(t) + "-" + std::to_string(i)), kServer);
          }
          ListUserLogins(kServer);
        }
      });
    }
  }
  EXPECT_EQ(db_->ReadInteger(AccountPath("shared") + "\\Logins", 0), kThreads * kRounds);
  EXPECT_EQ(ListUserLogins(kServer)->size(), 1u + kThreads * (kRounds / 10));
}

}  // namespace
}  // namespace storage
