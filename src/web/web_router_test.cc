// The request order against a real document folder, database and running server: the login
// gate, login and logout, the rights check on every request, the session page, plain files and
// the error pages.
#include "web/web_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "web/web_front_fixture.h"

namespace web {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;
using testing_front::FrontFixture;
using testing_front::kServerId;

// The exact 403 body the router sends. Tests compare whole bodies, so this text must match byte
// for byte, including the carriage return after the heading.
constexpr std::string_view kAccessDenied =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";
// The exact 404 body sent for a document that is missing under the root.
constexpr std::string_view kNotFound =
    "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";

// Runs the router against the front fixture's folder, database and running server, with a router
// context of its own. Its throttle reads a test clock. context_.sessions stays null unless a test
// sets it, so login and logout keep the fixture's session object and its values stay readable
// through session_.
class RouterTest : public FrontFixture {
 protected:
  // The base setup runs first so that the members the context points at are ready.
  void SetUp() override {
    FrontFixture::SetUp();
    context_.pages.root = root_;
    context_.throttle = &throttle_;
  }

  // Builds a request on whatever session_ holds at call time, runs the whole router on it and
  // records whether the router asked to destroy the session. A test that swaps in a new Session
  // object sends every later request with it. The default peer is the address the throttle counts
  // failures against.
  WebResponse Send(std::string_view method, std::string_view document, ParamList params = {},
                   std::string_view peer = "10.0.0.1") {
    WebRequest request;
    request.method = std::string(method);
    request.document = std::string(document);
    request.params = std::move(params);
    request.session = session_;
    WebResponse response;
    HandleRequest(context_, peer, request, response);
    // Overwritten by every Send, so a test must read it right after the request it is about.
    last_destroyed_ = request.destroy_session;
    return response;
  }
  WebResponse Get(std::string_view document, ParamList params = {}) {
    return Send("GET", document, std::move(params));
  }

  // The three fields of the login form. The port is passed as text, so cases can send an empty or
  // non-numeric port.
  static ParamList LoginFields(std::string_view user, std::string_view password,
                               std::string_view port) {
    ParamList fields;
    fields.Add("username", std::string(user));
    fields.Add("password", std::string(password));
    fields.Add("serverport", std::string(port));
    return fields;
  }
  // Cases pass a peer of their own so that one case's failures never count against the next case's
  // address.
  WebResponse Login(std::string_view user, std::string_view password, std::string_view port,
                    std::string_view peer = "10.0.0.1") {
    return Send("POST", "/login.cxcmd", LoginFields(user, password, port), peer);
  }
  // The running server's UDP port as the decimal text the login form carries.
  std::string Port() const { return std::to_string(udp_port_); }

  // The throttle's only time source. It moves only when a test adds to now_, for example kWindow
  // plus one second to let a hold lapse.
  base::LoginThrottle::Clock::time_point now_ =
      base::LoginThrottle::Clock::time_point{} + seconds(1000);
  // The lambda reads now_ at each call, so moving now_ takes effect without rebuilding the guard.
  base::LoginGuard throttle_{[this] { return now_; }};
  RouterContext context_;
  bool last_destroyed_ = false;
};

// The login gate comes before every lookup. Missing files, paths outside the root, commands in any
// letter case and the stats document all get the plain login page. None of them gets a 404, a 403,
// a redirect or a file.
TEST_F(RouterTest, WithoutLoginEveryRequestGetsTheLoginPageAndNoCommandRuns) {
  // Even a session that names a server and super administrator rights (left there by an earlier
  // login) runs no command until it logs in.
  session_->SetValue("serverid", kServerId);
  session_->SetValue("superadmin", "1");
  // One path of each kind: root, page, present and missing image, root escape, session page,
  // folder, commands in both cases, a name that only begins like the login command, and the stats
  // document.
  for (std::string_view document :
       {"/", "/index.html", "/logo.png", "/missing.png", "/../server.ini", "/session", "/sub/",
        "/ADD_CLIENT.CXCMD", "/settings_server.cxcmd", "/delete_client.cxcmd", "/login.cxcmd.png",
        "/stats.json"}) {
    SCOPED_TRACE(std::string(document));
    ParamList fields;
    fields.Add("CLIENTLOGINNAME", "intruder");
    fields.Add("CLIENTPW1", "x");
    fields.Add("CLIENTPW2", "x");
    const WebResponse response = Get(document, fields);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kLoginPage);
    EXPECT_TRUE(response.location.empty());
    EXPECT_FALSE(response.file.has_value());
  }
  // Each request carried add-client fields, so the absence of the account shows that no command
  // ran.
  EXPECT_FALSE(storage::LoadUser("intruder", kServerId, false).has_value());
}

// Without a login page the gate still answers 200, with an empty body, and logs the missing file
// instead of sending a 404.
TEST_F(RouterTest, MissingLoginPageGivesAnEmptyAnswer) {
  fs::remove(root_ / "login.html");
  const WebResponse response = Get("/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(LogContains("File not found: "));
}

// The login name matches in any case, the password only exactly, and the port only when a server
// runs on it. The port udp_port_ ^ 1 differs in the lowest bit, so it names another port.
TEST_F(RouterTest, LoginOutcomes) {
  struct Case {
    std::string_view name, user, password;
    std::string port;
    bool admitted;
    std::string_view superadmin;
  };
  const Case cases[] = {
      {"SuperAdministrator", "super", "pw", Port(), true, "1"},
      {"LoginNameAnyCase", "SUPER", "pw", Port(), true, "1"},
      {"ServerAdministrator", "admin", "pw", Port(), true, "0"},
      {"WrongPassword", "super", "PW", Port(), false, "0"},
      {"PasswordPrefix", "super", "p", Port(), false, "0"},
      {"NoAdministrationRight", "user", "pw", Port(), false, "0"},
      {"UnknownAccount", "nobody", "pw", Port(), false, "0"},
      {"PortOfNoRunningServer", "super", "pw", std::to_string(udp_port_ ^ 1), false, "0"},
      {"PortNotANumber", "super", "pw", "port", false, "0"},
      {"PortEmpty", "super", "pw", "", false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A fresh session per case, so values left by an admitted case never carry into the next one.
    session_ = std::make_shared<Session>("id");
    const WebResponse response = Login(c.user, c.password, c.port, std::string(c.name));
    // Every login answers a 302 that closes the connection; only the location tells admission from
    // refusal.
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.location, c.admitted ? "index.html" : "login.html");
    EXPECT_TRUE(response.close_connection);
    EXPECT_EQ(session_->Value("loggedin"), c.admitted ? "1" : "0");
    EXPECT_EQ(session_->Value("superadmin"), c.superadmin);
    EXPECT_EQ(session_->Value("serverid"), c.admitted ? kServerId : "");
    EXPECT_EQ(session_->Value("username"), c.admitted ? std::string(c.user) : "");
    // The outcome must stick for the next request: the index page after admission, the login page
    // after refusal.
    EXPECT_EQ(Get("/index.html").body, c.admitted ? kIndexPage : kLoginPage);
  }
}

// A failed attempt on a logged-in session clears the login and the stored password, so an earlier
// admission never survives a wrong retry.
TEST_F(RouterTest, AFailedLoginLogsOut) {
  Login("super", "pw", Port());
  Login("super", "wrong", Port());
  EXPECT_EQ(session_->Value("loggedin"), "0");
  EXPECT_EQ(session_->Value("password"), "");
  EXPECT_EQ(Get("/index.html").body, kLoginPage);
}

// kMaxFailures failures from one address for one account put a hold on both. The expected log line
// says 5, so it must follow that constant.
TEST_F(RouterTest, RepeatedFailuresThrottleTheAddressAndTheAccount) {
  for (int i = 0; i < base::LoginThrottle::kMaxFailures; ++i) Login("super", "guess", Port());
  EXPECT_TRUE(LogContains("WEBINTERFACE|TWebInterface: 5 failed logins from 10.0.0.1 or for the "
                          "account super"));
  // Even the right password is refused unchecked while throttled: from that address for any
  // account, and for that account from any address...
  EXPECT_EQ(Login("super", "pw", Port()).location, "login.html");
  EXPECT_EQ(Login("admin", "pw", Port()).location, "login.html");
  EXPECT_EQ(Login("super", "pw", Port(), "10.0.0.2").location, "login.html");
  // ...but nobody else is held up.
  EXPECT_EQ(Login("admin", "pw", Port(), "10.0.0.2").location, "index.html");
  // Moving the clock one second past kWindow lets both holds lapse, so the same login is now
  // checked and admitted.
  now_ += base::LoginThrottle::kWindow + seconds(1);
  EXPECT_EQ(Login("super", "pw", Port()).location, "index.html");
}

// The login page says once why the last login failed and keeps what was typed (never the
// password); a wrong name and a wrong password read alike, so it never tells which accounts
// exist, and missing rights are named only to one who knew the password.
TEST_F(RouterTest, AFailedLoginTellsWhyOnceAndKeepsWhatWasTyped) {
  // The bars split the page into failure reason, typed name and server choices, so each can be
  // checked alone.
  WriteDoc("login.html", "%%LOGIN_FAILURE%%|%%LOGIN_USERNAME%%|%!SERVER_CHOICES!%");
  const std::string other_port = std::to_string(udp_port_ ^ 1);
  struct Case {
    std::string_view name, user, password;
    std::string port, failure;
  };
  const Case cases[] = {
      {"WrongPassword", "super", "PW", Port(), "wrong login name or password"},
      {"UnknownAccount", "nobody", "pw", Port(), "wrong login name or password"},
      {"NoRightsWithTheRightPassword", "user", "pw", Port(),
       "the account user has no administrator rights on the server on UDP port " + Port()},
      {"NoRightsButAWrongPassword", "user", "guess", Port(), "wrong login name or password"},
      {"NoServerOnThePort", "super", "pw", other_port,
       "no server is running on UDP port " + other_port},
      {"PortNotANumber", "<b>", "pw", "<i>", "no server is running on UDP port &lt;i&gt;"},
  };
  // The option for the running server: its port as the value, marked selected, labelled with its
  // name and port.
  const std::string choice =
      "<option value=\"" + Port() + "\" selected>Test One (port " + Port() + ")</option>";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    session_ = std::make_shared<Session>("id");
    // Each case from its own address: the throttle stays out of the way.
    ASSERT_EQ(Login(c.user, c.password, c.port, std::string(c.name)).location, "login.html");
    // The typed name comes back HTML-escaped: "<b>" shows as "&lt;b&gt;".
    const std::string user = c.user == "<b>" ? "&lt;b&gt;" : std::string(c.user);
    const std::string shown = Get("/login.html").body;
    // The text before the first option holds the reason, a bar and the typed name.
    EXPECT_EQ(shown.substr(0, shown.find("|<option")), c.failure + "|" + user)
        << "the reason and the name typed";
    // When the typed port has no server, no option is selected, so only the presence of some
    // option is checked.
    EXPECT_NE(shown.find(c.port == Port() ? choice : "<option value"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(std::string(c.password) + "|"), std::string::npos) << "never the password";
    // A second view shows the reason and the name empty, which leaves only the first bar and the
    // one before the choices.
    EXPECT_EQ(Get("/login.html").body.substr(0, 2), "||") << "shown once";
  }
}

// Four failures give the plain reason, and the fifth trips the hold: 60 seconds. At 25 seconds, a
// try for super from another address is refused because the account is held. It counts as a
// failure, so the wait restarts. At 70 seconds the first address's hold, tripped at 0, has passed.
// "nobody" was never held, so that attempt is checked and gets the plain reason.
TEST_F(RouterTest, AThrottledLoginSaysHowLongToWait) {
  WriteDoc("login.html", "%%LOGIN_FAILURE%%");
  for (int i = 0; i < base::LoginThrottle::kMaxFailures - 1; ++i) Login("super", "guess", Port());
  EXPECT_EQ(Get("/login.html").body, "wrong login name or password");
  Login("super", "guess", Port());
  EXPECT_EQ(Get("/login.html").body, "too many failed logins: try again in 60 seconds");
  now_ += seconds(25);
  Login("super", "pw", Port(), "10.0.0.2");
  EXPECT_EQ(Get("/login.html").body, "too many failed logins: try again in 60 seconds")
      << "a refused attempt counts as a failure and starts the wait again";
  now_ += seconds(45);
  Login("nobody", "pw", Port());
  EXPECT_EQ(Get("/login.html").body, "wrong login name or password")
      << "the address's wait has passed: the attempt was checked";
}

// A fixated or leaked identifier is worth nothing: login and logout each hand the browser a new
// one, and the old one maps to nothing afterwards.
TEST_F(RouterTest, LoginAndLogoutIssueFreshIdentifiers) {
  // A real table, so login and logout can replace the session; the other tests leave this null.
  SessionTable table;
  context_.sessions = &table;
  bool created = false;
  // A session registered in the table, as a browser's first request would get it.
  const std::shared_ptr<Session> before = table.FindOrCreate("", created);
  session_ = before;
  WebRequest login;
  login.method = "POST";
  login.document = "/login.cxcmd";
  login.params = LoginFields("super", "pw", Port());
  login.session = before;
  WebResponse response;
  HandleRequest(context_, "10.0.0.1", login, response);
  ASSERT_EQ(response.location, "index.html");
  // session_renewed tells the connection to send the new identifier; login.session now points at
  // the replacement.
  ASSERT_TRUE(login.session_renewed);
  const std::shared_ptr<Session> after = login.session;
  EXPECT_NE(after->Id(), before->Id());
  EXPECT_EQ(table.Find(before->Id()), nullptr);
  EXPECT_EQ(table.Find(after->Id()), after);
  // The login values are written only to the replacement, so the old identifier never carries a
  // login.
  EXPECT_EQ(before->Value("loggedin"), "0") << "the old session object never holds the login";
  EXPECT_EQ(after->Value("loggedin"), "1");
  EXPECT_FALSE(after->Value("StartTime").empty());

  WebRequest logout;
  logout.method = "GET";
  logout.document = "/logout.cxcmd";
  logout.session = after;
  // The response object is reused; this part checks only the renewal and the sessions.
  HandleRequest(context_, "10.0.0.1", logout, response);
  EXPECT_TRUE(logout.session_renewed);
  EXPECT_NE(logout.session->Id(), after->Id());
  EXPECT_EQ(table.Find(after->Id()), nullptr);
  EXPECT_EQ(after->Value("loggedin"), "0");
}

// Deleted, stripped of its rights or left without its server: the browser can still log out,
// see the login page and log in again, instead of a 403 on everything until the session ends.
TEST_F(RouterTest, ASessionThatLostItsRightsCanLeaveAndComeBack) {
  // With its account deleted, the session gets a 403 on ordinary pages. The login page in either
  // case, logout and the later login page bypass the rights check.
  ASSERT_EQ(Login("admin", "pw", Port()).location, "index.html");
  ASSERT_EQ(storage::DeleteUser("admin", kServerId), storage::StoreResult::kDone);
  EXPECT_EQ(Get("/index.html").status, 403);
  EXPECT_EQ(Get("/login.html").body, kLoginPage);
  EXPECT_EQ(Get("/LOGIN.HTML").body, kLoginPage);
  EXPECT_EQ(Get("/logout.cxcmd").location, "login.html");
  EXPECT_EQ(Get("/index.html").body, kLoginPage);

  ASSERT_EQ(Login("super", "pw", Port()).location, "index.html");
  // With the server stopped, the super administrator session loses its rights, and a login on the
  // same port is refused because nothing runs there.
  directory_.StopServer({kServerId});
  EXPECT_EQ(Get("/index.html").status, 403);
  EXPECT_EQ(Login("super", "pw", Port()).location, "login.html") << "no server on that port";
  EXPECT_EQ(Get("/index.html").body, kLoginPage);
}

// "/" and "\\" both map to the index page, and a folder with or without a trailing slash maps to
// its own index.
TEST_F(RouterTest, LoggedInRequestsFollowTheOrder) {
  ASSERT_EQ(Login("super", "pw", Port()).location, "index.html");
  EXPECT_EQ(Get("/").body, kIndexPage);
  EXPECT_EQ(Get("\\").body, kIndexPage);
  EXPECT_EQ(Get("/index.html").body, kIndexPage);
  EXPECT_EQ(Get("/sub").body, "<p>sub index</p>");
  EXPECT_EQ(Get("/sub/").body, "<p>sub index</p>");

  // Plain files are handed back as a path in response.file for the caller to send, not read into
  // the body.
  const WebResponse image = Get("/logo.png");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.content_type, "image/png");
  EXPECT_EQ(image.file, root_ / "logo.png");

  // HEAD reports the file's size and type but carries neither a file nor a body.
  const WebResponse head = Send("HEAD", "/logo.png");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, "image/png");
  EXPECT_EQ(head.content_length, fs::file_size(root_ / "logo.png"));
  EXPECT_FALSE(head.file.has_value());
  EXPECT_EQ(head.body, "");

  for (std::string_view missing : {"/missing.png", "/missing.html", "/sub/nothing/"}) {
    SCOPED_TRACE(std::string(missing));
    const WebResponse response = Get(missing);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, kNotFound);
  }
  // A real file just outside the root. Escapes by "..", by a backslash or from a subfolder get 403
  // and a closed connection, never the file and never a 404.
  Write(dir_ / "outside.html", "<p>outside</p>");
  for (std::string_view outside :
       {"/../server.ini", "/..\\server.ini", "/sub/../../outside.html"}) {
    SCOPED_TRACE(std::string(outside));
    const WebResponse response = Get(outside);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, kAccessDenied);
    EXPECT_TRUE(response.close_connection);
  }
}

// Once logged in, commands other than login and logout reach the command handlers. This one stores
// the client to delete in the session and redirects to a choice box.
TEST_F(RouterTest, OtherCommandsReachTheCommandsOnceLoggedIn) {
  ASSERT_EQ(Login("super", "pw", Port()).location, "index.html");
  ParamList fields;
  fields.Add("client", "user");
  const WebResponse response = Get("/ask_delete_client.cxcmd", fields);
  EXPECT_TRUE(response.handled);
  EXPECT_EQ(response.status, 302);
  EXPECT_TRUE(response.location.starts_with("choice_box.html?")) << response.location;
  EXPECT_EQ(session_->Value("CLIENT_TO_DELETE"), "user");
}

// Rights are checked again on every request: after the account's privileges are overwritten with a
// value the check rejects, the next page is denied.
TEST_F(RouterTest, StoppedServerOrLostRightsDenyTheNextRequest) {
  ASSERT_EQ(Login("admin", "pw", Port()).location, "index.html");
  ASSERT_EQ(Get("/index.html").body, kIndexPage);
  storage::UserAccount account = *storage::LoadUser("admin", kServerId, false);
  account.server_privileges = 4;
  ASSERT_EQ(storage::SaveUser(account, kServerId), storage::StoreResult::kDone);
  EXPECT_EQ(Get("/index.html").body, kAccessDenied);

  session_ = std::make_shared<Session>("other");
  ASSERT_EQ(Login("super", "pw", Port()).location, "index.html");
  directory_.StopServer({kServerId});
  const WebResponse response = Get("/index.html");
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, kAccessDenied);
  // The failed check writes an empty serverid into the session.
  EXPECT_EQ(session_->Value("serverid"), "");
}

// The live figures follow the pages' rights: an account sees the servers it may administer,
// another server's only as super administrator; the session's chosen server stays as it was.
TEST_F(RouterTest, StatsDocumentNeedsRightsOnTheServerItNames) {
  // A second server that the admin account holds no account on, added to server.ini and started.
  const std::uint16_t second_port = testing_web::FreeUdpPort();
  std::ofstream(base::Settings().ini_path, std::ios::app)
      << "[server_cfg Second]\nServerUDPPort=" << second_port << "\n";
  ASSERT_TRUE(directory_.StartServer("server_cfg Second"));
  ParamList second_id;
  second_id.Add("serverid", "server_cfg Second");
  ParamList unknown_id;
  unknown_id.Add("serverid", "server_cfg Nowhere");

  ASSERT_EQ(Login("admin", "pw", Port()).location, "index.html");
  WebResponse own = Get("/stats.json");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.content_type, "application/json");
  // The live figures carry a no-store header so that no cache serves stale values.
  EXPECT_EQ(own.headers, (decltype(own.headers){{"Cache-Control", "no-store"}}));
  EXPECT_TRUE(own.body.starts_with("{\"server_id\":\"server_cfg Test\",\"udp_port\":" + Port()))
      << own.body;
  EXPECT_EQ(Get("/STATS.JSON").status, 200);
  const WebResponse other = Get("/stats.json", second_id);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, kAccessDenied);
  // An unknown id gets the same 403 as a server the account may not administer, so nothing reveals
  // which ids exist.
  EXPECT_EQ(Get("/stats.json", unknown_id).status, 403);  // nothing told about other servers

  session_ = std::make_shared<Session>("super-session");
  ASSERT_EQ(Login("super", "pw", Port()).location, "index.html");
  const WebResponse second_stats = Get("/stats.json", second_id);
  EXPECT_EQ(second_stats.status, 200);
  EXPECT_TRUE(second_stats.body.starts_with("{\"server_id\":\"server_cfg Second\""));
  // Naming a server in the stats request leaves the session's chosen server as it was.
  EXPECT_EQ(session_->Value("serverid"), kServerId);
  // A super administrator's rights cover every running server, so an unknown or stopped server
  // gets a 404 instead of a 403.
  EXPECT_EQ(Get("/stats.json", unknown_id).status, 404);
  directory_.StopServer({"server_cfg Second"});
  EXPECT_EQ(Get("/stats.json", second_id).status, 404);
}

// Logout clears the login and the chosen server but does not destroy the session. It redirects to
// the login page and closes the connection, and it works the same when not logged in.
TEST_F(RouterTest, LogoutClosesThePagesAndKeepsTheSession) {
  ASSERT_EQ(Login("super", "pw", Port()).location, "index.html");
  const WebResponse response = Get("/LOGOUT.CXCMD");
  EXPECT_EQ(response.location, "login.html");
  EXPECT_TRUE(response.close_connection);
  EXPECT_FALSE(last_destroyed_);
  EXPECT_EQ(session_->Value("loggedin"), "0");
  EXPECT_EQ(session_->Value("serverid"), "");
  EXPECT_EQ(Get("/index.html").body, kLoginPage);
  EXPECT_EQ(Get("/logout.cxcmd").location, "login.html");  // also when not logged in
}

// The session page escapes the document path in its close link, escapes every value and masks the
// password, while storing the raw value it was given.
TEST_F(RouterTest, SessionPageEscapesValuesAndMasksThePassword) {
  ASSERT_EQ(Login("super", "pw", Port()).location, "index.html");
  ParamList add;
  add.Add("ParamName", "note");
  add.Add("Param", "<script>x</script>");
  const WebResponse page = Get("/session\"<b>", add);
  EXPECT_EQ(page.content_type, "text/HTML");
  const std::string& body = page.body;
  EXPECT_TRUE(body.starts_with("<html><head><title>Virtual folder</title></head><body>"));
  EXPECT_TRUE(body.ends_with("</body></html>"));
  EXPECT_NE(body.find("<tr><td>SessionID</td><td>" + session_->Id() + "</td></tr>"),
            std::string::npos);
  EXPECT_NE(body.find("note=&lt;script&gt;x&lt;/script&gt;\r\n"), std::string::npos);
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_NE(body.find("password=********\r\n"), std::string::npos);
  EXPECT_EQ(body.find("password=pw"), std::string::npos);
  EXPECT_NE(body.find("<p><a href=\"/session&quot;&lt;b&gt;?action=close\">Close current "
                      "session</a></p>"),
            std::string::npos);
  EXPECT_EQ(session_->Value("note"), "<script>x</script>");

  // What the server keeps is shown, never set.
  for (const char* kept : {"superadmin", "ServerID", "username", "password", "serverport",
                           "loggedin", "client_to_delete", "NumViews", "StartTime"}) {
    SCOPED_TRACE(kept);
    const std::string before = session_->Value(kept);
    ParamList set;
    set.Add("ParamName", kept);
    set.Add("Param", "forged");
    const WebResponse refused = Get("/session", set);
    EXPECT_NE(refused.body.find("is kept by the server and cannot be set here"), std::string::npos);
    if (std::string_view(kept) != "NumViews") {
      EXPECT_EQ(session_->Value(kept), before);
    }
    EXPECT_NE(session_->Value(kept), "forged");
  }
  // Each of the nine refusals logs one warning naming the account and the peer.
  EXPECT_EQ(log_->Count("WARNING|Important|WEBINTERFACE|Refused: super from 10.0.0.1: setting the "
                        "session value"),
            9u);

  // The action is matched in any case; close destroys the session and answers a plain page.
  ParamList close;
  close.Add("action", "CLOSE");
  const WebResponse closed = Get("/session", close);
  EXPECT_TRUE(last_destroyed_);
  EXPECT_EQ(closed.body,
            "<html><head><title>Virtual folder</title></head><body><h1>Session cleared</h1>"
            "<p><a href=\"/sessions\">Back</a></p></body></html>");
}

// Whatever a parallel request of the same browser writes, a command acts on the server and with
// the rights its own request's check found: a server administrator of one server hammering the
// session page while it adds accounts never creates a super administrator, nor an account on the
// other server.
TEST_F(RouterTest, ParallelSessionWritesNeverMoveOrElevateACommand) {
  // A writer thread keeps posting forged login values to the session page while this thread adds
  // 100 accounts. The even-numbered accounts ask for the super administrator bit.
  const std::uint16_t second_port = testing_web::FreeUdpPort();
  std::ofstream(base::Settings().ini_path, std::ios::app)
      << "[server_cfg Second]\nServerUDPPort=" << second_port << "\n";
  ASSERT_TRUE(directory_.StartServer("server_cfg Second"));
  ASSERT_EQ(Login("admin", "pw", Port()).location, "index.html");

  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::pair<const char*, std::string> forged[] = {
        {"superadmin", "1"},         {"serverid", "server_cfg Second"},
        {"username", "super"},       {"serverport", std::to_string(second_port)},
        {"password", "pw"},          {"loggedin", "1"}};
    // The round cap ends the writer even if the adds stop early; done ends it once they finish.
    for (int round = 0; !done.load() && round < 100000; ++round) {
      const auto& [name, value] = forged[round % std::size(forged)];
      WebRequest request;
      request.method = "POST";
      request.document = "/session";
      request.params.Add("ParamName", name);
      request.params.Add("Param", value);
      request.session = session_;
      WebResponse response;
      HandleRequest(context_, "10.0.0.1", request, response);
    }
  });
  for (int i = 0; i < 100; ++i) {
    ParamList form;
    form.Add("CLIENTLOGINNAME", "made" + std::to_string(i));
    form.Add("CLIENTPW1", "x");
    form.Add("CLIENTPW2", "x");
    form.Add("CLIENTSUPERSERVERADMIN", i % 2 == 0 ? "1" : "0");
    Send("POST", "/ADD_CLIENT.CXCMD", std::move(form));
  }
  done = true;
  writer.join();

  // No account lands on the second server, whatever serverid the writer set meanwhile.
  EXPECT_EQ(storage::ListUsers("server_cfg Second").value_or(std::vector<storage::UserAccount>{}).size(), 0u);
  int made = 0;
  const std::optional<std::vector<storage::UserAccount>> accounts = storage::ListUsers(kServerId);
  ASSERT_TRUE(accounts);
  for (const storage::UserAccount& account : *accounts) {
    if (!account.login_name.starts_with("made")) continue;
    ++made;
    // The rights come from each request's own check of the admin login, so no added account holds
    // the bit and each is registered by admin.
    EXPECT_EQ(account.server_privileges & storage::kPrivilegeWebSuperAdmin, 0) << account.login_name;
    EXPECT_EQ(account.registered_by, "admin");
  }
  // The 50 even-numbered requests, which asked for the bit, add nothing; the 50 odd-numbered ones
  // are added.
  EXPECT_EQ(made, 50) << "the accounts asked without the bit were added";
  // The second server is stopped here because the test started it itself.
  directory_.StopServer({"server_cfg Second"});
}

}  // namespace
}  // namespace web
