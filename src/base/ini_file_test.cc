#include "base/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/unprivileged_test_util.h"

namespace base {
namespace {

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ini_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "server.ini").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteRaw(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string ReadRaw() { return ReadRawAt(path_); }
  static std::string ReadRawAt(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(IniFileTest, MissingFileReadsEmptyAndIsCreatedOnFlush) {
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  EXPECT_EQ(ini.ReadString("Main Config", "BoundToIp", "dflt"), "dflt");
  EXPECT_FALSE(std::filesystem::exists(path_));
  ini.WriteString("Main Config", "BoundToIp", "");
  ASSERT_TRUE(ini.Flush());
  EXPECT_EQ(ReadRaw(), "[Main Config]\nBoundToIp=\n");
}

TEST_F(IniFileTest, NamesCompareWithoutCaseAndUnknownLinesSurviveAWrite) {
  WriteRaw(
      "; operator's note\r\n[main config]\r\nhttpserver port = 99\r\nOther=kept\r\n\r\n"
      "[Mine]\r\n\x01\x02 garbage line\r\nx=1\r\n");
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  EXPECT_EQ(ini.ReadInteger("MAIN CONFIG", "HTTPServer Port", 0), 99);
  ini.WriteInteger("Main Config", "HTTPSERVER PORT", 100);
  ini.WriteString("Main Config", "New", "v");
  ASSERT_TRUE(ini.Flush());
  // The changed key is rewritten in place, the new key follows the section's last value line
  // (before the blank separator), everything else stays byte for byte.
  EXPECT_EQ(ReadRaw(),
            "; operator's note\r\n[main config]\r\nHTTPSERVER PORT=100\nOther=kept\r\nNew=v\n\r\n"
            "[Mine]\r\n\x01\x02 garbage line\r\nx=1\r\n");
}

TEST_F(IniFileTest, IntegersAreDecimalOrHexAndInvalidReadsAsDefault) {
  struct Case {
    const char* text;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"16", 16},
      {"0x10", 16},
      {"0X1f", 31},
      {"-5", -5},
      {"+7", 7},
      {"letters", 1234},
      {"12abc", 1234},
      {"", 1234},
      {"0x", 1234},
      {"2147483647", 2147483647},
      {"2147483648", 1234},
      {"-2147483648", -2147483647 - 1},
      {"0xFFFFFFFF", -1},
      {"0x100000000", 1234},
      {"1.5", 1234},
      {"  42  ", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteRaw(std::string("[s]\nk=") + c.text + "\n");
    IniFile ini;
    ASSERT_TRUE(ini.Open(path_));
    EXPECT_EQ(ini.ReadInteger("s", "k", 1234), c.expected);
  }
}

TEST_F(IniFileTest, BooleansReadAsIntegersAndWriteAsOneOrZero) {
  WriteRaw("[s]\na=0\nb=7\nc=yes\n");
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  EXPECT_FALSE(ini.ReadBool("s", "a", true));
  EXPECT_TRUE(ini.ReadBool("s", "b", false));
  EXPECT_FALSE(ini.ReadBool("s", "c", false));  // not an integer: the default
  ini.WriteBool("s", "a", true);
  ini.WriteBool("s", "b", false);
  EXPECT_EQ(ini.ReadString("s", "a", ""), "1");
  EXPECT_EQ(ini.ReadString("s", "b", ""), "0");
}

TEST_F(IniFileTest, FirstOfDuplicateKeysWinsAndSectionsListKeysInOrder) {
  WriteRaw("[Servers]\n0=a\n1=b\n0=c\n[other]\n2=z\n");
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  EXPECT_EQ(ini.ReadString("servers", "0", ""), "a");
  EXPECT_EQ(ini.ReadSection("Servers"), (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_TRUE(ini.ValueExists("SERVERS", "1"));
  EXPECT_FALSE(ini.ValueExists("Servers", "2"));
  ini.EraseSection("servers");
  EXPECT_FALSE(ini.SectionExists("Servers"));
  EXPECT_EQ(ini.ReadString("other", "2", ""), "z");
}

// Server names and welcome texts are kept as typed, blanks included; a reader that trims would
// turn " My Server" into "My Server" at the next restart and write that back.
TEST_F(IniFileTest, EveryWrittenValueReadsBackUnchanged) {
  const std::string values[] = {"",      "plain",  " lead",    "trail ", "  both  ",
                                "\tTab", "\"q\"",  "'single'", "\"",     "a\"b",
                                " \" ",  "\"half", "\"mixed'", "\"\"",   "x\ny"};
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    ini.WriteString("s", "k" + std::to_string(i), values[i]);
  }
  ASSERT_TRUE(ini.Flush());
  IniFile again;
  ASSERT_TRUE(again.Open(path_));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i]);
    const std::string expected = values[i] == "x\ny" ? "x y" : values[i];
    EXPECT_EQ(again.ReadString("s", "k" + std::to_string(i), "dflt"), expected);
  }
  // Values that read back as they stand are written bare, as older files hold them.
  EXPECT_NE(ReadRaw().find("\nk1=plain\n"), std::string::npos);
  EXPECT_NE(ReadRaw().find("\nk2=\" lead\"\n"), std::string::npos);
}

TEST_F(IniFileTest, OlderFilesReadAsBefore) {
  struct Case {
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {"k= spaced \r", "spaced"},
      {"k = v", "v"},
      {"k=\"quoted\"", "quoted"},
      {"k='single'", "single"},
      {"k=\" kept \"", " kept "},
      {"k=\"half", "\"half"},
      {"k=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteRaw(std::string("[s]\n") + c.line + "\n");
    IniFile ini;
    ASSERT_TRUE(ini.Open(path_));
    EXPECT_EQ(ini.ReadString("s", "k", "dflt"), c.expected);
  }
}

TEST_F(IniFileTest, ValuesWithLineBreaksCannotSplitIntoNewKeys) {
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  ini.WriteString("s", "name", "evil\n[Servers]\n0=x");
  ASSERT_TRUE(ini.Flush());
  IniFile again;
  ASSERT_TRUE(again.Open(path_));
  EXPECT_FALSE(again.SectionExists("Servers"));
}

TEST_F(IniFileTest, GarbageAndUnreadableFilesNeverCrash) {
  std::string garbage(100000, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 % 256);
  WriteRaw(garbage);
  IniFile ini;
  EXPECT_TRUE(ini.Open(path_));
  EXPECT_EQ(ini.ReadInteger("Main Config", "TCPQueryPort", 51234), 51234);
}

// A refused file used to read as empty, and the next Flush renamed a default file over the
// operator's own. Each path here exists but cannot be read as a configuration file.
TEST_F(IniFileTest, RefusedPathsAreNeverWritten) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path, prepared
  };
  const Case cases[] = {
      {"Folder",
       [&] {
         std::filesystem::create_directory(dir_ / "a_dir");
         return (dir_ / "a_dir").string();
       }},
      {"Fifo",
       [&] {
         std::string p = (dir_ / "a_fifo").string();
         ::mkfifo(p.c_str(), 0600);
         return p;
       }},
      {"NoReadPermission",
       [&] {
         std::string p = (dir_ / "locked.ini").string();
         std::ofstream(p) << "[Servers]\n0=mine\n";
         std::filesystem::permissions(p, std::filesystem::perms::none);
         return p;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    const auto type_before = std::filesystem::symlink_status(path).type();
    const auto check = [&] {
      IniFile ini;
      if (ini.Open(path)) return 1;
      if (ini.ReadString("Servers", "0", "dflt") != "dflt") return 2;
      ini.WriteString("debug", "MessageTypes", "LMTALL");
      return ini.Flush() ? 3 : 0;
    };
    if (c.name == "NoReadPermission") {
      // A folder the process may write, a file it may not read: root reads any file, so the
      // check runs as an unprivileged user then.
      std::filesystem::permissions(dir_, std::filesystem::perms::all);
      EXPECT_EQ(testing_support::RunUnprivileged(check), 0);
      std::filesystem::permissions(path, std::filesystem::perms::owner_read);
      EXPECT_EQ(ReadRawAt(path), "[Servers]\n0=mine\n");
    } else {
      EXPECT_EQ(check(), 0);
    }
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), type_before);
  }
}

// The operator's file is read whatever its size: a file padded with comments past what used to
// be a size limit keeps its settings and its padding.
TEST_F(IniFileTest, LargeFilesAreReadWhole) {
  std::string padding;
  for (int i = 0; i < 400000; ++i) padding += "; padding line of the operator's own comments\n";
  ASSERT_GT(padding.size(), 16u << 20);
  WriteRaw(padding + "[server_cfg Mine]\nServerName=Mine\n");
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  EXPECT_EQ(ini.ReadString("server_cfg Mine", "ServerName", ""), "Mine");
  ini.WriteString("server_cfg Mine", "ServerUDPPort", "8767");
  ASSERT_TRUE(ini.Flush());
  EXPECT_EQ(ReadRaw(), padding + "[server_cfg Mine]\nServerName=Mine\nServerUDPPort=8767\n");
}

TEST_F(IniFileTest, UnchangedValuesDoNotRewriteTheFile) {
  WriteRaw("[s]\nk=v\n");
  const auto stamp = std::filesystem::last_write_time(path_);
  const auto inode = [&] {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_ino;
  };
  const auto inode_before = inode();
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  ini.WriteString("S", "K", "v");
  ASSERT_TRUE(ini.Flush());
  EXPECT_EQ(inode(), inode_before);
  EXPECT_EQ(std::filesystem::last_write_time(path_), stamp);
}

TEST_F(IniFileTest, FailedFlushLeavesTheOldFile) {
  WriteRaw("[s]\nk=old\n");
  IniFile ini;
  ASSERT_TRUE(ini.Open(path_));
  ini.WriteString("s", "k", "new");
  // A folder where the temporary file must go makes the write fail, even for root.
  std::filesystem::create_directory(path_ + ".tmp" + std::to_string(::getpid()));
  EXPECT_FALSE(ini.Flush());
  EXPECT_EQ(ReadRaw(), "[s]\nk=old\n");
}

}  // namespace
}  // namespace base
