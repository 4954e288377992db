/*
 * Exercises the page template language through the shared web test fixture: variables and toggles
 * against a running server, include loading with its folder and size limits, page answers, the
 * generated option lists and account rows, HTML escaping of inserted values, and the three box
 * redirects. TemplatesTest cases work against the fixture's server kServerId, its session and its
 * document folder. They change that state (settings, session values, written documents, added
 * accounts) before calling Expand or the templates.h functions directly. A session change made
 * early in a test stays in force for its later expectations. ReadQuery decodes redirect targets so
 * the box tests can compare values byte for byte, and the last test checks ReadableBytes.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/server_functions.h"
#include "web/figures_format.h"
#include "web/web_test_fixture.h"

namespace web {
namespace {

using testing_web::kServerId;

// Adds only a settings helper to the shared fixture; Expand, Request, WriteDoc, session_,
// directory_ and context_ come from testing_web::WebTest.
class TemplatesTest : public testing_web::WebTest {
 protected:
  // Changes the running server's settings as a settings command does (saved, then restarted).
  void ChangeSettings(const std::function<void(host::ServerSettings&)>& change) {
    ASSERT_TRUE(directory_.ApplySettings({kServerId}, change).result);
  }
};

TEST_F(TemplatesTest, VariablesIgnoreLetterCaseAndReplaceEveryOccurrence) {
  // Names match whatever their case, and every occurrence is replaced; SERVERID gives the
  // configuration section name, not the display name.
  EXPECT_EQ(Expand("[%%servername%%|%%ServerName%%|%%SERVERID%%]"),
            "[Test One|Test One|server_cfg Test]");
  EXPECT_EQ(Expand("%%SERVERUDPPORT%% %%SERVERMAXUSERS%% %%SERVERPLATFORM%% "
                   "%%SERVERVERSIONMAJOR%%.%%SERVERVERSIONMINOR%%.%%SERVERVERSIONRELEASE%%."
                   "%%SERVERVERSIONBUILD%% %%CURRENTUSERS%% %%SERVERUSERSONLINE%% "
                   "%%SERVERCHANNELS%%"),
            std::to_string(port_) + " 12 Linux 2.0.18.31 0 0 " +
                std::to_string(CurrentChannels()));
  // The server was just started, so its uptime is under ten seconds and only the first seven
  // characters are fixed.
  EXPECT_EQ(Expand("%%SERVERUPTIME%%").substr(0, 7), "00:00:0");
  // The fixture's server has this codec ticked ("checked"), while an unknown name is left exactly
  // as written.
  EXPECT_EQ(Expand("%%SERVERCFG_CODEC_GSM148_SELECTED%%|%%UNKNOWN%%"), "checked|%%UNKNOWN%%");
}

TEST_F(TemplatesTest, TogglesFollowTheChosenServerAndTheSuperAdminValue) {
  const std::string page =
      "%!COMMENT_ON_SERVER_SELECTED!%a%!COMMENT_OFF_SERVER_SELECTED!%"
      "%!COMMENT_ON_SERVER_NOT_SELECTED!%b%!COMMENT_OFF_SERVER_NOT_SELECTED!%"
      "%!comment_on_not_superserveradmin!%c%!COMMENT_OFF_NOT_SUPERSERVERADMIN!%[%%SERVERNAME%%]";
  // Each ON/OFF pair wraps its text in an HTML comment when its condition holds: with a server
  // chosen, a is hidden, while b and c show because a server is chosen and the session is a super
  // administrator.
  EXPECT_EQ(Expand(page), "<!--a-->bc[Test One]");

  session_->SetValue("superadmin", "0");
  // Clearing the superadmin value makes the NOT_SUPERSERVERADMIN condition true, so c is hidden;
  // the value stays "0" for the loop below.
  EXPECT_EQ(Expand(page), "<!--a-->b<!--c-->[Test One]");

  // No chosen server: an empty id, an unknown id, and a server that has stopped.
  for (const char* id : {"", "server_cfg Other", kServerId}) {
    SCOPED_TRACE(id);
    // Each case leaves no chosen server, so a shows, b is hidden, c stays hidden from the
    // superadmin value above, and SERVERNAME becomes empty rather than staying as written.
    session_->SetValue("serverid", id);
    // The last case keeps the right id but stops the server first, so a stale session still counts
    // as no choice.
    if (std::string_view(id) == kServerId) directory_.StopServer({kServerId});
    EXPECT_EQ(Expand(page), "a<!--b--><!--c-->[]");
  }
}

TEST_F(TemplatesTest, ServerTypeAndRegistrationModes) {
  const std::string page =
      "%%SERVERTYPE%%/%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%/"
      "%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%|%%SERVERCHANNELREGISTERMODE%%/"
      "%%SERVERCFG_SERVERCHANNELREGISTERMODE_ANYONE_SELECTED%%/"
      "%%SERVERCFG_SERVERCHANNELREGISTERMODE_ADMIN_SELECTED%%|%%SERVERREGISTERTYPE%%/"
      "%%SERVERCFG_SERVERREGISTERTYPE_ANYONE_SELECTED%%/"
      "%%SERVERCFG_SERVERREGISTERTYPE_NONE_SELECTED%%";
  struct Case {
    std::uint16_t type;
    std::uint16_t flags;
    std::string expected;
  };
  // Read from the rows: type bit 1 gives Clan (5, and 3 even with bit 2 also set), bit 2 alone
  // gives Public (6); flag 1 makes server registration anyone, flag 2 makes channel registration
  // anyone, otherwise none and admin.
  const Case cases[] = {
      {5, 2, "Clan Server/selected/|anyone/selected/|none//selected"},
      {6, 1, "Public Server//selected|admin//selected|anyone/selected/"},
      {3, 3, "Clan Server/selected/|anyone/selected/|anyone/selected/"},
      // Neither bit: the two selections stay as written.
      {4, 0,
       "Invalid Server Type/%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%/"
       "%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%|admin//selected|none//selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case restarts the server with new settings, so no case sees the previous one's values.
    ChangeSettings([&](host::ServerSettings& s) {
      s.server_type = c.type;
      s.server_flags = c.flags;
    });
    EXPECT_EQ(Expand(page), c.expected);
  }
}

TEST_F(TemplatesTest, IncludesExpandNestedAndMissingFilesGiveNothing) {
  // Two-level include: header.html pulls in inc/menu.html, and the variable in the included text
  // is still expanded.
  WriteDoc("header.html", "<h1>%%SERVERNAME%%</h1>\n%%INCLUDE%inc/menu.html%");
  WriteDoc("inc/menu.html", "menu\r\nend");
  WriteDoc("inc/lines.html", "a\nb\r\nc\rd");
  // Trace: header loads as "<h1>…</h1>\r\n%%INCLUDE%inc/menu.html%\r\n", the inner directive
  // becomes "menu\r\nend\r\n", giving the doubled CR LF; the missing file leaves nothing between
  // the bars.
  EXPECT_EQ(Expand("%%INCLUDE%header.html%|%%INCLUDE%missing.html%|"),
            "<h1>Test One</h1>\r\nmenu\r\nend\r\n\r\n||");
  // Every line ends in CR LF after loading, whatever it ended in on disk.
  EXPECT_EQ(LoadFile(context_, "inc/lines.html"), "a\r\nb\r\nc\r\nd\r\n");
  // A backslash works as a folder separator just like a slash.
  EXPECT_EQ(LoadFile(context_, "inc\\menu.html"), "menu\r\nend\r\n");
  // The directive name is matched without regard to case once an exact marker is present.
  EXPECT_EQ(ParseCommands(context_, "%%include%INC/MENU.HTML%/%%INCLUDE%inc/menu.html%"),
            "menu\r\nend\r\n/menu\r\nend\r\n");
  // A directive without its closing "%" ends expansion; the rest stays as written.
  EXPECT_EQ(ParseCommands(context_, "%%INCLUDE%inc/menu.html%|%%INCLUDE%inc/menu.html"),
            "menu\r\nend\r\n|%%INCLUDE%inc/menu.html");
}

TEST_F(TemplatesTest, IncludeNamesCannotLeaveTheDocumentFolder) {
  std::ofstream(dir_ / "secret.txt") << "server password";
  WriteDoc("inc/ok.html", "ok");
  // Parent steps in either separator style, an absolute path, a name cut by a NUL byte, an empty
  // name and a folder all count as missing, so each include inserts nothing.
  for (const std::string& name : std::vector<std::string>{
           "../secret.txt", "inc/../../secret.txt", "..\\secret.txt",
           (dir_ / "secret.txt").string(), std::string("inc/ok.html\0x", 13), "", "inc", "inc/"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(FileCheck(context_, name));
    EXPECT_EQ(LoadFile(context_, name), "");
    EXPECT_EQ(ParseCommands(context_, "[%%INCLUDE%" + name + "%]"), "[]");
  }
  // The same resolution accepts a plain subfolder file, so the refusals above come from the name
  // checks and not from a broken folder.
  EXPECT_TRUE(FileCheck(context_, "inc/ok.html"));
}

TEST_F(TemplatesTest, IncludeCycleIsBoundedAndLogged) {
  // self.html grows by one "x" line per round; ping and pong include each other, with ping
  // doubling the directives on each cycle.
  WriteDoc("self.html", "x%%INCLUDE%self.html%");
  WriteDoc("ping.html", "%%INCLUDE%pong.html%%%INCLUDE%pong.html%");
  WriteDoc("pong.html", "%%INCLUDE%ping.html%");
  const std::string self = ParseCommands(context_, "%%INCLUDE%self.html%");
  // The bound leaves a hundred bytes of slack over kMaxExpandedPageSize for the round in which the
  // limit is reached.
  EXPECT_LE(self.size(), kMaxExpandedPageSize + 100);
  // Reaching the limit leaves the remaining directive in the text instead of removing it.
  EXPECT_NE(self.find("%%INCLUDE%self.html%"), std::string::npos);  // left unexpanded
  EXPECT_TRUE(Logged("ERROR|All|WEBINTERFACE|ParseCommands Exception: include limit reached"));
  // A cycle that doubles the page on every round stops as well.
  const std::string doubling = ParseCommands(context_, "%%INCLUDE%ping.html%");
  EXPECT_LE(doubling.size(), kMaxExpandedPageSize + 100);
}

TEST_F(TemplatesTest, MissingPageIsNotHandledAndLogged) {
  WebRequest request = Request();
  WebResponse response;
  const auto path = context_.root / "nothing.html";
  // A missing page leaves the response untouched: not handled, an empty body, and a warning naming
  // the full path.
  EXPECT_FALSE(Progress_FILE(context_, path, request, response));
  EXPECT_FALSE(response.handled);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(Logged("WARNING|Info|WEBINTERFACE|File not found: " + path.string()));

  WriteDoc("page.html", "%%SERVERNAME%%");
  // The same request object is reused; the found page sets status 200, the content type
  // "text/HTML" and the expanded body.
  EXPECT_TRUE(Progress_FILE(context_, context_.root / "page.html", request, response));
  EXPECT_TRUE(response.handled);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/HTML");
  EXPECT_EQ(response.body, "Test One");
}

TEST_F(TemplatesTest, DropDownListsEveryRunningServerAndSelectsTheFirst) {
  const std::uint16_t second_port = testing_web::FreeUdpPort();
  {
    // Appending a second section to the ini file gives a server whose name holds <, > and &, to
    // check escaping in the option label.
    std::ofstream ini(base::Settings().ini_path, std::ios::app);
    ini << "[server_cfg <b>&]\nServerUDPPort=" << second_port << "\n";
  }
  ASSERT_TRUE(directory_.StartServer("server_cfg <b>&"));
  // Whatever the session chose, the first server in the list is the selected option.
  session_->SetValue("serverid", "server_cfg <b>&");
  const std::string p1 = std::to_string(port_), p2 = std::to_string(second_port);
  // Lowercase letters in the fragment name are accepted; each option is valued and labelled by its
  // port, then the escaped section name.
  EXPECT_EQ(Expand("[%!serverCFG_SERVER_MANAGER_SERVERDROPDOWNLIST!%]"),
            "[<option selected value=\"" + p1 + "\">" + p1 + " server_cfg Test</option>" +
                "<option value=\"" + p2 + "\">" + p2 + " server_cfg &lt;b&gt;&amp;</option>]");
}

TEST_F(TemplatesTest, HostileValuesAreEscapedWhereTheyLand) {
  ChangeSettings([](host::ServerSettings& s) {
    s.server_name = "<script>x</script>";
    // The welcome message carries both quote kinds, an ampersand, a percent sign and a variable
    // marker.
    s.server_welcome_message = "\"quoted\" & 'single' 100% %%SERVERID%%";
  });
  session_->SetValue("username", "<img src=x>");
  // Percent signs become &#37; as well, so the %%SERVERID%% inside the welcome message is never
  // expanded by a later step.
  EXPECT_EQ(Expand("%%SERVERNAME%%|%%SERVERWELCOMEMESSAGE%%|%%LOGGEDINUSERNAME%%"),
            "&lt;script&gt;x&lt;/script&gt;|&quot;quoted&quot; &amp; &#39;single&#39; 100&#37; "
            "&#37;&#37;SERVERID&#37;&#37;|&lt;img src=x&gt;");
  // A value that spells a marker of a later step is not expanded by it.
  const std::string page = "%%ERROR_TEXT%%|%%OK_TITLE%%";
  // Request values that spell a variable or a fragment marker come out escaped and unexpanded.
  EXPECT_EQ(
      Expand(page, Request("/", {{"error_text", "<b>%%LOGGEDINUSERNAME%%</b>"},
                                 {"ok_title", "%!SERVERCFG_SERVER_MANAGER_SERVERDROPDOWNLIST!%"}})),
      "&lt;b&gt;&#37;&#37;LOGGEDINUSERNAME&#37;&#37;&lt;/b&gt;|"
      "&#37;!SERVERCFG_SERVER_MANAGER_SERVERDROPDOWNLIST!&#37;");
}

TEST_F(TemplatesTest, BoxVariablesComeFromTheRequestAndAddressesStayRelative) {
  const std::string page =
      "%%ERROR_TITLE%%|%%ERROR_TEXT%%|%%ERROR_URL%%|%%OK_TITLE%%|%%OK_TEXT%%|%%OK_URL%%|"
      "%%CHOICE_TITLE%%|%%CHOICE_TEXT%%|%%CHOICE_URL_YES%%|%%CHOICE_URL_NO%%|%%CHOICE_YES%%|"
      "%%CHOICE_NO%%";
  // Parameter names match regardless of case (ERROR_TEXT), absent ones become empty, and a
  // relative address with "?" and ":" passes unchanged.
  EXPECT_EQ(Expand(page, Request("/", {{"error_title", "e t"},
                                       {"ERROR_TEXT", "e x"},
                                       {"error_url", "index.html"},
                                       {"ok_text", "done"},
                                       {"choice_url_yes", "DELETE_CLIENT.CXCMD?client=a:b"},
                                       {"choice_no", "no"}})),
            "e t|e x|index.html||done||||DELETE_CLIENT.CXCMD?client=a:b|||no");
  // Script schemes in any case or split by a tab, absolute addresses, and scheme-relative and
  // backslash host forms are each replaced by index.html.
  for (const char* address : {"javascript:alert(1)", " JavaScript:x", "java\tscript:x",
                              "http://elsewhere.example/", "//elsewhere.example", "\\\\host"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Expand("%%OK_URL%%", Request("/", {{"ok_url", address}})), "index.html");
  }
}

TEST_F(TemplatesTest, SelectedAccountVariables) {
  // The login name holds "<" to test escaping; the web super admin privilege should tick only the
  // super server admin box.
  storage::UserAccount account = Account("Bob<", "pw", storage::kPrivilegeWebSuperAdmin);
  account.registered_by = "admin";
  ASSERT_EQ(storage::AddUser(account, kServerId), storage::StoreResult::kDone);
  context_.date_time_format = "yyyy";
  const std::string year = base::FormatDateTime(base::Now(), "yyyy");
  const std::string page =
      "%%SELECTED_CLIENT_LOGINNAME%%|%%SELECTED_CLIENT_REGISTEREDBY%%|%%SELECTED_CLIENT_LOGINS%%|"
      "%%SELECTED_CLIENT_REGISTERED%%|%%SELECTED_CLIENT_LASTUPDATED%%|"
      "%%SERVERCFG_CLIENT_RIGHTS_SERVERADMIN_SELECTED%%|"
      "%%SERVERCFG_CLIENT_RIGHTS_SUPERSERVERADMIN_SELECTED%%";
  // Lookup ignores case ("bob<" finds "Bob<"); with format "yyyy" the registration date is this
  // year, a never-updated account shows "never", and logins start at 0.
  EXPECT_EQ(Expand(page, Request("/", {{"client", "bob<"}})),
            "Bob&lt;|admin|0|" + year + "|never||checked");
  // No such account, or no client named: the variables stay as written.
  EXPECT_EQ(Expand("%%SELECTED_CLIENT_LOGINNAME%%", Request("/", {{"client", "nobody"}})),
            "%%SELECTED_CLIENT_LOGINNAME%%");
  // Without a client parameter the selected-account variables are likewise left as written.
  EXPECT_EQ(Expand("%%SELECTED_CLIENT_LOGINNAME%%"), "%%SELECTED_CLIENT_LOGINNAME%%");
}

TEST_F(TemplatesTest, AccountListRepeatsTheRowFilePerAccount) {
  const std::string page = "<table>%!SERVERCFG_DATABASE_CLIENT_MANAGER_CLIENTLIST!%</table>";
  // Without the row file: the error box, and no rows.
  {
    WriteDoc("page.html", page);
    WebRequest request = Request();
    WebResponse response;
    // The page is still answered (true, with the bare table), yet the expansion switched the
    // response to a 302 towards the error box.
    ASSERT_TRUE(Progress_FILE(context_, context_.root / "page.html", request, response));
    EXPECT_EQ(response.body, "<table></table>");
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.location,
              "error_box.html?error_title=error occured&error_text=file "
              "database_client_manager_clientlist.html was not found&error_url=index.html");
  }
  WriteDoc("database_client_manager_clientlist.html",
           "<tr>%%CLIENT_LOGINNAME%%/%%client_name%%/%%CLIENT_LOGINS%%/%%CLIENT_REGISTEREDBY%%/"
           "%%CLIENT_REGISTERED%%/%%CLIENT_LASTUPDATED%%</tr>");
  // A day-only format keeps the expected dates simple to build.
  context_.date_time_format = "dd";
  ASSERT_EQ(storage::AddUser(Account("zed", "a", 0), kServerId), storage::StoreResult::kDone);
  ASSERT_EQ(storage::AddUser(Account("<ann>", "b", 1), kServerId), storage::StoreResult::kDone);
  const std::string day = base::FormatDateTime(base::Now(), "dd");
  // Rows appear in the order added here, each ending in CR LF from loading the one-line row file;
  // CLIENT_NAME repeats the login name, and REGISTEREDBY is "Server" for accounts added without
  // one.
  EXPECT_EQ(Expand(page), "<table><tr>zed/zed/0/Server/" + day + "/never</tr>\r\n<tr>&lt;ann&gt;/" +
                              "&lt;ann&gt;/0/Server/" + day + "/never</tr>\r\n</table>");
}

TEST_F(TemplatesTest, CurrentDateTimeUsesTheConfiguredFormat) {
  // Quoted text in the format is copied literally, so this yields the four-digit year followed by
  // " year".
  context_.date_time_format = "yyyy 'year'";
  const std::string before = base::FormatDateTime(base::Now(), "yyyy");
  const std::string page = Expand("%%CURRENT_DATETIME%%");
  EXPECT_EQ(page.substr(0, 4), before);
  EXPECT_EQ(page.substr(4), " year");
}

// Splits a box address the way the front reads a query string: "&" between pairs, "=" after the
// name, "%XX" decoded.
std::vector<std::pair<std::string, std::string>> ReadQuery(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Without a "?", find gives npos and the +1 wraps to 0, so the whole target is read as the
  // query.
  const std::string query = target.substr(target.find('?') + 1);
  // Using <= yields one more, empty pair after a trailing "&", so a stray separator shows up in
  // the pair count.
  for (std::size_t begin = 0; begin <= query.size();) {
    std::size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(begin, end - begin);
    // With no "=", eq is npos and eq + 1 wraps to 0, so both name and value are the whole pair.
    const std::size_t eq = pair.find('=');
    std::string value;
    for (std::size_t i = eq + 1; i < pair.size(); ++i) {
      // A "%" decodes only when two more characters follow; otherwise it is kept as a plain
      // character.
      if (pair[i] == '%' && i + 2 < pair.size()) {
        value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += pair[i];
      }
    }
    pairs.emplace_back(pair.substr(0, eq), value);
    begin = end + 1;
  }
  return pairs;
}

TEST(DisplayTest, TargetsJoinTheValuesWithSpacesAsTheyAre) {
  WebResponse error;
  // Values join the address as written, spaces included.
  DisplayError(error, "error occured", "the passwords dont match", "index.html");
  EXPECT_EQ(error.status, 302);
  EXPECT_TRUE(error.close_connection);
  EXPECT_EQ(error.location,
            "error_box.html?error_title=error occured&error_text=the passwords dont "
            "match&error_url=index.html");
  WebResponse ok;
  DisplayOk(ok, "operation successfully", "user bob deleted", "index.html");
  EXPECT_EQ(ok.location,
            "ok_box.html?ok_title=operation successfully&ok_text=user bob "
            "deleted&ok_url=index.html");
  WebResponse choice;
  DisplayChoice(choice, "please choose", "you really want do delete bob",
                "DELETE_CLIENT.CXCMD?client=bob", "index.html", "yes", "no");
  // The yes address keeps its own "?" and "=", since only "%", "&", "#", "+" and control bytes are
  // encoded.
  EXPECT_EQ(choice.location,
            "choice_box.html?choice_title=please choose&choice_text=you really want do delete "
            "bob&choice_url_yes=DELETE_CLIENT.CXCMD?client=bob&choice_url_no=index.html&"
            "choice_yes=yes&choice_no=no");
}

TEST(DisplayTest, NoValueCanSplitTheHeaderOrAddAParameter) {
  // CR LF would end the Location header, "&error_url=" would add a parameter, "#" would start a
  // fragment, and "%" and "+" would decode differently; 0x7F is a control byte too.
  const std::string hostile = "a\r\nSet-Cookie: x=1&error_url=javascript:x#frag 50%+1\x7f";
  WebResponse response;
  DisplayError(response, "t", hostile, "index.html");
  for (char c : response.location) {
    // Bytes below 0x20 and DEL must all appear percent-encoded.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << response.location;
  }
  EXPECT_EQ(response.location.find('#'), std::string::npos);
  const auto pairs = ReadQuery(response.location);
  // Exactly three pairs and a byte-for-byte round trip of the hostile text show the value neither
  // split nor grew.
  ASSERT_EQ(pairs.size(), 3u) << response.location;
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"error_title", "t"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"error_text", hostile}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"error_url", "index.html"}));
}

// Administrative actions are for super administrators' eyes: a server administrator's page
// does not carry them at all, not even inside a hidden block.
TEST_F(TemplatesTest, RecentAuditLinesReachOnlySuperAdministrators) {
  // The quotes and angle brackets of the action text must arrive as character references in the
  // list item.
  base::LogAudit("WEBINTERFACE", "admin", "10.0.0.1", "deleted account '<bob>'");
  const std::string super_page = Expand("<ul>%!RECENT_AUDIT_LINES!%</ul>");
  EXPECT_NE(super_page.find("WEBINTERFACE</span> Audit: admin from 10.0.0.1: deleted account "
                            "&#39;&lt;bob&gt;&#39;</li></ul>"),
            std::string::npos)
      << super_page;
  session_->SetValue("superadmin", "0");
  // A server administrator gets an empty list, not a hidden one, so the lines never reach the
  // page.
  EXPECT_EQ(Expand("<ul>%!RECENT_AUDIT_LINES!%</ul>"), "<ul></ul>");
}

// Wherever a server is chosen it is named, with its port; the chosen one is preselected.
TEST_F(TemplatesTest, ServerChoicesNameEachRunningServerWithItsPort) {
  const std::string port = std::to_string(port_);
  // The fragment name is matched without regard to case; the chosen server's option carries
  // selected after its value.
  EXPECT_EQ(Expand("%!server_choices!%"),
            "<option value=\"" + port + "\" selected>Test One (port " + port + ")</option>");
  // A session naming a server that is not running leaves every option unselected.
  session_->SetValue("serverid", "server_cfg Gone");
  EXPECT_EQ(Expand("%!SERVER_CHOICES!%"),
            "<option value=\"" + port + "\">Test One (port " + port + ")</option>")
      << "no server chosen: none preselected";
}

TEST(ReadableBytesTest, PowersOf1024WithThreeDigits) {
  // Units step by 1024 with three significant digits: 1805804/1048576 ≈ 1.722 gives "1.72 MiB",
  // 10239/1024 ≈ 9.999 rounds to "10.0 KiB", 1048063/1024 ≈ 1023.499 stays "1023 KiB", while
  // 1048064/1024 = 1023.5 would round to 1024 and so becomes "1.00 MiB".
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 bytes"},           {1, "1 byte"},       {1023, "1023 bytes"},  {1024, "1.00 KiB"},
      {1805804, "1.72 MiB"},    {10239, "10.0 KiB"}, {1048063, "1023 KiB"}, {1048064, "1.00 MiB"},
      {5ull << 30, "5.00 GiB"}, {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ReadableBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace web
