#include "base/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/capturing_log.h"
#include "base/ini_file.h"
#include "base/log.h"

namespace base {
namespace {

class SenderThreadsSettingTest : public testing::Test {
 protected:
  void SetUp() override {
    auto log = std::make_unique<CapturingLog>();
    log_ = log.get();
    SetProcessLog(std::move(log));
  }
  void TearDown() override { SetProcessLog(nullptr); }

  // Reads [Main Config] with "SenderThreads" set to `value` (absent when null).
  MainConfig Read(const char* value) {
    IniFile ini;
    if (value != nullptr) ini.WriteString("Main Config", "SenderThreads", value);
    MainConfig main;
    WebPostConfig web_post;
    main.sender_threads = 7;  // reading resets it
    ReadMainSettings(ini, "", main, web_post);
    return main;
  }

  CapturingLog* log_ = nullptr;
};

TEST_F(SenderThreadsSettingTest, ReadsExplicitValuesAndFallsBackWithOneWarning) {
  const struct {
    const char* text;
    std::int32_t read;
    std::size_t warnings;
  } cases[] = {
      {nullptr, 0, 0}, {"", 0, 0},     {"0", 0, 0},       {"1", 1, 0},   {" 3 ", 3, 0},
      {"0x2", 2, 0},   {"16", 16, 0},  {"17", 16, 1},     {"-1", 0, 1},  {"two", 0, 1},
      {"2.5", 0, 1},   {"99999999999", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(missing)" : c.text);
    log_->Clear();
    EXPECT_EQ(Read(c.text).sender_threads, c.read);
    EXPECT_EQ(log_->Count("SenderThreads"), c.warnings);
    EXPECT_EQ(log_->Count("WARNING"), c.warnings);
  }
}

TEST_F(SenderThreadsSettingTest, ZeroMeansOnePerCoreBesidesTheRelayingThreadWithinTheBounds) {
  const std::size_t cores = std::thread::hardware_concurrency();
  MainConfig main;
  EXPECT_EQ(SenderThreadCount(main),
            std::min<std::size_t>(cores > 1 ? cores - 1 : 1, kMaxSenderThreads));
  main.sender_threads = 2;
  EXPECT_EQ(SenderThreadCount(main), 2u);
  main.sender_threads = 1000;  // set past the reader: still capped
  EXPECT_EQ(SenderThreadCount(main), static_cast<std::size_t>(kMaxSenderThreads));
}

TEST_F(SenderThreadsSettingTest, IsWrittenBackAsRead) {
  IniFile ini;
  ini.WriteString("Main Config", "SenderThreads", "bad");
  MainConfig main;
  WebPostConfig web_post;
  ReadMainSettings(ini, "", main, web_post);
  WriteMainSettings(ini, main, web_post);
  EXPECT_EQ(ini.ReadString("Main Config", "SenderThreads", "missing"), "0");
  main.sender_threads = 4;
  WriteMainSettings(ini, main, web_post);
  EXPECT_EQ(ini.ReadString("Main Config", "SenderThreads", "missing"), "4");
}

// A first start must stay plain HTTP; a path the operator wrote with stray blanks must still
// name the file.
TEST(TlsFileSettingsTest, EmptyByDefaultReadTrimmedAndWrittenBack) {
  IniFile ini;
  MainConfig main;
  WebPostConfig web_post;
  ReadMainSettings(ini, "", main, web_post);
  EXPECT_EQ(main.http_server_certificate_file, "");
  EXPECT_EQ(main.http_server_private_key_file, "");
  WriteMainSettings(ini, main, web_post);
  EXPECT_EQ(ini.ReadString("Main Config", "HTTPServer CertificateFile", "missing"), "");
  EXPECT_EQ(ini.ReadString("Main Config", "HTTPServer PrivateKeyFile", "missing"), "");

  ini.WriteString("Main Config", "HTTPServer CertificateFile", " /etc/cx/cert.pem ");
  ini.WriteString("Main Config", "HTTPServer PrivateKeyFile", "key.pem");
  ReadMainSettings(ini, "", main, web_post);
  EXPECT_EQ(main.http_server_certificate_file, "/etc/cx/cert.pem");
  EXPECT_EQ(main.http_server_private_key_file, "key.pem");
  WriteMainSettings(ini, main, web_post);
  EXPECT_EQ(ini.ReadString("Main Config", "HTTPServer CertificateFile", ""), "/etc/cx/cert.pem");
}

}  // namespace
}  // namespace base
