#include "web/admin_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/ini_file.h"
#include "base/settings.h"
#include "web/settings_note.h"
#include "web/web_test_fixture.h"

namespace web {
namespace {

using testing_web::kServerId;
using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kErrorBox = "error_box.html?error_title=error occured&error_text=";
const std::string kOkBox = "ok_box.html?ok_title=operation successfully&ok_text=";
const std::string kToStart = "&error_url=index.html";
const std::string kOkToStart = "&ok_url=index.html";

class AdminCommandsTest : public testing_web::WebTest {
 protected:
  // Runs the command and returns the redirect target (empty when there is none).
  std::string Run(const std::string& document, Params params = {}) {
    WebRequest request = Request(document, std::move(params));
    WebResponse response;
    Progress_COMMAND(context_, request, response);
    EXPECT_TRUE(response.handled);
    if (!response.location.empty()) {
      EXPECT_EQ(response.status, 302);
      EXPECT_TRUE(response.close_connection);
    }
    return response.location;
  }

  host::ServerSettings Settings() {
    const std::optional<host::ServerDetails> details = directory_.Details({kServerId});
    EXPECT_TRUE(details);
    return details ? details->settings : host::ServerSettings();
  }

  std::string IniValue(const std::string& key) {
    base::IniFile ini;
    ini.Open(base::Settings().ini_path);
    return ini.ReadString(kServerId, key, "<missing>");
  }

  std::optional<storage::UserAccount> User(const std::string& login) {
    return storage::LoadUser(login, kServerId, false);
  }

  Params SettingsForm() {
    return {{"SERVERNAME", "Renamed"},
            {"SERVERWELCOMEMESSAGE", "hello there"},
            {"SERVERMAXUSERS", "40"},
            {"SERVERPASSWORD", "  pass  "},
            {"SERVERTYPE", "2"},
            {"SERVERREGISTERTYPE", "2"},
            {"SERVERREGISTERCHANNELMODE", "1"},
            {"CODECCelp51", "1"},
            {"CODECCelp63", "1"},
            {"codecgsm164", "1"},  // field names compare without regard to case
            {"CODECWindowsCELP52", "0"},
            {"SERVERWEBPOSTLINKURL", " http://clan.example/ "}};
  }
};

TEST_F(AdminCommandsTest, SettingsAreSavedAndTheServerRestartsWithThem) {
  const host::ServerDetails before = *directory_.Details({kServerId});
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a restart stamps a later time
  EXPECT_EQ(Run("/settings_server.cxcmd", SettingsForm()),
            kOkBox + "server config was changed and will be restarted now" + kOkToStart);
  const host::ServerSettings s = Settings();
  EXPECT_EQ(s.server_name, "Renamed");
  EXPECT_EQ(s.server_welcome_message, "hello there");
  EXPECT_EQ(s.server_max_users, 40);
  EXPECT_EQ(s.server_password, "pass");
  EXPECT_EQ(s.server_type, 6);
  EXPECT_EQ(s.server_flags, 1);  // registration by anyone on, channel registration off
  EXPECT_TRUE(s.allow_codec_celp51);
  EXPECT_TRUE(s.allow_codec_celp63);
  EXPECT_FALSE(s.allow_codec_gsm148);  // its field is absent: an unticked box
  EXPECT_TRUE(s.allow_codec_gsm164);
  EXPECT_FALSE(s.allow_codec_windows_celp52);
  EXPECT_EQ(s.web_post_link_url, "http://clan.example/");
  EXPECT_EQ(IniValue("ServerName"), "Renamed");
  EXPECT_EQ(IniValue("ServerType"), "6");
  EXPECT_EQ(IniValue("AllowCodecGSM148"), "0");
  // Restarted, and reachable again under the session's id and port.
  const std::optional<host::ServerDetails> after = directory_.Details({kServerId});
  ASSERT_TRUE(after);
  EXPECT_GT(after->started, before.started);
  EXPECT_EQ(directory_.FindByPort(port_)->instance, before.summary.instance);

  // "1" choices: clan server, both registrations closed; other values leave the setting.
  Params form = SettingsForm();
  form[4].second = "1";
  form[5].second = "1";
  form[6].second = "2";
  EXPECT_NE(Run("/SETTINGS_SERVER.CXCMD", form), "");
  EXPECT_EQ(Settings().server_type, 5);
  EXPECT_EQ(Settings().server_flags, 2);
  form[4].second = "3";
  form[5].second = "";
  form[6].second = "x";
  EXPECT_NE(Run("/SETTINGS_SERVER.CXCMD", form), "");
  EXPECT_EQ(Settings().server_type, 5);
  EXPECT_EQ(Settings().server_flags, 2);
}

// "Save without restart": name, welcome message, password and player limit reach the running
// server and its section at once, nobody is dropped; a form that changes anything else is
// refused whole. The status page says which of the two saves happened.
TEST_F(AdminCommandsTest, SettingsWithoutRestartKeepTheServerRunning) {
  const host::ServerDetails before = *directory_.Details({kServerId});
  Params form = {{"SERVERNAME", "Quiet"},
                 {"SERVERWELCOMEMESSAGE", "welcome back"},
                 {"SERVERMAXUSERS", "3"},
                 {"SERVERPASSWORD", " secret "},
                 {"SERVERTYPE", "1"},
                 {"SERVERREGISTERTYPE", "1"},
                 {"SERVERREGISTERCHANNELMODE", "2"},
                 {"SERVERWEBPOSTLINKURL", ""}};
  const host::ServerSettings s0 = Settings();
  for (const auto& [field, on] : {std::pair{"CODECCelp51", s0.allow_codec_celp51},
                                  {"CODECCelp63", s0.allow_codec_celp63},
                                  {"CODECGSM148", s0.allow_codec_gsm148},
                                  {"CODECGSM164", s0.allow_codec_gsm164},
                                  {"CODECWindowsCELP52", s0.allow_codec_windows_celp52}}) {
    if (on) form.emplace_back(field, "1");
  }
  // The form as the page sends it: everything else as it is now.
  form[4].second = (s0.server_type & host::kServerTypePublic) ? "2" : "1";
  form[5].second = (s0.server_flags & host::kServerFlagAnyoneRegisters) ? "2" : "1";
  form[6].second = (s0.server_flags & host::kServerFlagAnyoneRegistersChannels) ? "2" : "1";

  const std::string note_before = SettingsNoteText(kServerId);
  Params changed_type = form;
  changed_type[4].second = form[4].second == "1" ? "2" : "1";
  EXPECT_EQ(Run("/APPLY_SETTINGS_SERVER.CXCMD", changed_type),
            kErrorBox +
                "server config was not changed: the server type, registration, codecs and link "
                "address take effect only with a restart (use Save and restart server)" +
                kToStart);
  EXPECT_EQ(Settings().server_name, "Test One");
  EXPECT_EQ(SettingsNoteText(kServerId), note_before) << "nothing happened";

  EXPECT_EQ(
      Run("/apply_settings_server.cxcmd", form),
      kOkBox + "server config was changed for new logins, nobody was disconnected" + kOkToStart);
  const host::ServerSettings s = Settings();
  EXPECT_EQ(s.server_name, "Quiet");
  EXPECT_EQ(s.server_welcome_message, "welcome back");
  EXPECT_EQ(s.server_max_users, 3);
  EXPECT_EQ(s.server_password, "secret");
  EXPECT_EQ(s.server_type, s0.server_type);
  EXPECT_EQ(IniValue("ServerName"), "Quiet");
  EXPECT_EQ(IniValue("ServerMaxUsers"), "3");
  EXPECT_EQ(directory_.Details({kServerId})->started, before.started) << "not restarted";
  EXPECT_TRUE(Logged("ALL|Important|WEBINTERFACE|Audit: admin from 10.1.2.3: settings of " +
                     std::string(kServerId) +
                     " changed (ServerName 'Test One' -> 'Quiet', ServerWelcomeMessage '" +
                     s0.server_welcome_message.str() +
                     "' -> 'welcome back', ServerMaxUsers 12 -> 3, ServerPassword changed) "
                     "without restart"));
  EXPECT_TRUE(SettingsNoteText(kServerId).ends_with(
      " by admin: applied to new logins without a restart; 0 players stayed connected."));
  EXPECT_EQ(Expand("%%SERVER_SETTINGS_NOTE%%"), SettingsNoteText(kServerId));

  EXPECT_NE(Run("/SETTINGS_SERVER.CXCMD", form), "");
  EXPECT_TRUE(SettingsNoteText(kServerId).ends_with(
      " by admin: the server was restarted with nobody connected."));
}

TEST_F(AdminCommandsTest, InvalidMaxUsersChangesNothing) {
  const struct {
    std::string value;
    std::string message;
  } cases[] = {
      {"x", "'x' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
      {"65536", "server max users 65536 is out of range 0..65535"},
      {"-1", "server max users -1 is out of range 0..65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Params form = SettingsForm();
    form[2].second = c.value;
    EXPECT_EQ(Run("/SETTINGS_SERVER.CXCMD", form),
              kErrorBox +
                  "server config was not changed, max users must be a number from 0 to 65535" +
                  kToStart);
    EXPECT_TRUE(Logged("ERROR|All|WEBINTERFACE|Progress_COMMAND Exception: " + c.message));
    // The fields before it in the form are not half applied either.
    EXPECT_EQ(Settings().server_name, "Test One");
    EXPECT_EQ(IniValue("ServerName"), "Test One");
  }
}

TEST_F(AdminCommandsTest, UnsavableSettingsAreUndoneAndReported) {
  const std::string ini_path = base::Settings().ini_path;
  base::Settings().ini_path = (dir_ / "missing" / "server.ini").string();
  EXPECT_EQ(Run("/SETTINGS_SERVER.CXCMD", SettingsForm()),
            kErrorBox + "server config could not be saved" + kToStart);
  base::Settings().ini_path = ini_path;
  EXPECT_EQ(Settings().server_name, "Test One");
  EXPECT_EQ(Settings().server_max_users, 12);
}

TEST_F(AdminCommandsTest, WithoutAChosenServerOnlyTheQuestionRuns) {
  ASSERT_EQ(storage::AddUser(Account("bob", "pw", 0), kServerId), storage::StoreResult::kDone);
  session_->SetValue("CLIENT_TO_DELETE", "bob");
  const std::string invalid = kErrorBox + "your selected server is invalid" + kToStart;
  for (const char* id : {"", "server_cfg Gone"}) {
    SCOPED_TRACE(id);
    session_->SetValue("serverid", id);
    EXPECT_EQ(Run("/SETTINGS_SERVER.CXCMD", SettingsForm()), invalid);
    EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD"), invalid);
    EXPECT_EQ(Run("/ADD_CLIENT.CXCMD", {{"CLIENTLOGINNAME", "new"}}), invalid);
    EXPECT_EQ(Run("/EDIT_CLIENT.CXCMD", {{"CLIENT", "bob"}, {"CLIENTSERVERADMIN", "1"}}), invalid);
    EXPECT_EQ(Run("/NO_SUCH.CXCMD"), invalid);
  }
  EXPECT_EQ(Settings().server_name, "Test One");
  EXPECT_TRUE(User("bob"));
  EXPECT_EQ(User("bob")->server_privileges, 0);
  EXPECT_FALSE(User("new"));
  // The question needs no server.
  EXPECT_EQ(Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "bob"}}).substr(0, 15), "choice_box.html");
}

TEST_F(AdminCommandsTest, NamesThatAreNoCommandDoNothing) {
  for (const char* document : {"/sub/ADD_CLIENT.CXCMD", "/ADD_CLIENT.CXCMDX", "/", ""}) {
    SCOPED_TRACE(document);
    EXPECT_EQ(Run(document, {{"CLIENTLOGINNAME", "new"}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "a"}}),
              "");
  }
  EXPECT_FALSE(User("new"));
}

TEST_F(AdminCommandsTest, AddClient) {
  ASSERT_EQ(storage::AddUser(Account("taken", "pw", 0), kServerId), storage::StoreResult::kDone);
  const struct {
    std::string name;
    Params form;
    std::string target;
  } cases[] = {
      {"PasswordsDiffer",
       {{"CLIENTLOGINNAME", "carol"}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "A"}},
       kErrorBox + "the passwords dont match" + kToStart},
      {"NameTaken",
       {{"CLIENTLOGINNAME", "TAKEN"}, {"CLIENTPW1", "a"}, {"CLIENTPW2", "a"}},
       kErrorBox + "a user with name already exists" + kToStart},
      {"Added",
       {{"clientloginname", "carol"},
        {"CLIENTPW1", "a b"},
        {"CLIENTPW2", "a b"},
        {"CLIENTSERVERADMIN", "1"},
        {"CLIENTSUPERSERVERADMIN", "1"}},
       kOkBox + "the user carol was added to server" + kOkToStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run("/add_client.cxcmd", c.form), c.target);
  }
  const auto carol = User("carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->password, "a b");
  EXPECT_EQ(carol->server_privileges, 9);
  EXPECT_EQ(carol->registered_by, "admin");  // the logged-in administrator
  EXPECT_EQ(User("taken")->password, "pw");
}

// A server administrator of one server must not reach the super administrator's account, and
// with it every server: neither grant the bit, nor edit or delete an account that holds it.
TEST_F(AdminCommandsTest, ServerAdministratorCannotGrantOrTouchSuperAdministrators) {
  session_->SetValue("superadmin", "0");
  ASSERT_EQ(storage::AddUser(Account("root", "rootpw", 9), kServerId), storage::StoreResult::kDone);
  const std::string grants = "only a super administrator may grant super administrator rights";
  const std::string manages =
      "only a super administrator may change or delete an account with super administrator "
      "rights";
  const Params add = {{"CLIENTLOGINNAME", "dave"},
                      {"CLIENTPW1", "x"},
                      {"CLIENTPW2", "x"},
                      {"CLIENTSERVERADMIN", "1"},
                      {"CLIENTSUPERSERVERADMIN", "1"}};
  EXPECT_EQ(Run("/ADD_CLIENT.CXCMD", add),
            kErrorBox + "user dave not added, " + grants + kToStart);
  EXPECT_FALSE(User("dave"));
  EXPECT_EQ(Run("/EDIT_CLIENT.CXCMD",
                {{"CLIENT", "root"}, {"CLIENTPW1", "mine"}, {"CLIENTPW2", "mine"},
                 {"CLIENTSERVERADMIN", "1"}, {"CLIENTSUPERSERVERADMIN", "1"}}),
            kErrorBox + "user root not edited, " + manages + kToStart);
  Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "ROOT"}});
  EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD"),
            kErrorBox + "user ROOT not deleted, " + manages + kToStart);
  ASSERT_TRUE(User("root"));
  EXPECT_EQ(User("root")->password, "rootpw");
  EXPECT_EQ(User("root")->server_privileges, 9);

  // An account without the bit can be edited, but not given it.
  ASSERT_EQ(storage::AddUser(Account("erin", "x", 0), kServerId), storage::StoreResult::kDone);
  EXPECT_EQ(Run("/EDIT_CLIENT.CXCMD", {{"CLIENT", "erin"}, {"CLIENTSUPERSERVERADMIN", "1"}}),
            kErrorBox + "user erin not edited, " + grants + kToStart);
  EXPECT_EQ(Run("/EDIT_CLIENT.CXCMD", {{"CLIENT", "erin"}, {"CLIENTSERVERADMIN", "1"}}),
            kOkBox + "the user erin was edited" + kOkToStart);
  EXPECT_EQ(User("erin")->server_privileges, storage::kPrivilegeServerAdmin);
  EXPECT_EQ(log_->Count("WARNING|Important|WEBINTERFACE|Refused: admin from 10.1.2.3: "),
            4u);
}

TEST_F(AdminCommandsTest, NeitherTheOwnAccountNorTheLastSuperAdministratorIsDeleted) {
  ASSERT_EQ(storage::AddUser(Account("admin", "secret", 9), kServerId), storage::StoreResult::kDone);
  ASSERT_EQ(storage::AddUser(Account("root", "pw", 8), kServerId), storage::StoreResult::kDone);
  Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "Admin"}});
  EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD"),
            kErrorBox + "user Admin not deleted, you cannot delete your own account" + kToStart);
  Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "root"}});
  EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD"), kOkBox + "user root deleted" + kOkToStart);

  // Logged in as a super administrator of the server whose account holds the last bit.
  session_->SetValue("username", "other");
  const std::string last = "it is the last account with super administrator rights";
  EXPECT_EQ(Run("/EDIT_CLIENT.CXCMD", {{"CLIENT", "admin"}, {"CLIENTSERVERADMIN", "1"}}),
            kErrorBox + "user admin not edited, " + last + ", which it must keep" + kToStart);
  Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "admin"}});
  EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD"),
            kErrorBox + "user admin not deleted, " + last + kToStart);
  ASSERT_TRUE(User("admin"));
  EXPECT_EQ(User("admin")->server_privileges, 9);
}

TEST_F(AdminCommandsTest, ChangesAreAuditedWithoutPasswords) {
  ASSERT_EQ(storage::AddUser(Account("admin", "secret", 9), kServerId), storage::StoreResult::kDone);
  Run("/ADD_CLIENT.CXCMD", {{"CLIENTLOGINNAME", "gina"},
                            {"CLIENTPW1", "hunter2"},
                            {"CLIENTPW2", "hunter2"},
                            {"CLIENTSERVERADMIN", "1"}});
  Run("/EDIT_CLIENT.CXCMD", {{"CLIENT", "gina"}, {"CLIENTPW1", "hunter3"}, {"CLIENTPW2", "hunter3"}});
  Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "gina"}});
  Run("/DELETE_CLIENT.CXCMD");
  Params form = SettingsForm();
  Run("/SETTINGS_SERVER.CXCMD", form);
  const std::string who = "ALL|Important|WEBINTERFACE|Audit: admin from 10.1.2.3: ";
  EXPECT_TRUE(Logged(who + "added account 'gina' on server_cfg Test with rights 1"));
  EXPECT_TRUE(Logged(who + "edited account 'gina' on server_cfg Test: password changed, rights "
                           "1 -> 0"));
  EXPECT_TRUE(Logged(who + "deleted account 'gina' on server_cfg Test"));
  EXPECT_EQ(log_->Count(who + "settings of server_cfg Test changed (ServerName "
                                        "'Test One' -> 'Renamed', "),
            1u);
  EXPECT_EQ(log_->Count("ServerPassword changed"), 1u);
  EXPECT_EQ(log_->Count("hunter"), 0u);
  EXPECT_EQ(log_->Count("'pass"), 0u) << "the server password stays out of the log";
}

TEST_F(AdminCommandsTest, DeleteTakesTheNameTheQuestionStored) {
  ASSERT_EQ(storage::AddUser(Account("victim", "pw", 0), kServerId), storage::StoreResult::kDone);
  ASSERT_EQ(storage::AddUser(Account("bystander", "pw", 0), kServerId), storage::StoreResult::kDone);
  EXPECT_EQ(Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "victim"}}),
            "choice_box.html?choice_title=please choose&choice_text=you really want do delete "
            "victim&choice_url_yes=DELETE_CLIENT.CXCMD?client=victim&choice_url_no=index.html&"
            "choice_yes=yes&choice_no=no");
  EXPECT_EQ(session_->Value("CLIENT_TO_DELETE"), "victim");
  // The address names someone else; the session's name is the one deleted.
  EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD", {{"client", "bystander"}}),
            kOkBox + "user victim deleted" + kOkToStart);
  EXPECT_FALSE(User("victim"));
  EXPECT_TRUE(User("bystander"));
  EXPECT_EQ(session_->Value("CLIENT_TO_DELETE"), "");
  // Following the link again finds nobody to delete.
  EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD", {{"client", "bystander"}}),
            kErrorBox + "user  not deleted, user was not found in database" + kToStart);

  Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "ghost"}});
  EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD"),
            kErrorBox + "user ghost not deleted, user was not found in database" + kToStart);
  EXPECT_EQ(session_->Value("CLIENT_TO_DELETE"), "");
}

// A full disk: each account command shows the error box with the reason, and the accounts stay
// as the file holds them.
TEST_F(AdminCommandsTest, UnsavableAccountChangesAreUndoneAndReported) {
  ASSERT_EQ(storage::AddUser(Account("gina", "old", 0), kServerId), storage::StoreResult::kDone);
  db_->SetFileWriter([](const std::string&, std::string_view) { return false; });
  db_->SetJournalWriter([](int, std::uint64_t, std::string_view) { return false; });
  EXPECT_EQ(Run("/ADD_CLIENT.CXCMD", {{"CLIENTLOGINNAME", "hank"},
                                      {"CLIENTPW1", "pw"},
                                      {"CLIENTPW2", "pw"}}),
            kErrorBox + "user hank not added, the database could not be saved" + kToStart);
  EXPECT_EQ(Run("/EDIT_CLIENT.CXCMD", {{"CLIENT", "gina"},
                                       {"CLIENTPW1", "new"},
                                       {"CLIENTPW2", "new"},
                                       {"CLIENTSERVERADMIN", "1"}}),
            kErrorBox + "user gina not edited, the database could not be saved" + kToStart);
  Run("/ASK_DELETE_CLIENT.CXCMD", {{"CLIENT", "gina"}});
  EXPECT_EQ(Run("/DELETE_CLIENT.CXCMD"),
            kErrorBox + "user gina not deleted, the database could not be saved" + kToStart);

  EXPECT_FALSE(User("hank"));
  ASSERT_TRUE(User("gina"));
  EXPECT_EQ(User("gina")->password, "old");
  EXPECT_EQ(User("gina")->server_privileges, 0);
  EXPECT_EQ(log_->Count("added account"), 0u) << "no audit line for what did not happen";
}

TEST_F(AdminCommandsTest, EditClient) {
  ASSERT_EQ(storage::AddUser(Account("root", "pw", 8), kServerId), storage::StoreResult::kDone);
  ASSERT_EQ(storage::AddUser(Account("frank", "old", 0), kServerId), storage::StoreResult::kDone);
  const struct {
    std::string name;
    Params form;
    std::string target;
    std::string password;
    std::uint16_t privileges;
  } cases[] = {
      {"EmptyPasswordsChangeOnlyPrivileges",
       {{"CLIENT", "frank"}, {"CLIENTSERVERADMIN", "1"}, {"CLIENTSUPERSERVERADMIN", "1"}},
       kOkBox + "the user frank was edited" + kOkToStart,
       "old",
       9},
      {"PasswordsDifferChangesNothing",
       {{"CLIENT", "frank"}, {"CLIENTPW1", "new"}, {"CLIENTPW2", "other"}},
       kErrorBox + "the passwords dont match" + kToStart,
       "old",
       9},
      {"NewPasswordAndRightsCleared",
       {{"CLIENT", "FRANK"}, {"CLIENTPW1", "new"}, {"CLIENTPW2", "new"}},
       kOkBox + "the user FRANK was edited" + kOkToStart,
       "new",
       0},
      {"UnknownAccount",
       {{"CLIENT", "nobody"}, {"CLIENTPW1", "x"}, {"CLIENTPW2", "x"}},
       kErrorBox + "user nobody not edited, user was not found in database" + kToStart,
       "new",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run("/Edit_Client.CXCMD", c.form), c.target);
    const auto frank = User("frank");
    ASSERT_TRUE(frank);
    EXPECT_EQ(frank->password, c.password);
    EXPECT_EQ(frank->server_privileges, c.privileges);
  }
  EXPECT_FALSE(User("nobody"));
  EXPECT_EQ(session_->Value("password"), "secret");  // someone else's password changed
}

TEST_F(AdminCommandsTest, EditingTheOwnPasswordKeepsTheSessionValid) {
  ASSERT_EQ(storage::AddUser(Account("Admin", "secret", 9), kServerId), storage::StoreResult::kDone);
  EXPECT_NE(Run("/EDIT_CLIENT.CXCMD", {{"CLIENT", "admin"},
                                       {"CLIENTPW1", "fresh"},
                                       {"CLIENTPW2", "fresh"},
                                       {"CLIENTSERVERADMIN", "1"},
                                       {"CLIENTSUPERSERVERADMIN", "1"}}),
            "");
  EXPECT_EQ(User("admin")->password, "fresh");
  EXPECT_EQ(session_->Value("password"), "fresh");
}

}  // namespace
}  // namespace web
