#include "storage/freebase_users.h"

#include <gtest/gtest.h>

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
// moves and a count of the flushes that reach the file.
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
      return base::WriteFileAtomically(path, image);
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
};

TEST_F(UsersTest, AddStoresTheValuesInTheirOrder) {
  ASSERT_TRUE(AddUser(Account("Bob", "secret"), kServer));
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
  ASSERT_TRUE(AddUser(Account("bob"), kServer));
  EXPECT_FALSE(AddUser(Account("Bob"), kServer));
  EXPECT_TRUE(AddUser(Account("Bob"), kOther));
  auto loaded = LoadUser("BOB", kServer, false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->login_name, "bob");  // the stored text keeps its case
  EXPECT_FALSE(LoadUser("bobby", kServer, false));
  EXPECT_FALSE(LoadUser("bob", "server_cfg 1", false));
}

TEST_F(UsersTest, LaterStoresSetLastChangedAndKeepCreated) {
  ASSERT_TRUE(AddUser(Account("amy"), kServer));
  now_ = 45010.5;
  UserAccount changed = Account("AMY", "new");
  changed.server_privileges = 9;
  ASSERT_TRUE(SaveUser(changed, kServer));
  auto loaded = LoadUser("amy", kServer, false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->created, 45000.0);
  EXPECT_EQ(loaded->last_changed, 45010.5);
  EXPECT_EQ(loaded->password, "new");
  EXPECT_EQ(loaded->server_privileges, 9);
  EXPECT_EQ(ValueNames("amy").back(), "LastChanged");
  EXPECT_FALSE(SaveUser(Account("nobody"), kServer));
  EXPECT_FALSE(db_->GetEntry(AccountPath("nobody"), EntryType::kNode));
}

TEST_F(UsersTest, CountedLoginIsHeldUntilTheNextFlushAndResetByAStore) {
  ASSERT_TRUE(AddUser(Account("carl"), kServer));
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

  ASSERT_TRUE(SaveUser(*loaded, kServer));
  EXPECT_EQ(IntegerOnDisk(AccountPath("carl") + "\\Logins"), 0);
}

TEST_F(UsersTest, ListsFollowNodeOrder) {
  EXPECT_FALSE(ListUserLogins(kServer));
  EXPECT_FALSE(ListUsers(kServer));
  ASSERT_TRUE(db_->CreateNode("\\Servers\\" + std::string(kServer) + "\\Users"));
  ASSERT_TRUE(ListUserLogins(kServer));
  EXPECT_TRUE(ListUserLogins(kServer)->empty());

  ASSERT_TRUE(AddUser(Account("zed"), kServer));
  ASSERT_TRUE(AddUser(Account("Amy"), kServer));
  ASSERT_TRUE(db_->CreateNode(AccountPath("bare")));  // an account node without values
  EXPECT_EQ(*ListUserLogins(kServer), (std::vector<std::string>{"zed", "Amy", ""}));
  auto accounts = ListUsers(kServer);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 3u);
  EXPECT_EQ((*accounts)[1].login_name, "Amy");
  EXPECT_EQ((*accounts)[1].created, 45000.0);
}

TEST_F(UsersTest, DeleteRemovesEverythingAndFlushesOnlyWhenFound) {
  ASSERT_TRUE(AddUser(Account("dan"), kServer));
  const int flushes_before = flushes_;
  EXPECT_FALSE(DeleteUser("nobody", kServer));
  EXPECT_EQ(flushes_, flushes_before);
  EXPECT_TRUE(DeleteUser("DAN", kServer));
  EXPECT_EQ(flushes_, flushes_before + 1);
  EXPECT_FALSE(LoadUser("dan", kServer, false));
  EXPECT_EQ(IntegerOnDisk(AccountPath("dan") + "\\Logins"), -1);
  EXPECT_TRUE(ListUserLogins(kServer)->empty());
}

TEST_F(UsersTest, TextsAreCutTo29Characters) {
  const std::string long30(30, 'p');
  // Values stored by another program may be longer than the record holds.
  ASSERT_TRUE(AddUser(Account("eve"), kServer));
  ASSERT_TRUE(db_->WriteString(AccountPath("eve") + "\\LogInPassWord", long30));
  auto loaded = LoadUser("eve", kServer, false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->password, std::string(29, 'p'));
  EXPECT_NE(loaded->password, long30);  // a login check against all 30 fails

  UserAccount long_names = Account(std::string(35, 'L'), long30);
  long_names.nick_name = std::string(40, 'n');
  ASSERT_TRUE(AddUser(long_names, kServer));
  const std::string path = AccountPath(std::string(29, 'L'));
  EXPECT_EQ(db_->ReadString(path + "\\LogInName", ""), std::string(29, 'L'));
  EXPECT_EQ(db_->ReadString(path + "\\LogInPassWord", ""), std::string(29, 'p'));
  EXPECT_EQ(db_->ReadString(path + "\\NickName", ""), std::string(29, 'n'));
}

TEST_F(UsersTest, PrivilegesKeepTheLow16Bits) {
  ASSERT_TRUE(AddUser(Account("fay"), kServer));
  ASSERT_TRUE(db_->WriteInteger(AccountPath("fay") + "\\Priviliges", 0x10009));
  EXPECT_EQ(LoadUser("fay", kServer, false)->server_privileges, 9);
}

// A backslash would make the name a path below another account; an empty name addresses
// nothing. Neither may become an account.
TEST_F(UsersTest, NamesThatCannotBeKeysAreRefused) {
  ASSERT_TRUE(AddUser(Account("gus"), kServer));
  for (const char* bad : {"gus\\x", "\\gus", "", "a\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AddUser(Account(bad), kServer));
    EXPECT_FALSE(LoadUser(bad, kServer, false));
    EXPECT_FALSE(SaveUser(Account(bad), kServer));
    EXPECT_FALSE(DeleteUser(bad, kServer));
  }
  EXPECT_EQ(ValueNames("gus").size(), 7u);
  EXPECT_EQ(*ListUserLogins(kServer), std::vector<std::string>{"gus"});
}

TEST_F(UsersTest, ClosedOrMissingDatabaseFailsEverything) {
  ASSERT_TRUE(AddUser(Account("hal"), kServer));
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
    EXPECT_FALSE(SaveUser(Account("hal"), kServer));
    EXPECT_FALSE(AddUser(Account("ivy"), kServer));
    EXPECT_FALSE(DeleteUser("hal", kServer));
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
  ASSERT_TRUE(SaveUser(demoted, kServer));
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

// Counting a login reads and then writes: without one lock over the whole operation,
// concurrent logins would lose counts.
TEST_F(UsersTest, ConcurrentOperationsLoseNothing) {
  ASSERT_TRUE(AddUser(Account("shared"), kServer));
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
