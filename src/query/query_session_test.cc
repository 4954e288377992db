// The session without any virtual server or database: dispatch, the reply forms, the gates and
// the resolution errors; and, over one running server, the answers to writes that cannot reach
// the disk. Other paths that need running servers and accounts are covered end to end
// (tests/e2e/test_query.py).
#include "query/query_session.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/ini_file.h"
#include "base/login_throttle.h"
#include "base/settings.h"
#include "base/test_ports.h"
#include "host/server_directory.h"
#include "storage/free_base.h"
#include "storage/freebase_users.h"
#include "storage/test_database.h"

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

// Dispatch finds each row by its word alone, so no word may be the whole of another line's
// match: the words are distinct, lower case, and every one finds its own row.
TEST(QueryCommandTableTest, EveryWordFindsItsOwnRow) {
  const auto rows = QuerySession::Commands();
  for (const QuerySession::CommandRow& row : rows) {
    SCOPED_TRACE(std::string(row.word));
    EXPECT_EQ(base::LowerCase(row.word), row.word);
    EXPECT_LE(row.word.size(), 20u) << "help pads the word to 20 characters";
    EXPECT_LE(row.min_params, row.max_params);
    int matches = 0;
    for (const QuerySession::CommandRow& other : rows) {
      matches += MatchWord(row.word, other.word).has_value() ? 1 : 0;
    }
    EXPECT_EQ(matches, 1);
  }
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

using base::FreeUdpPort;

// One running server with an open database whose writes fail when `disk_.full` says so, and a
// session logged in as its super administrator with the server selected.
class QueryWriteFailureTest : public QuerySessionTest {
 protected:
  static constexpr const char* kServerId = "server_cfg Test";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(disk_.Open("query"));
    ini_path_ = (disk_.dir / "server.ini").string();
    base::Settings().ini_path = ini_path_;
    base::Settings().main.bound_to_ip = "127.0.0.1";
    port_ = FreeUdpPort();
    std::ofstream(ini_path_) << "[" << kServerId << "]\nServerUDPPort=" << port_
                             << "\nServerName=Test One\n";
    ASSERT_TRUE(directory_.StartServer(kServerId));
    ASSERT_EQ(storage::AddUser(Account("su", 9), kServerId), storage::StoreResult::kDone);
    ASSERT_EQ(storage::AddUser(Account("kept", 0), kServerId), storage::StoreResult::kDone);
    // The session takes its snapshot of the servers when it is made: after the start.
    live_ = std::make_unique<QuerySession>("127.0.0.1", guard_);
    ASSERT_EQ(Send("login su pw"), "OK\r\n");
    ASSERT_EQ(Send("sel " + std::to_string(port_)), "OK\r\n");
  }

  void TearDown() override {
    directory_.StopAll();
    disk_.Close();
  }

  std::string Send(std::string_view line) {
    std::string out;
    EXPECT_TRUE(live_->HandleLine(line, out)) << line;
    return out;
  }

  static storage::UserAccount Account(std::string login, std::uint16_t privileges) {
    storage::UserAccount account;
    account.login_name = std::move(login);
    account.password = "pw";
    account.server_privileges = privileges;
    return account;
  }

  host::ServerDirectory directory_;
  storage::testing_storage::TempDatabase disk_;
  std::string ini_path_;
  std::uint16_t port_ = 0;
  std::unique_ptr<QuerySession> live_;
};

TEST_F(QueryWriteFailureTest, AccountCommandsAnswerUnableToSaveAndChangeNothing) {
  disk_.full = true;
  for (const char* line : {"adduser new pw 1 1", "deluser kept", "changeuserpw kept a a",
                           "changeuserrights kept 1 1"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Send(line), "ERROR, unable to save user\r\n");
  }
  EXPECT_EQ(Send("adduser kept pw 0 0"), "ERROR, duplicate user\r\n") << "refusals stay so";
  EXPECT_EQ(Send("listuser"), "su\r\nkept\r\nOK\r\n");
  const std::optional<storage::UserAccount> kept = storage::LoadUser("kept", kServerId, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->password, "pw");
  EXPECT_EQ(kept->server_privileges, 0);

  disk_.full = false;
  EXPECT_EQ(Send("adduser new pw 0 0"), "OK\r\n");
  storage::TFreeBase reader;
  reader.SetOpenFlag(storage::TFBOpenFlag::kReadOnly);
  reader.SetFileName(disk_.File());
  reader.SetActive(true);
  EXPECT_TRUE(reader.GetEntry("\\Servers\\server_cfg Test\\Users\\new", storage::EntryType::kNode));
}

// server.ini in a folder that is gone: "set" and "addserver" are refused, the setting and the
// new server do not exist.
TEST_F(QueryWriteFailureTest, ServerCommandsAnswerUnableToSaveAndChangeNothing) {
  base::Settings().ini_path = (disk_.dir / "missing" / "server.ini").string();
  EXPECT_EQ(Send("set servername Renamed"), "ERROR, unable to save server\r\n");
  const std::uint16_t new_port = FreeUdpPort();
  EXPECT_EQ(Send("addserver Extra " + std::to_string(new_port)),
            "ERROR, unable to save server\r\n");
  base::Settings().ini_path = ini_path_;
  EXPECT_FALSE(directory_.FindByPort(new_port));
  EXPECT_FALSE(directory_.Find({"server_cfg Extra"}));
  ASSERT_TRUE(directory_.Find({kServerId}));
  EXPECT_NE(Send("si").find("server_name=Test One"), std::string::npos);
  base::IniFile ini;
  ASSERT_TRUE(ini.Open(ini_path_));
  EXPECT_EQ(ini.ReadString(kServerId, "ServerName", ""), "Test One");
}

// "sel" drops the selection and "login" the login before anything else is checked, so a failed
// one leaves the session without either.
TEST_F(QueryWriteFailureTest, FailedSelectAndLoginDropWhatTheyReplace) {
  EXPECT_EQ(Send("listuser"), "su\r\nkept\r\nOK\r\n");
  EXPECT_EQ(Send("sel 1"), "ERROR, serverport not found\r\n");
  for (const char* line : {"set maxuser 5", "adduser a b 1 1", "deluser a", "listuser"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Send(line), "ERROR, no server selected\r\n");
  }
  EXPECT_EQ(Send("si"), "ERROR, paramcount invalid\r\n");
  EXPECT_NE(Send("si " + std::to_string(port_)).find("server_name=Test One"), std::string::npos);
  EXPECT_EQ(Send("login su"), "ERROR, paramcount invalid\r\n");
  EXPECT_EQ(Send("listuser"), "ERROR, not logged in\r\n");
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
