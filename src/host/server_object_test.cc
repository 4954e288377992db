/*
 * Tests the life of a server object and the process-wide list: starting from an ini section, the
 * keys written back, the forced freeware type, the codec order, failed starts, restarts,
 * statistics and sender shards. Each test gets its own ini file in a temporary directory and a
 * free UDP port bound on loopback. The process settings and the server list are shared by every
 * test, so TearDown resets the sender count and stops whatever a test left listed.
 */
#include "host/server_object.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/ini_file.h"
#include "base/settings.h"
#include "base/test_ports.h"
#include "net/packet_buffers.h"

namespace host {
namespace {

using base::FreeUdpPort;

class ServerObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique, so parallel test processes and
    // successive tests never share an ini file.
    dir_ = std::filesystem::temp_directory_path() /
           ("server_object_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    base::Settings().ini_path = (dir_ / "server.ini").string();
    base::Settings().main.bound_to_ip = "127.0.0.1";
    port_ = FreeUdpPort();
  }
  void TearDown() override {
    // An empty id makes StopServer stop and unlist every listed server, so no server keeps its
    // port or its list entry into the next test; resetting sender_threads keeps later tests from
    // inheriting a count set here.
    base::Settings().main.sender_threads = 0;
    StopServer("");
    std::filesystem::remove_all(dir_);
  }
  // The stream truncates, so each call replaces the whole file rather than adding to it.
  void WriteIni(const std::string& text) { std::ofstream(base::Settings().ini_path) << text; }
  base::IniFile ReadIni() {
    base::IniFile ini;
    ini.Open(base::Settings().ini_path);
    return ini;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerObjectTest, SectionWithoutKeysIsCompletedWithDefaults) {
  WriteIni("[s]\nServerUDPPort=" + std::to_string(port_) + "\n");
  auto server = std::make_shared<TServerObject>();
  ASSERT_TRUE(server->Start("s", -1, nullptr));
  base::IniFile ini = ReadIni();
  // The key already in the section stays first; Start appends the missing twelve in the order
  // WriteSettings writes them.
  EXPECT_EQ(ini.ReadSection("s"),
            (std::vector<std::string>{"ServerUDPPort", "ServerName", "ServerType",
                                      "ServerWelcomeMessage", "ServerMaxUsers", "ServerPassword",
                                      "ServerFlags", "AllowCodecCelp51", "AllowCodecCelp63",
                                      "AllowCodecGSM148", "AllowCodecGSM164",
                                      "AllowCodecWindowsCELP52", "WebPost_LinkURL"}));
  EXPECT_EQ(ini.ReadString("s", "ServerName", ""), "Chorvalix Server");
  EXPECT_EQ(ini.ReadString("s", "ServerMaxUsers", ""), "12");
  EXPECT_EQ(ini.ReadString("s", "ServerFlags", ""), "2");
  EXPECT_EQ(ini.ReadString("s", "AllowCodecGSM164", ""), "1");
  EXPECT_EQ(FindServerByName("s"), server);
  EXPECT_EQ(FindServerByPort(port_), server);
  EXPECT_EQ(FindServerByName("S"), nullptr);  // ids compare exactly
}

TEST_F(ServerObjectTest, ServerTypeIsForcedToFreewareButTheFileKeepsItsValue) {
  WriteIni("[s]\nServerType=9\nServerUDPPort=" + std::to_string(port_) + "\n");
  auto server = std::make_shared<TServerObject>();
  ASSERT_TRUE(server->Start("s", -1, nullptr));
  // The running copy has the commercial bit cleared and the freeware bit set, while the file still
  // holds 9.
  EXPECT_EQ(server->Info().settings.server_type, 5);
  EXPECT_EQ(ReadIni().ReadInteger("s", "ServerType", 0), 9);
}

TEST_F(ServerObjectTest, DefaultCodecIsTheLastAllowedInItsOrder) {
  voice::ServerSettings s;
  // Default settings allow GSM 16.4, the last in the order, so it wins.
  EXPECT_EQ(TServerObject::DefaultCodec(s), voice::kCodecGsm164);
  s = {};
  s.allow_codec_celp51 = s.allow_codec_gsm148 = s.allow_codec_gsm164 = false;
  // CELP 6.3 follows Windows CELP 5.2 in the order, so it is chosen while both are allowed.
  EXPECT_EQ(TServerObject::DefaultCodec(s), voice::kCodecCelp63);  // before Windows CELP 5.2
  s.allow_codec_celp63 = false;
  EXPECT_EQ(TServerObject::DefaultCodec(s), voice::kCodecWindowsCelp52);
  s.allow_codec_windows_celp52 = false;
  EXPECT_EQ(TServerObject::DefaultCodec(s), -1);
}

TEST_F(ServerObjectTest, FailedStartsLeaveNothingListed) {
  // b needs a's port and fails to bind; c and d fail in ReadSettings, before any socket is opened.
  WriteIni("[a]\nServerUDPPort=" + std::to_string(port_) + "\n[b]\nServerUDPPort=" +
           std::to_string(port_) + "\n[c]\nServerMaxUsers=70000\n[d]\nServerMaxUsers=-1\n");
  auto a = std::make_shared<TServerObject>();
  ASSERT_TRUE(a->Start("a", -1, nullptr));
  auto duplicate = std::make_shared<TServerObject>();
  EXPECT_FALSE(duplicate->Start("a", -1, nullptr));  // id already listed
  for (const char* id : {"b", "c", "d"}) {
    SCOPED_TRACE(id);
    auto server = std::make_shared<TServerObject>();
    EXPECT_FALSE(server->Start(id, -1, nullptr));
    EXPECT_FALSE(server->IsRunning());
    EXPECT_EQ(FindServerByName(id), nullptr);
  }
  ASSERT_EQ(ListServers().size(), 1u);
  EXPECT_EQ(ListServers()[0].second, a);
  EXPECT_TRUE(a->IsRunning());
}

TEST_F(ServerObjectTest, RestartKeepsTheObjectAndRereadsItsSection) {
  WriteIni("[a]\nServerUDPPort=" + std::to_string(port_) + "\nServerName=one\n");
  auto a = std::make_shared<TServerObject>();
  ASSERT_TRUE(a->Start("a", -1, nullptr));
  base::IniFile ini = ReadIni();
  ini.WriteString("a", "ServerName", "two");
  ASSERT_TRUE(ini.Flush());
  // StopMatching finds no match, so a keeps running with the name it read at its start.
  RestartServer("nothing-listed");  // an unknown id does nothing
  EXPECT_EQ(a->Info().settings.server_name, "one");
  // The restart reads the section from the file again, so it picks up the name flushed above.
  RestartServer("a");
  EXPECT_EQ(FindServerByName("a"), a);
  EXPECT_TRUE(a->IsRunning());
  EXPECT_EQ(a->Info().settings.server_name, "two");
  StopServer("a");
  EXPECT_FALSE(a->IsRunning());
  // StopServer unlists as well as stops, so nothing remains listed.
  EXPECT_TRUE(ListServers().empty());
}

TEST_F(ServerObjectTest, StatisticsOfAFreshServer) {
  WriteIni("[a]\nServerUDPPort=" + std::to_string(port_) + "\nServerMaxUsers=7\n");
  auto a = std::make_shared<TServerObject>();
  ASSERT_TRUE(a->Start("a", -1, nullptr));
  ServerStatistics stats;
  {
    // Statistics requires the list lock.
    base::MutexLock lock(g_server_list_mutex);
    stats = a->Statistics();
  }
  EXPECT_EQ(stats.max_users, 7);
  EXPECT_EQ(stats.current_users, 0u);
  EXPECT_LE(stats.uptime_seconds, 2);
}

// Each start makes as many sender threads as the setting says; a stop ends and joins every
// one of them without waiting out the buffer's grace for threads that never report.
TEST_F(ServerObjectTest, RunsTheConfiguredSenderThreadsAndEndsThemAll) {
  base::Settings().main.sender_threads = 3;
  WriteIni("[a]\nServerUDPPort=" + std::to_string(port_) + "\n");
  auto a = std::make_shared<TServerObject>();
  ASSERT_TRUE(a->Start("a", -1, nullptr));
  ASSERT_NE(a->Info().packet_buffer, nullptr);
  EXPECT_EQ(a->Info().packet_buffer->ShardCount(), 3u);
  base::Settings().main.sender_threads = 2;
  const auto before_restart = std::chrono::steady_clock::now();
  RestartServer("a");
  // A stop may wait up to 350 one-millisecond polls for goodbyes; the bound checks that the sender
  // threads are joined without any further long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before_restart, std::chrono::milliseconds(1500));
  ASSERT_TRUE(a->IsRunning());
  EXPECT_EQ(a->Info().packet_buffer->ShardCount(), 2u);
  const auto before_stop = std::chrono::steady_clock::now();
  StopServer("a");
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, std::chrono::milliseconds(1500));
  EXPECT_FALSE(a->IsRunning());
}

}  // namespace
}  // namespace host
