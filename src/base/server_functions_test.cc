#include "base/server_functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/log.h"
#include "base/unprivileged_test_util.h"

namespace base {
namespace {

TEST(CommandLineTest, ValueOptionsAndTrimming) {
  CommandLine cl;
  std::ostringstream out;
  auto exit_code =
      ParseCommandLine({"-ini= a b ", "-DB=x.db", "-Log=l", "-pid=p", "-adminpw=  pw  ",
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
  EXPECT_EQ(cl.unknown, (std::vector<std::string>{"-unknown"})) << "a stray word is no option";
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
      {{"-ver"}, version}, {{"--VER"}, version}, {{"-db=x", "-VER", "-h"}, version},
      {{"-h"}, help},      {{"/?"}, help},       {{"-HELP"}, help},
      {{"/help"}, help},   {{"-?"}, help},       {{"/H"}, help},
      {{"--help"}, help},  {{"--version"}, version}, {{"--Version", "--help"}, version},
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

// 45000 is Wednesday 2023-03-15; the time of day 13:05:09 sits in the fraction.
TEST(FormatDateTimeTest, PatternLetters) {
  const DateTime when = 45000.0 + (13 * 3600 + 5 * 60 + 9) / 86400.0;
  struct Case {
    std::string_view format;
    std::string_view expected;
  };
  const Case cases[] = {
      {"dd-mm-yyyy hh:nn:ss", "15-03-2023 13:05:09"},  // the configuration's default
      {"dd-mm-yy hh:nn:ss", "15-03-23 13:05:09"},      // the log's time stamp
      {"d.m.yy h:n:s", "15.3.23 13:5:9"},
      {"DD/MM/YYYY", "15/03/2023"},              // letters in any case
      {"yyyy-mm-dd hh:mm", "2023-03-15 13:05"},  // m after h is the minute
      {"hh:mm:ss mm", "13:05:09 03"},            // another letter between: the month
      {"ddd dddd mmm mmmm", "Wed Wednesday Mar March"},
      {"'dd' \"at\" hh", "dd at 13"},  // quoted text is copied
      {"hh 'unclosed", "13 unclosed"},
      {"x=yyyy; t q", "x=2023; t q"},  // other letters stay as they are
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatDateTime(when, c.format), c.expected);
  }
}

TEST(FormatDateTimeTest, EdgesOfTheDateRange) {
  EXPECT_EQ(FormatDateTime(0, "dd-mm-yyyy hh:nn:ss"), "30-12-1899 00:00:00");
  EXPECT_EQ(FormatDateTime(60.0, "dd-mm-yyyy"), "28-02-1900");  // no 29th February in 1900
  EXPECT_EQ(FormatDateTime(-1.25, "dd-mm-yyyy hh:nn"), "29-12-1899 06:00");
  EXPECT_EQ(FormatDateTime(-693593.0, "dd-mm-yyyy"), "01-01-0001");
  EXPECT_EQ(FormatDateTime(2958465.0, "dd-mm-yyyy"), "31-12-9999");
  // A fraction that rounds up to midnight belongs to the next day.
  EXPECT_EQ(FormatDateTime(45000.0 - 1e-10, "dd hh:nn:ss"), "15 00:00:00");
  // Values no date-time can have (a damaged record) are written as day 0, never garbage.
  for (double bad : {1e300, -1e300, std::nan(""), 2958466.0}) {
    EXPECT_EQ(FormatDateTime(bad, "dd-mm-yyyy"), "30-12-1899");
  }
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
  // Control characters count as blanks; the middle is kept as it is.
  EXPECT_EQ(TrimmedView(std::string_view("\x01 Guest\x1f ", 9)), "Guest");
  EXPECT_EQ(TrimmedView(" \x7f "), "\x7f");  // DEL is no blank
  EXPECT_EQ(TrimmedView("   "), "");
  // Only ASCII letters fold: bytes of other alphabets and signs stay, so "\xe9" (e-acute in
  // Latin-1) never equals "\xc9", whatever the locale.
  EXPECT_FALSE(SameText("\xe9", "\xc9"));
  EXPECT_EQ(LowerCase("AZ[@`az{\xc9"), "az[@`az{\xc9");
}

namespace fs = std::filesystem;

class AtomicWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("atomic_test_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

// A save used to rename a fresh file over the name: a link became a plain file, the operator's
// mode became 0644 and the owner became the process's.
TEST_F(AtomicWriteTest, LinksStayLinksAndTheTargetKeepsItsModeAndOwner) {
  fs::create_directory(dir_ / "conf");
  Write(dir_ / "conf" / "real.ini", "old");
  fs::permissions(dir_ / "conf" / "real.ini",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "conf" / "real.ini").c_str(), 65534, 65534), 0);
  }
  fs::create_symlink("real.ini", dir_ / "conf" / "relative.ini");  // relative to its own folder
  fs::create_symlink(dir_ / "conf" / "relative.ini", dir_ / "server.ini");

  ASSERT_TRUE(WriteFileAtomically((dir_ / "server.ini").string(), "new"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "server.ini"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "conf" / "relative.ini"));
  EXPECT_EQ(Read(dir_ / "conf" / "real.ini"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "conf" / "real.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"conf", "server.ini"}));  // no temporary left
}

TEST_F(AtomicWriteTest, DanglingLinkCreatesItsTargetAndLoopsFail) {
  fs::create_symlink("made.db", dir_ / "server.db");
  ASSERT_TRUE(WriteFileAtomically((dir_ / "server.db").string(), "image"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "server.db"));
  EXPECT_EQ(Read(dir_ / "made.db"), "image");

  fs::create_symlink("b", dir_ / "a");
  fs::create_symlink("a", dir_ / "b");
  EXPECT_FALSE(WriteFileAtomically((dir_ / "a").string(), "x"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "a"));
}

// Runs `body` where `dir` cannot be written (as an unprivileged user when the test runs as root,
// which writes any folder); returns the child's exit code.
template <typename Body>
int InUnwritableFolder(const fs::path& dir, Body body) {
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  return testing_support::RunUnprivileged(body);
}

class CountingLog : public TLogObject {
 public:
  CountingLog() {
    message_types = 0xFF;
    message_depths = 0xFF;
  }
  void DoLog(std::string_view message, std::string_view, MessageType type, MessageDepth) override {
    if (type == MessageType::kWarning && message.find("not atomic") != message.npos) ++warnings;
  }
  int warnings = 0;
};

// Accounts never persisted where the folder was read-only and the file writable.
TEST_F(AtomicWriteTest, WritableFileInAnUnwritableFolderIsRewrittenInPlaceWithOneWarning) {
  const fs::path file = dir_ / "server.db";
  Write(file, "a much longer old content");
  fs::permissions(file, fs::perms::all);
  Write(dir_ / "locked.db", "kept");
  fs::permissions(dir_ / "locked.db",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct stat before {};
  ::stat(file.c_str(), &before);
  const int code = InUnwritableFolder(dir_, [&] {
    auto log = std::make_unique<CountingLog>();
    CountingLog* counter = log.get();
    SetProcessLog(std::move(log));
    if (!WriteFileAtomically(file.string(), "new")) return 1;
    if (!WriteFileAtomically(file.string(), "newer")) return 2;
    if (counter->warnings != 1) return 3;
    if (WriteFileAtomically((dir_ / "locked.db").string(), "lost")) return 4;
    if (WriteFileAtomically((dir_ / "fresh.db").string(), "no room")) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Read(file), "newer");
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Read(dir_ / "locked.db"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "fresh.db"));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(MillisecondsFromEnvironmentTest, FallsBackOnMissingInvalidOrTooSmallValues) {
  using std::chrono::milliseconds;
  constexpr const char* kName = "CHORVALIX_TEST_MS";
  struct Case {
    const char* value;  // null: unset
    std::int32_t minimum;
    milliseconds expected;
  };
  for (const Case& c : {Case{nullptr, 0, milliseconds(7)}, Case{"250", 0, milliseconds(250)},
                        Case{"0x10", 0, milliseconds(16)}, Case{"0", 0, milliseconds(0)},
                        Case{"0", 1, milliseconds(7)}, Case{"-5", 0, milliseconds(7)},
                        Case{"soon", 0, milliseconds(7)}, Case{"", 0, milliseconds(7)}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(MillisecondsFromEnvironment(kName, milliseconds(7), c.minimum), c.expected);
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace base
