/*
 * Tests the log module against real files in a per-test temporary directory. It covers filter
 * parsing from ini text, the exact line and banner layout across two runs, an unopenable path,
 * rotation through Reopen, whole lines under four concurrent writers, the replacement helpers, and
 * the in-memory audit list. File tests read the log back with ReadAll and split it with Lines, so
 * expectations compare whole lines without their newline.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/ini_file.h"

namespace base {
namespace {

// Binary mode returns the bytes exactly as the sink wrote them.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops each '\n', and a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name make the directory unique per test and per test process; TearDown
    // removes it with everything inside.
    dir_ = std::filesystem::temp_directory_path() /
           ("log_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// Filter: ALL in the type set and All in the depth set are wildcards; other values must match.
struct FilterCase {
  const char* name;
  // Written into server.ini as given; LoadFilter upper-cases it, so lower-case keywords also
  // count.
  const char* types;   // "MessageTypes" value
  const char* depths;  // "MessageDepths" value
  MessageType type;
  MessageDepth depth;
  bool accepted;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LogFilterTest : public LogFileTest, public testing::WithParamInterface<FilterCase> {};

TEST_P(LogFilterTest, AcceptsByTypeAndDepth) {
  const FilterCase& c = GetParam();
  std::ofstream(Path("server.ini"))
      << "[debug]\nMessageTypes=" << c.types << "\nMessageDepths=" << c.depths << "\n";
  IniFile ini;
  ASSERT_TRUE(ini.Open(Path("server.ini")));
  TLogFile log(Path("server.log"));
  log.LoadFilter(ini);
  EXPECT_EQ(log.Accepts(c.type, c.depth), c.accepted);
}

// Some cases need a trace. TypeAllNotInDebugOnly: an entry of type ALL needs bit 3, but LMTDEBUG
// sets only bit 0. FreeListWithAnySeparator: the types mask is 0x06 and the depths mask is 0x30
// (Info, Commands), so WARNING (bit 1) at Commands (bit 4) passes.
INSTANTIATE_TEST_SUITE_P(
    Filters, LogFilterTest,
    testing::Values(FilterCase{"AllAcceptsEverything", "LMTALL", "LMDALL", MessageType::kDebug,
                               MessageDepth::kCommands, true},
                    FilterCase{"LowerCaseKeywordErrorImportant", "lmterror", "LMDIMPORTANT",
                               MessageType::kError, MessageDepth::kImportant, true},
                    FilterCase{"ErrorOfDepthAllNotInImportantOnly", "LMTERROR", "LMDIMPORTANT",
                               MessageType::kError, MessageDepth::kAll, false},
                    FilterCase{"WarningNotInErrorOnly", "LMTERROR", "LMDALL", MessageType::kWarning,
                               MessageDepth::kInfo, false},
                    FilterCase{"TypeAllNotInDebugOnly", "LMTDEBUG", "LMDALL", MessageType::kAll,
                               MessageDepth::kInfo, false},
                    FilterCase{"FreeListWithAnySeparator", "LMTERROR;lmtwarning",
                               "LMDINFO,LMDCOMMANDS", MessageType::kWarning,
                               MessageDepth::kCommands, true},
                    FilterCase{"DepthMustMatchWithoutWildcard", "LMTALL", "LMDINFO",
                               MessageType::kError, MessageDepth::kUsefull, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The section exists but lacks MessageTypes, so LoadFilter writes both defaults and replaces
// LMDINFO. The masks become 0x08 and 0x02, which accept DEBUG at Usefull.
TEST_F(LogFileTest, MissingDebugSectionIsCreatedAndEmptyTypesResetDepths) {
  std::ofstream(Path("server.ini")) << "[debug]\nMessageDepths=LMDINFO\n";
  IniFile ini;
  ASSERT_TRUE(ini.Open(Path("server.ini")));
  TLogFile log(Path("server.log"));
  log.LoadFilter(ini);
  EXPECT_EQ(ini.ReadString("debug", "MessageTypes", ""), "LMTALL");
  EXPECT_EQ(ini.ReadString("debug", "MessageDepths", ""), "LMDALL");
  EXPECT_TRUE(log.Accepts(MessageType::kDebug, MessageDepth::kUsefull));
}

// Each run writes 3 start lines, 2 entries and 3 end lines, 16 in all. Append mode makes the
// second run continue after the first.
TEST_F(LogFileTest, WritesBannersAndLinesAndAppendsAcrossStarts) {
  const std::string path = Path("server.log");
  for (int run = 0; run < 2; ++run) {
    TLogFile log(path);
    // The wildcard masks are set directly, so no ini file is needed.
    log.message_types = 0x08;
    log.message_depths = 0x02;
    log.Start();
    log.Log(MessageType::kAll, MessageDepth::kInfo, "server", "Server startup finished");
    log.LogFmt(MessageType::kError, MessageDepth::kAll, std::string(120, 'c'), "%1 of %2",
               {"one", 2});
  }  // the destructor writes the closing banner
  std::vector<std::string> lines = Lines(ReadAll(path));
  ASSERT_EQ(lines.size(), 16u);
  const std::string rule(63, '-');
  const std::regex started(
      "-------------- log started at \\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d -------------");
  const std::regex ended(
      "--------------- log ended at \\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d --------------");
  EXPECT_EQ(lines[0], rule);
  EXPECT_TRUE(std::regex_match(lines[1], started)) << lines[1];
  EXPECT_EQ(lines[2], rule);
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex("\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,ALL,Info,server,\t"
                           "Server startup finished")))
      << lines[3];
  // substr(18) skips the 17-character timestamp and its comma. The 120-character category is cut
  // to 99, and "%1 of %2" becomes "one of 2".
  EXPECT_EQ(lines[4].substr(18), "ERROR,All," + std::string(99, 'c') + ",\tone of 2");
  EXPECT_EQ(lines[5], rule);
  EXPECT_TRUE(std::regex_match(lines[6], ended)) << lines[6];
  EXPECT_EQ(lines[7], rule);
  // lines[8] is the second run's first rule.
  EXPECT_TRUE(std::regex_match(lines[9], started));  // the second start appended its own block
}

// fopen does not create directories, so Start, Log and Stop each try to open the file and fail;
// the check is that none of them created the directory.
TEST_F(LogFileTest, UnopenableFileMakesEveryWriteANoOp) {
  TLogFile log(Path("missing/dir/server.log"));
  log.message_types = 0xFF;
  log.message_depths = 0xFF;
  log.Start();
  log.Log(MessageType::kError, MessageDepth::kAll, "x", "y");
  log.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// Log rotation moves the file away and signals; the sink must let go of the moved file.
TEST_F(LogFileTest, ReopenWritesToAFreshFileAtThePath) {
  const std::string path = Path("server.log");
  TLogFile log(path);
  log.message_types = 0xFF;
  log.message_depths = 0xFF;
  log.Log(MessageType::kAll, MessageDepth::kInfo, "server", "before");
  std::filesystem::rename(path, Path("server.log.1"));
  log.Log(MessageType::kAll, MessageDepth::kInfo, "server", "still the moved file");
  log.Reopen();
  log.Log(MessageType::kAll, MessageDepth::kInfo, "server", "after");
  const std::vector<std::string> old_lines = Lines(ReadAll(Path("server.log.1")));
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_NE(old_lines[1].find("still the moved file"), std::string::npos);
  const std::vector<std::string> new_lines = Lines(ReadAll(path));
  ASSERT_EQ(new_lines.size(), 2u);
  EXPECT_NE(new_lines[0].find(",ALL,Info,server,\tLog file reopened"), std::string::npos);
  EXPECT_NE(new_lines[1].find("\tafter"), std::string::npos);

  // Stop writes its banner to the new file, which is then deleted. Reopen returns at stopped_, so
  // no file reappears.
  log.Stop();
  std::filesystem::remove(path);
  log.Reopen();  // a stopped sink stays stopped
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Four threads write 500 entries each, 2000 lines of 200 identical letters. A line mixing letters,
// or a count other than 2000, would show that writes interleaved.
TEST_F(LogFileTest, ConcurrentWritersNeverInterleaveLines) {
  const std::string path = Path("server.log");
  {
    TLogFile log(path);
    log.message_types = 0x08;
    log.message_depths = 0x02;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&log, t] {
        const std::string message(200, static_cast<char>('a' + t));
        for (int i = 0; i < 500; ++i)
          log.Log(MessageType::kAll, MessageDepth::kAll, "cat", message);
      });
    }
    for (auto& w : writers) w.join();
  }
  int entries = 0;
  for (const std::string& line : Lines(ReadAll(path))) {
    // The destructor's closing banner has no ",\t" separator and is skipped.
    if (line.find(",\t") == std::string::npos) continue;
    ++entries;
    std::string message = line.substr(line.find(",\t") + 2);
    ASSERT_EQ(message, std::string(200, message[0]));
  }
  EXPECT_EQ(entries, 2000);
}

TEST(ReplaceTextTest, Cases) {
  struct Case {
    const char* text;
    const char* old_text;
    const char* new_text;
    int flags;
    const char* expected;
  };
  const Case cases[] = {
      {"", "a", "b", kReplaceAll, ""},
      {"abc", "", "x", kReplaceAll, "abc"},
      {"aXa", "x", "y", 0, "aya"},        // case ignored without the flag
      {"x-X-x", "x", "yy", 0, "yy-X-x"},  // only the first without ReplaceAll
      {"x-X-x", "x", "yy", kReplaceAll, "yy-yy-yy"},
      {"aa", "a", "aa", kReplaceAll, "aaaa"},  // scan goes on after the inserted text
      {"A-a-A", "a", "", 0, "--A"},            // exact matches removed, then the first
      {"%1 %10", "%1", "v", kReplaceAll, "v v0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.old_text);
    EXPECT_EQ(ReplaceText(c.text, c.old_text, c.new_text, c.flags), c.expected);
  }
}

TEST(FormatArgsTest, ReplacesEveryOccurrenceOfEachIndex) {
  EXPECT_EQ(FormatArgs("LoginName: admin LoginPw: %1", {"ab1cd"}),
            "LoginName: admin LoginPw: ab1cd");
  // -7 goes through FmtArg's integral constructor and is written in decimal.
  EXPECT_EQ(FormatArgs("%2-%1-%2", {"a", -7}), "-7-a--7");
  // There is no argument for %3, so it stays in the text.
  EXPECT_EQ(FormatArgs("%1 and %3", {"x"}), "x and %3");
}

// The status page's list of recent administrative actions: every audit and refusal line, kept
// without a log file, the oldest dropped once the list is full, peer text made printable.
TEST(RecentAuditLinesTest, KeepsTheLatestLinesInOrder) {
  // The audit list is process-wide and other tests may already have filled it, so counts are taken
  // relative to before and capped at kRecentAuditLines.
  const std::size_t before = RecentAuditLines().size();
  LogAudit("WEBINTERFACE", "admin", "10.0.0.1", "deleted account 'bob'");
  // The empty account and peer become placeholders, and the newline in the attempt becomes '?'.
  LogAuditRefusal("TCPQUERY", "", "", "login\nnot allowed");
  std::vector<AuditLine> lines = RecentAuditLines();
  ASSERT_EQ(lines.size(), std::min(before + 2, kRecentAuditLines));
  EXPECT_EQ(lines[lines.size() - 2].text, "Audit: admin from 10.0.0.1: deleted account 'bob'");
  EXPECT_FALSE(lines[lines.size() - 2].refused);
  EXPECT_EQ(lines.back().text, "Refused: (none) from (unknown): login?not allowed");
  EXPECT_EQ(lines.back().category, "TCPQUERY");
  EXPECT_TRUE(lines.back().refused);
  EXPECT_TRUE(std::regex_match(lines.back().time, std::regex(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // Fifty-five more lines push the list past its cap, so the oldest kept is "change 5" and the
  // newest is "change 54".
  for (std::size_t i = 0; i < kRecentAuditLines + 5; ++i) {
    LogAudit("WEBINTERFACE", "admin", "10.0.0.1", "change " + std::to_string(i));
  }
  lines = RecentAuditLines();
  ASSERT_EQ(lines.size(), kRecentAuditLines);
  EXPECT_EQ(lines.front().text, "Audit: admin from 10.0.0.1: change 5");
  EXPECT_EQ(lines.back().text,
            "Audit: admin from 10.0.0.1: change " + std::to_string(kRecentAuditLines + 4));
}

}  // namespace
}  // namespace base
