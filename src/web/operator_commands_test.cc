// The operator's actions as commands, without clients: a question is kept and answered once, a
// "yes" that comes too late or for another server runs nothing, and the audit trail has both.
#include "web/operator_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "web/admin_commands.h"
#include "web/web_test_fixture.h"

namespace web {
namespace {

using testing_web::kServerId;

// Drives the commands through Progress_COMMAND with the fixture's context and session, as a
// browser's requests would.
class OperatorCommandsTest : public testing_web::WebTest {
 protected:
  // The result is the box page the command redirects to, with its texts in the query string.
  std::string Run(const std::string& document,
                  std::vector<std::pair<std::string, std::string>> params = {}) {
    WebRequest request = Request(document, std::move(params));
    WebResponse response;
    Progress_COMMAND(context_, request, response);
    return response.location;
  }
  static bool Starts(const std::string& text, std::string_view start) {
    return text.starts_with(start);
  }
};

TEST_F(OperatorCommandsTest, AQuestionIsAnsweredOnceAndOnlyOnItsOwnServerInTime) {
  const std::string asked =
      Run("/ask_operator_action.cxcmd", {{"action", "message_server"}, {"text", " all quiet "}});
  // The message text " all quiet " appears trimmed, and the '#' of the players page is sent as
  // %23.
  EXPECT_EQ(asked,
            "choice_box.html?choice_title=please choose&choice_text=you really want to send every "
            "player on Test One the message: all quiet&choice_url_yes=OPERATOR_ACTION.CXCMD"
            "&choice_url_no=index.html%23players&choice_yes=yes&choice_no=no");
  EXPECT_EQ(session_->Value("OPERATOR_ACTION"), "message_server");
  EXPECT_EQ(Run("/OPERATOR_ACTION.CXCMD"),
            "ok_box.html?ok_title=operation successfully&ok_text=the message was sent to every "
            "player of the server&ok_url=index.html%23players");
  // The audit line names the server by its id, while the question above uses its display name.
  EXPECT_TRUE(
      Logged("ALL|Important|WEBINTERFACE|Audit: admin from 10.1.2.3: message to the "
             "players of server_cfg Test: 'all quiet'"));
  // The first "yes" took the kept values out of the session, so a second one finds nothing to run.
  EXPECT_TRUE(Starts(Run("/OPERATOR_ACTION.CXCMD"), "error_box.html?")) << "answered once";

  // A question left in the session too long, or asked on another server, runs nothing.
  Run("/ask_operator_action.cxcmd", {{"action", "message_server"}, {"text", "late"}});
  // An asked time of 0 makes the question older than 300 seconds.
  session_->SetValue("OPERATOR_ASKED", "0");
  const std::string late = Run("/OPERATOR_ACTION.CXCMD");
  EXPECT_NE(late.find("the question is older than five minutes"), std::string::npos) << late;
  Run("/ask_operator_action.cxcmd", {{"action", "message_server"}, {"text", "elsewhere"}});
  // The kept server now differs from the server in the request's rights, so the run is refused.
  session_->SetValue("OPERATOR_SERVER", "server_cfg Other");
  const std::string moved = Run("/OPERATOR_ACTION.CXCMD");
  EXPECT_NE(moved.find("asked for another server"), std::string::npos) << moved;
  // Neither refused message was sent; no success line was written for "late".
  EXPECT_FALSE(
      Logged("ALL|Important|WEBINTERFACE|Audit: admin from 10.1.2.3: message to the "
             "players of server_cfg Test: 'late'"));
  // The match ignores case; session names that the operator actions do not use are not matched.
  EXPECT_TRUE(IsOperatorSessionValue("operator_text"));
  EXPECT_FALSE(IsOperatorSessionValue("username"));
}

}  // namespace
}  // namespace web
