#include "base/server_functions.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <sstream>

namespace base {
namespace {

TEST(CommandLineTest, ValueOptionsAndTrimming) {
  CommandLine cl;
  std::ostringstream out;
  auto exit_code = ParseCommandLine({"-ini= a b ", "-DB=x.db", "-Log=l", "-pid=p", "-adminpw=  pw  ",
                                     "-httpdocs= /docs ", "-unknown", "stray", "-db=y.db"},
                                    cl, out);
  EXPECT_FALSE(exit_code);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(cl.ini_path, " a b ");  // paths keep their blanks
  EXPECT_EQ(cl.db_path, "y.db");    // a later option overrides an earlier one
  EXPECT_EQ(cl.log_path, "l");
  EXPECT_EQ(cl.pid_path, "p");
  EXPECT_EQ(cl.admin_password, "pw");
  EXPECT_EQ(cl.httpdocs_path, "/docs");
}

TEST(CommandLineTest, VersionAndHelpEndTheProcess) {
  const std::string version = "Version Chorvalix2 v2.0.18.31 Linux\n";
  const std::string help = version +
                           "Command parameters:\n -db=<path>\n -ini=<path>\n -log=<path>\n"
                           " -pid=<path>\n -httpdocs=<path>\n -adminpw=<newpw>\n\n";
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{"-ver"}, version},  {{"--VER"}, version}, {{"-db=x", "-VER", "-h"}, version},
      {{"-h"}, help},       {{"/?"}, help},       {{"-HELP"}, help},
      {{"/help"}, help},    {{"-?"}, help},       {{"/H"}, help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    CommandLine cl;
    std::ostringstream out;
    EXPECT_EQ(ParseCommandLine(c.args, cl, out), 0);
    EXPECT_EQ(out.str(), c.output);
  }
  CommandLine cl;
  std::ostringstream out;
  // A value option that merely starts like a switch is not one.
  EXPECT_FALSE(ParseCommandLine({"-httpdocs=-h"}, cl, out));
  EXPECT_EQ(cl.httpdocs_path, "-h");
}

TEST(FormatUptimeTest, DaysOnlyWhenThereAreAny) {
  EXPECT_EQ(FormatUptime(86400), "1D 00:00:00");
  EXPECT_EQ(FormatUptime(3599), "00:59:59");
  EXPECT_EQ(FormatUptime(90061), "1D 01:01:01");
  EXPECT_EQ(FormatUptime(59), "00:00:59");
  EXPECT_EQ(FormatUptime(0), "00:00:00");
}

TEST(SecondsBetweenTest, RoundsTheMillisecondDifference) {
  const DateTime start = 45000.25;
  EXPECT_EQ(SecondsBetween(start, start + 90061.0 / 86400.0), 90061);
  EXPECT_EQ(SecondsBetween(start, start + 1.6 / 86400.0), 2);
  EXPECT_EQ(SecondsBetween(start, start + 1.4 / 86400.0), 1);
  EXPECT_EQ(SecondsBetween(start + 10.0 / 86400.0, start), 10);
}

TEST(DateTimeTest, NowCountsDaysSince1899) {
  // 2020-01-01 is day 43831; any sane clock is later than that.
  EXPECT_GT(Now(), 43831.0);
  EXPECT_NEAR(DateTimeFromUnix(0) - 25569.0, 0.0, 1.0);  // within a day of the local epoch
  // The per-thread offset cache gives what a full conversion gives.
  EXPECT_NEAR(Now(), DateTimeFromUnix(std::time(nullptr)), 2.0 / 86400.0);
}

TEST(RandomStringTest, DrawsFromTheThirtySixCharacters) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandomString(5);
    ASSERT_EQ(s.size(), 5u);
    for (char c : s) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 36u);  // 1000 draws miss one of 36 with negligible probability
}

TEST(TextTest, TrimAndCase) {
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_TRUE(SameText("Server_CFG", "server_cfg"));
  EXPECT_FALSE(SameText("abc", "abd"));
  EXPECT_EQ(UpperCase("lmtError1"), "LMTERROR1");
}

}  // namespace
}  // namespace base
