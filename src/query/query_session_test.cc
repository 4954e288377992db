// The session without any virtual server or database: dispatch, the reply forms, the gates and
// the resolution errors. Paths that need running servers and accounts are covered end to end
// (tests/e2e/test_query.py).
#include "query/query_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/login_throttle.h"

namespace query {
namespace {

class QuerySessionTest : public testing::Test {
 protected:
  std::string Send(std::string_view line) {
    std::string out;
    EXPECT_TRUE(session_.HandleLine(line, out)) << line;
    return out;
  }

  base::LoginThrottle::Clock::time_point now_{};
  LoginGuard guard_{[this] { return now_; }};
  QuerySession session_{"127.0.0.1", guard_};
};

TEST_F(QuerySessionTest, ListsVersionAndHelp) {
  EXPECT_EQ(Send("sl"), "OK\r\n");
  EXPECT_EQ(Send("VER"), "2.0.18.31 Linux\r\nOK\r\n");

  const std::string help = Send("help");
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin < help.size();) {
    std::size_t end = help.find("\r\n", begin);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(help.substr(begin, end - begin));
    begin = end + 2;
  }
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "command overview: ");
  for (std::size_t i = 1; i < 22; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].substr(20, 2), ": ") << "command word padded to 20 characters";
  }
  EXPECT_EQ(lines[21], "quit                : close connection");
  EXPECT_EQ(lines[22], "OK");
}

TEST_F(QuerySessionTest, LinesThatAreNoCommandAnswerError) {
  for (std::string_view line : {"nonsense", "sl\t", " sl", "msgallx", "x"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Send(line), "error\r\n");
  }
}

TEST_F(QuerySessionTest, QuitClosesWithoutReply) {
  for (std::string_view line : {"quit", "QUIT", "quit now"}) {
    std::string out;
    EXPECT_FALSE(session_.HandleLine(line, out));
    EXPECT_EQ(out, "");
  }
}

TEST_F(QuerySessionTest, CommandsBehindTheLoginGateRefuseFirst) {
  // Even with parameters that would fail a later check, the gate answers first.
  for (std::string_view line :
       {"msg 1 hi", "msgall hi", "start", "stop x", "restart 0", "addserver", "set",
        "adduser a b 1 1", "deluser", "changeuserpw a b c", "changeuserrights a 1 1", "listuser",
        "MSG hi", "ListUser"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Send(line), "ERROR, not logged in\r\n");
  }
}

TEST_F(QuerySessionTest, ResolutionErrorsInOrder) {
  struct Case {
    std::string_view parameters;
    std::string_view reply;
  };
  const Case cases[] = {
      {"", "ERROR, paramcount invalid\r\n"},       {"   ", "ERROR, paramcount invalid\r\n"},
      {"x", "ERROR, convert error\r\n"},           {"12x", "ERROR, convert error\r\n"},
      {"0", "ERROR, invalid server port\r\n"},     {"-8767", "ERROR, invalid server port\r\n"},
      {"8767", "ERROR, serverport not found\r\n"}, {"  8767  x", "ERROR, serverport not found\r\n"},
  };
  for (std::string_view command : {"pl", "cl", "si", "sel"}) {
    for (const Case& c : cases) {
      const std::string line = std::string(command) + " " + std::string(c.parameters);
      SCOPED_TRACE(line);
      EXPECT_EQ(Send(line), c.reply);
    }
  }
}

TEST_F(QuerySessionTest, LoginNeedsExactlyTwoParametersAndAnAccount) {
  EXPECT_EQ(Send("login admin"), "ERROR, paramcount invalid\r\n");
  EXPECT_EQ(Send("login admin secret extra"), "ERROR, paramcount invalid\r\n");
  EXPECT_EQ(Send("login admin secret"), "ERROR, invalid login\r\n");
  EXPECT_FALSE(session_.LoggedIn());
}

TEST_F(QuerySessionTest, FailedLoginsFeedTheThrottleByAddressAndAccount) {
  for (int i = 0; i < base::LoginThrottle::kMaxFailures; ++i) Send("login admin guess");
  EXPECT_FALSE(guard_.Allows("127.0.0.1", "other")) << "the address is throttled";
  EXPECT_FALSE(guard_.Allows("127.0.0.9", "ADMIN")) << "so is the account, from anywhere";
  EXPECT_EQ(Send("login admin secret"), "ERROR, invalid login\r\n");
  // Wrong parameter counts are no password guesses.
  now_ += std::chrono::seconds(61);
  for (int i = 0; i < 10; ++i) Send("login admin");
  EXPECT_TRUE(guard_.Allows("127.0.0.1", "admin"));
}

TEST(ReplyWriterTest, PeerTextCannotBreakTheLineStructure) {
  std::string out;
  ReplyWriter reply(out);
  reply.Line("nick\r\nOK");
  reply.Error("a message that is far longer than twenty-nine characters");
  EXPECT_EQ(out, "nick??OK\r\nERROR, a message that is far longer \r\n");
}

}  // namespace
}  // namespace query
