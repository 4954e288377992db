/*
 * Exercises ServerDirectory against real servers bound to loopback, each test with its own
 * server.ini in a temporary folder. The fixture writes two listed sections, starts "a" through the
 * directory and waits for its default channel, so every test begins with one running server and
 * one that is configured but stopped. The tests then check the snapshots, how keys match a server
 * object, the refusal and reason of each failing operation, what add and delete write to
 * [Servers], and that settings are saved or put back. Every test works through the process-wide
 * base::Settings(), which SetUp points at the fresh file before the first start.
 */
#include "host/server_directory.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/ini_file.h"
#include "base/settings.h"
#include "base/test_ports.h"

namespace host {
namespace {

using base::FreeUdpPort;

// Two sections listed in [Servers]: "a" runs after SetUp, "b" is configured but not started.
class ServerDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep concurrent test processes and the tests of one run from
    // sharing a server.ini.
    dir_ = std::filesystem::temp_directory_path() /
           ("server_directory_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Must come before StartServer, which is called without an ini and so reads the process's ini
    // file named here.
    base::Settings().ini_path = (dir_ / "server.ini").string();
    base::Settings().main.bound_to_ip = "127.0.0.1";
    // A port that FreeUdpPort hands out, so section "a" can bind it; the tests compare figures and
    // lookups against it.
    port_ = FreeUdpPort();
    // Section "b" asks for port 70000, above the UDP range of 0 to 65535, so any start of "b"
    // fails; the refusal table relies on this.
    std::ofstream(base::Settings().ini_path)
        << "[Servers]\n0=a\n1=b\n[a]\nServerName=Alpha\nServerUDPPort=" << port_
        << "\n[b]\nServerName=Beta\nServerUDPPort=70000\n";
    ASSERT_TRUE(directory_.StartServer("a"));
    // The listener thread makes the default channel just after the start.
    for (int i = 0; i < 200 && directory_.Channels({"a"})->empty(); ++i) {
      // At most 200 waits of 10 ms, about two seconds, before the tests go on regardless.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    // Stops every server a test left running, including added ones, before its files are removed.
    directory_.StopAll();
    std::filesystem::remove_all(dir_);
  }
  base::IniFile ReadIni() {
    // A fresh read from disk, so the checks see what was saved rather than any state held by the
    // directory.
    base::IniFile ini;
    ini.Open(base::Settings().ini_path);
    return ini;
  }

  // The directory holds no state of its own, so one instance per test is enough.
  ServerDirectory directory_;
  std::filesystem::path dir_;
  std::int32_t port_ = 0;
};

TEST_F(ServerDirectoryTest, SnapshotsOfARunningServer) {
  const std::vector<ServerSummary> servers = directory_.Servers();
  ASSERT_EQ(servers.size(), 1u);
  const ServerSummary& a = servers[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_EQ(a.port, port_);
  EXPECT_EQ(a.state, ServerState::kRunning);
  EXPECT_NE(a.instance, 0u);
  EXPECT_EQ(directory_.FindByPort(port_)->id, "a");
  // The next port up has no server, so the lookup is empty.
  EXPECT_FALSE(directory_.FindByPort(port_ + 1));

  const std::optional<ServerDetails> details = directory_.Details({"a"});
  ASSERT_TRUE(details);
  EXPECT_EQ(details->settings.server_udp_port, port_);
  EXPECT_EQ(details->figures.current_users, 0u);
  // The one channel is the default channel that SetUp waited for.
  EXPECT_EQ(details->figures.current_channels, 1u);

  const std::optional<std::vector<ChannelView>> channels = directory_.Channels({"a"});
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 1u);
  EXPECT_EQ((*channels)[0].name, "Default");
  EXPECT_TRUE((*channels)[0].is_default);
  EXPECT_TRUE((*channels)[0].registered);
  EXPECT_TRUE((*channels)[0].players.empty());
  ASSERT_TRUE(directory_.Players({"a"}));
  EXPECT_TRUE(directory_.Players({"a"})->empty());

  const std::optional<ServerFigures> figures = directory_.Figures({"a"}, true);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->port, port_);
  // Only running servers have figures, so "b" adds nothing here.
  EXPECT_EQ(directory_.AllFigures().size(), 1u);

  // The stopped section is listed after the running one, from its section.
  const std::vector<ServerSummary> all = directory_.ServersWithStopped();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, "b");
  EXPECT_EQ(all[1].name, "Beta");
  // The port is read from the section as written, even though "b" could never bind it.
  EXPECT_EQ(all[1].port, 70000);
  EXPECT_EQ(all[1].state, ServerState::kStopped);
}

TEST_F(ServerDirectoryTest, AKeyFindsOnlyItsRunningServer) {
  const std::uint64_t instance = directory_.Find({"a"})->instance;
  EXPECT_TRUE(directory_.Find({"a", instance}));
  // Any other instance number names a different object, so the key no longer matches.
  EXPECT_FALSE(directory_.Find({"a", instance + 1000}));
  EXPECT_FALSE(directory_.Find({"b"}));
  EXPECT_FALSE(directory_.Find({"A"}));  // ids compare exactly
  // A restart keeps the object; a stop and a new start under the same id do not.
  ASSERT_TRUE(directory_.RestartServer({"a", instance}));
  EXPECT_TRUE(directory_.Find({"a", instance}));
  ASSERT_TRUE(directory_.StopServer({"a"}));
  // Once "a" is stopped, each per-server snapshot returns no value rather than an empty one.
  for (const auto& missing : {directory_.Details({"a"}).has_value(),
                              directory_.Players({"a"}).has_value(),
                              directory_.Channels({"a"}).has_value(),
                              directory_.Figures({"a"}, false).has_value()}) {
    EXPECT_FALSE(missing);
  }
  ASSERT_TRUE(directory_.StartServer("a"));
  // The new start creates a new object, so a key holding the old instance fails while the bare id
  // still finds the server.
  EXPECT_FALSE(directory_.Find({"a", instance}));
  EXPECT_TRUE(directory_.Find({"a"}));
}

TEST_F(ServerDirectoryTest, OperationsOnNoServerOrNoPlayerAreRefusedWithAReason) {
  const ServerKey gone{"b"};
  const ServerKey a{"a"};
  // The calls run while the array is initialized, one after another in listed order, so the only
  // change they can make, the last message to everyone, comes after every refusal.
  struct Case {
    const char* name;
    DirectoryResult result;
    Refusal expected;
  } cases[] = {
      {"StopNone", directory_.StopServer(gone), Refusal::kNoServer},
      {"RestartNone", directory_.RestartServer(gone), Refusal::kNoServer},
      {"DeleteNone", directory_.DeleteServer(gone), Refusal::kNoServer},
      {"MessageNone", directory_.SendMessage(gone, "hi"), Refusal::kNoServer},
      {"KickNone", directory_.KickFromServer(gone, 1, ""), Refusal::kNoServer},
      {"StartTwice", directory_.StartServer("a"), Refusal::kAlreadyRunning},
      {"StartBadPort", directory_.StartServer("b"), Refusal::kStartFailed},
      {"KickNobody", directory_.KickFromServer(a, 99, "x"), Refusal::kNoPlayer},
      {"ChannelKickNobody", directory_.KickFromChannel(a, 99, "x"), Refusal::kNoPlayer},
      {"MoveNobody", directory_.MoveToChannel(a, 99, 1), Refusal::kNoPlayer},
      {"MessageNobody",
       directory_.SendMessage(a, "hi", {TextTarget::Kind::kPlayer, 99}), Refusal::kNoPlayer},
      {"MessageNoChannel",
       directory_.SendMessage(a, "hi", {TextTarget::Kind::kChannel, 4242}), Refusal::kNoChannel},
      {"MessageEveryone", directory_.SendMessage(a, "hi"), Refusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.refusal, c.expected);
    // A reason is given exactly when the operation was refused.
    EXPECT_EQ(c.result.reason.empty(), c.expected == Refusal::kNone);
  }
  // None of the refused calls changed which servers run.
  EXPECT_TRUE(directory_.Find(a));
  EXPECT_FALSE(directory_.Find(gone));
}

TEST_F(ServerDirectoryTest, AddedServerRunsAndIsSaved) {
  const std::int32_t port = FreeUdpPort();
  // Port_ is served by "a", so the new server is refused before any start.
  EXPECT_EQ(directory_.AddServer("x", port_).result.refusal, Refusal::kPortInUse);
  EXPECT_EQ(directory_.AddServer("x", 0).result.refusal, Refusal::kInvalid);
  // A name containing ']' is refused as kInvalid even on a free port.
  EXPECT_EQ(directory_.AddServer("x]", port).result.refusal, Refusal::kInvalid);
  const AddedServer added = directory_.AddServer("Extra", port);
  ASSERT_TRUE(added.result);
  ASSERT_TRUE(added.server);
  EXPECT_EQ(added.server->id, "server_cfg Extra");
  EXPECT_EQ(added.server->port, port);
  base::IniFile ini = ReadIni();
  // The new entry takes key 2, after the existing 0 and 1.
  EXPECT_EQ(ini.ReadString("Servers", "2", ""), "server_cfg Extra");
  EXPECT_EQ(ini.ReadInteger("server_cfg Extra", "ServerUDPPort", 0), port);
}

TEST_F(ServerDirectoryTest, DeletedServerStopsAndLeavesTheListWithoutAGap) {
  {
    base::IniFile ini = ReadIni();
    // A third entry lets the test see the later entries move down once "a" at key 0 is taken out.
    ini.WriteString("Servers", "2", "c");
    ASSERT_TRUE(ini.Flush());
  }
  ASSERT_TRUE(directory_.DeleteServer({"a"}));
  EXPECT_FALSE(directory_.Find({"a"}));
  base::IniFile ini = ReadIni();
  // Keys are renumbered from 0 with no gap: b moves to 0, c to 1, and key 2 is empty.
  EXPECT_EQ(ini.ReadString("Servers", "0", ""), "b");
  EXPECT_EQ(ini.ReadString("Servers", "1", ""), "c");
  EXPECT_EQ(ini.ReadString("Servers", "2", ""), "");
  EXPECT_EQ(ini.ReadString("a", "ServerName", ""), "Alpha");  // the section stays
}

TEST_F(ServerDirectoryTest, AppliedSettingsAreSavedAndTheServerRestarted) {
  const SettingsChange change = directory_.ApplySettings(
      {"a"}, [](ServerSettings& s) { s.server_name = base::String29("Gamma"); });
  ASSERT_TRUE(change.result);
  EXPECT_EQ(change.before.server_name, "Alpha");
  EXPECT_EQ(change.after.server_name, "Gamma");
  // The restarted server's summary already carries the new name.
  EXPECT_EQ(directory_.Find({"a"})->name, "Gamma");
  EXPECT_EQ(ReadIni().ReadString("a", "ServerName", ""), "Gamma");

  // An edit that raises changes nothing.
  EXPECT_THROW(directory_.ApplySettings({"a"},
                                        [](ServerSettings& s) {
                                          s.server_name = base::String29("Delta");
                                          throw std::invalid_argument("bad");
                                        }),
               std::invalid_argument);
  // The throwing edit left the running settings at the last applied value.
  EXPECT_EQ(directory_.Find({"a"})->name, "Gamma");
}

TEST_F(ServerDirectoryTest, SettingsThatCannotBeSavedArePutBack) {
  // A folder where server.ini was: it can be neither read nor written.
  std::filesystem::remove(base::Settings().ini_path);
  std::filesystem::create_directory(base::Settings().ini_path);
  // The instance is kept to show the same object still runs, not restarted, after the failed save.
  const std::uint64_t instance = directory_.Find({"a"})->instance;
  const SettingsChange change = directory_.ApplySettings(
      {"a"}, [](ServerSettings& s) { s.server_name = base::String29("Gamma"); });
  EXPECT_EQ(change.result.refusal, Refusal::kNotSaved);
  EXPECT_EQ(directory_.Find({"a", instance})->name, "Alpha");
  // With [Servers] unwritable the delete is refused and "a" stays running.
  EXPECT_EQ(directory_.DeleteServer({"a"}).refusal, Refusal::kNotSaved);
  EXPECT_TRUE(directory_.Find({"a"}));
  // The new server's start cannot read its section either.
  EXPECT_FALSE(directory_.AddServer("Extra", FreeUdpPort()).result);
  // The failed add leaves only "a" in the running list.
  EXPECT_EQ(directory_.Servers().size(), 1u);
}

// Name, welcome message, password and player limit reach the running server and its section
// without a restart; any other change is refused whole, and a failed save is put back.
TEST_F(ServerDirectoryTest, LiveSettingsChangeOnlyWhatNewLoginsTakeWithoutARestart) {
  // Taken before the change so the instance and start time can show that no restart happened.
  const ServerDetails before = *directory_.Details({"a"});
  const SettingsChange change = directory_.ApplyLiveSettings({"a"}, [](ServerSettings& s) {
    s.server_name = base::String29("Gamma");
    s.server_welcome_message = base::String255("hi");
    s.server_password = base::String29("pw");
    s.server_max_users = 3;
  });
  ASSERT_TRUE(change.result) << change.result.reason;
  const ServerDetails after = *directory_.Details({"a"});
  EXPECT_EQ(after.summary.instance, before.summary.instance);
  // An unchanged start time means the server was not restarted.
  EXPECT_EQ(after.started, before.started) << "not restarted";
  EXPECT_EQ(after.settings.server_name, "Gamma");
  EXPECT_EQ(after.settings.server_max_users, 3);
  EXPECT_EQ(ReadIni().ReadString("a", "ServerWelcomeMessage", ""), "hi");

  // Each edit changes a setting that needs a restart; the third also renames, and the whole change
  // is refused, not just the flag.
  for (const auto& edit : std::vector<std::function<void(ServerSettings&)>>{
           [](ServerSettings& s) { s.allow_codec_gsm148 = !s.allow_codec_gsm148; },
           [](ServerSettings& s) { s.server_type ^= kServerTypePublic | kServerTypeClan; },
           [](ServerSettings& s) {
             s.server_name = base::String29("Delta");
             s.server_flags ^= kServerFlagAnyoneRegisters;
           }}) {
    const SettingsChange refused = directory_.ApplyLiveSettings({"a"}, edit);
    EXPECT_EQ(refused.result.refusal, Refusal::kNeedsRestart);
    // After each refusal the name is still the one set by the successful live change.
    EXPECT_EQ(directory_.Details({"a"})->settings.server_name, "Gamma") << "nothing changed";
  }

  // The same folder trick as above makes the save fail, so the new name must not stay on the
  // running server.
  std::filesystem::remove(base::Settings().ini_path);
  std::filesystem::create_directory(base::Settings().ini_path);
  const SettingsChange unsaved = directory_.ApplyLiveSettings(
      {"a"}, [](ServerSettings& s) { s.server_name = base::String29("Epsilon"); });
  EXPECT_EQ(unsaved.result.refusal, Refusal::kNotSaved);
  EXPECT_EQ(directory_.Details({"a"})->settings.server_name, "Gamma");
  // An id with no running server is refused before the edit is applied.
  EXPECT_EQ(directory_.ApplyLiveSettings({"nowhere"}, [](ServerSettings&) {}).result.refusal,
            Refusal::kNoServer);
}

}  // namespace
}  // namespace host
