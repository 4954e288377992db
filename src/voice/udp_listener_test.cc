#include "voice/udp_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/capturing_log.h"
#include "storage/free_base.h"
#include "storage/freebase_users.h"
#include "voice/channel_layout.h"
#include "voice/listener_fixture.h"
#include "voice/player_layout.h"
#include "voice/rights.h"
#include "storage/test_database.h"

namespace voice {
namespace {

using testing_listener::FixtureClient;
using testing_listener::ListenerFixture;

class ListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto log = std::make_unique<base::CapturingLog>();
    log_ = log.get();
    base::SetProcessLog(std::move(log));
  }
  void TearDown() override { base::SetProcessLog(nullptr); }

  // The start of the log line a handler writes for a failure (the fixture's server uses the
  // default port).
  static std::string HandlerError(std::string_view name) {
    return "SP: 8767 " + std::string(name) + " Exception: ";
  }

  // Asks for the server information as `client` and returns the answer, or null.
  std::unique_ptr<net::TPacket> ServerInfoAnswer(ListenerFixture& fixture, FixtureClient& client) {
    fixture.Command(client, code::CMD_cs_InfoRequestServerInfo, {});
    for (std::unique_ptr<net::TPacket>& packet : fixture.Drain()) {
      if (packet->ReadU16(net::wire::kCommandCodeOffset) == code::CMD_sc_InfoServerInfoAnswer &&
          packet->ReadU32(net::wire::kPlayerIdOffset) == client.player_id) {
        return std::move(packet);
      }
    }
    return nullptr;
  }

  base::CapturingLog* log_ = nullptr;
};

TEST_F(ListenerTest, CommandTableNamesEachHandlerByItsCommand) {
  const auto table = TCXUDPListener::CommandTable();
  ASSERT_FALSE(table.empty());
  for (const auto& entry : table) {
    EXPECT_TRUE(entry.name.starts_with("CMD_cs_")) << entry.name;
    EXPECT_NE(entry.handler, nullptr) << entry.name;
  }
}

// Every handler that reads a payload raises the stream's read error on a bare header. Each
// failure is logged under the command's own name, and the listener serves the next command.
TEST_F(ListenerTest, AFailingHandlerIsLoggedByNameAndTheListenerGoesOn) {
  ListenerFixture fixture;
  FixtureClient* ann = fixture.Login("Ann", true);
  ASSERT_NE(ann, nullptr);
  for (const auto& entry : TCXUDPListener::CommandTable()) {
    SCOPED_TRACE(std::string(entry.name));
    if (entry.code == code::CMD_cs_PlayerQuit || entry.code == code::CMD_cs_LoginStep3) continue;
    const std::size_t before = log_->Count(HandlerError(entry.name));
    fixture.Command(*ann, entry.code, {});
    fixture.Drain();
    const bool reads_a_payload = entry.code != code::CMD_cs_InfoRequestServerInfo &&
                                 entry.code != code::CMD_cs_InfoRequestPlayerConnectionInfoOnId;
    EXPECT_EQ(log_->Count(HandlerError(entry.name) + "Stream read error"),
              reads_a_payload ? before + 1 : before);
    EXPECT_NE(ServerInfoAnswer(fixture, *ann), nullptr);
  }
}

// A player whose queue is full makes the notices to it fail. A player leaving must still be taken
// out of the list, its connection dropped, and the next event served.
TEST_F(ListenerTest, APlayerIsRemovedEvenWhenItsLeaveNoticeCannotBeQueued) {
  ListenerFixture fixture;
  FixtureClient* ann = fixture.Login("Ann");
  FixtureClient* bob = fixture.Login("Bob");
  FixtureClient* carl = fixture.Login("Carl");
  ASSERT_TRUE(ann && bob && carl);
  bob->acknowledges = false;
  // Each flag change is announced to Bob; unanswered, his queue fills and then refuses.
  const std::vector<std::uint8_t> flags = {1, 0, 0, 0};
  for (int i = 0; i < 1100; ++i) {
    fixture.Command(*ann, code::CMD_cs_PlayerFlagsChanged, flags);
    fixture.Drain();  // everyone else answers
  }
  ASSERT_GT(log_->Count("Can't allocate needed memory"), 0u);

  fixture.listener().ServeEvent(
      net::BufferEvent{carl->player_id, net::BufferEventKind::kTimedOut, nullptr});
  EXPECT_GT(
      log_->Count(HandlerError("CMD_sc_NotifyPlayerLeftScope") + "Can't allocate needed memory"),
      0u);
  {
    base::MutexLock lock(fixture.info().clients.mutex());
    EXPECT_EQ(fixture.info().clients.Find(carl->player_id), nullptr);
  }
  EXPECT_FALSE(fixture.buffer().GetConnectionState(carl->player_id).has_value());
  EXPECT_NE(ServerInfoAnswer(fixture, *ann), nullptr);
}

// The answer has 32 bits for each byte total: a larger one is sent as its low 32 bits, and the
// overflow is logged under the handler's name.
TEST_F(ListenerTest, ServerInformationPastFourGibibytesSendsTheLowBitsAndLogsIt) {
  ListenerFixture fixture;
  FixtureClient* ann = fixture.Login("Ann");
  ASSERT_NE(ann, nullptr);
  const std::string overflow = HandlerError("CMD_cs_InfoRequestServerInfo bSend/bRecv");
  ASSERT_NE(ServerInfoAnswer(fixture, *ann), nullptr);
  EXPECT_EQ(log_->Count(overflow), 0u);

  // Every received datagram counts before any check; acknowledgements for nobody are dropped
  // without further work. 2^19 of 8192 bytes make 4 GiB.
  for (int i = 0; i < (1 << 19); ++i) {
    auto datagram = std::make_unique<net::TPacket>(net::wire::kMaxDatagramSize);
    datagram->WriteU16(net::wire::kClassOffset,
                       static_cast<std::uint16_t>(net::wire::PacketClass::kAck));
    fixture.buffer().ReceiveDatagram(std::move(datagram));
  }
  const std::uint64_t received = fixture.buffer().GetTotals().bytes_received;
  ASSERT_GT(received, UINT32_MAX);
  std::unique_ptr<net::TPacket> answer = ServerInfoAnswer(fixture, *ann);
  ASSERT_NE(answer, nullptr);
  // The request itself (a bare header) is the last datagram counted before the answer.
  EXPECT_EQ(answer->ReadU32(layout::server_info::kBytesReceived),
            static_cast<std::uint32_t>(received + net::wire::kCommandHeaderSize));
  EXPECT_EQ(log_->Count(overflow + "byte total does not fit in 32 bits"), 1u);
}

// Codes of the commands in `sent` addressed to `player`, in order.
std::vector<std::uint16_t> CommandsTo(const std::vector<std::unique_ptr<net::TPacket>>& sent,
                                      PlayerId player) {
  std::vector<std::uint16_t> codes;
  for (const auto& packet : sent) {
    if (packet->IsCommandPacket() && packet->ReadU32(net::wire::kPlayerIdOffset) == player) {
      codes.push_back(*packet->ReadU16(net::wire::kCommandCodeOffset));
    }
  }
  return codes;
}

// A player still logging in gets no scope notices: its own player list (step 5) is built when
// its step 3 is served and names everyone present then; from step 6 on it hears of every change.
TEST_F(ListenerTest, ScopeNoticesWaitUntilTheRecipientHasItsPlayerList) {
  ListenerFixture fixture;
  FixtureClient* carl = fixture.Request("Carl");
  ASSERT_NE(carl, nullptr);
  FixtureClient* ann = fixture.Login("Ann");
  FixtureClient* bob = fixture.Request("Bob");
  ASSERT_TRUE(ann && bob);
  fixture.Step3(*bob);
  fixture.Command(*bob, code::CMD_cs_PlayerQuit, {});
  std::vector<std::unique_ptr<net::TPacket>> sent = fixture.Drain();
  EXPECT_EQ(CommandsTo(sent, carl->player_id), std::vector<std::uint16_t>{});
  // Ann, logged in, heard Bob come and go.
  EXPECT_EQ(CommandsTo(sent, ann->player_id),
            (std::vector<std::uint16_t>{code::CMD_sc_NotifyPlayerLeftScope}));

  sent = fixture.Step3(*carl);
  std::vector<PlayerId> listed;
  for (const auto& packet : sent) {
    if (packet->ReadU16(net::wire::kCommandCodeOffset) != code::CMD_sc_LoginStep5 ||
        packet->ReadU32(net::wire::kPlayerIdOffset) != carl->player_id) {
      continue;
    }
    const std::uint32_t count = *packet->ReadU32(layout::login_step5::kCount);
    for (std::uint32_t i = 0; i < count; ++i) {
      listed.push_back(*packet->ReadU32(layout::login_step5::kBlocks + i * kPlayerBlockSize));
    }
  }
  EXPECT_EQ(listed, (std::vector<PlayerId>{carl->player_id, ann->player_id}));
  // Carl has his list now: Ann's going reaches him.
  fixture.Command(*ann, code::CMD_cs_PlayerQuit, {});
  EXPECT_EQ(CommandsTo(fixture.Drain(), carl->player_id),
            (std::vector<std::uint16_t>{code::CMD_sc_NotifyPlayerLeftScope}));
}

// The notices still queued for a player who quits are dropped, so that its goodbye goes next and
// a leave storm does not keep them all; text messages and the command in flight still go.
TEST_F(ListenerTest, APlayerWhoQuitsGetsItsGoodbyeAheadOfQueuedNotices) {
  ListenerFixture fixture;
  FixtureClient* ann = fixture.Login("Ann");
  FixtureClient* bob = fixture.Login("Bob");
  ASSERT_TRUE(ann && bob);
  bob->acknowledges = false;
  for (std::uint8_t flags : {1, 2, 3}) {
    fixture.Command(*ann, code::CMD_cs_PlayerFlagsChanged,
                    std::vector<std::uint8_t>{flags, 0, 0, 0});
    fixture.Drain();
  }
  std::vector<std::uint8_t> text(layout::send_text::kSize - net::wire::kCommandHeaderSize, 0);
  text[layout::send_text::kChannel - net::wire::kCommandHeaderSize] = 0xFF;  // everyone
  for (std::size_t i = 1; i < 4; ++i) {
    text[layout::send_text::kChannel - net::wire::kCommandHeaderSize + i] = 0xFF;
  }
  fixture.Command(*ann, code::CMD_cs_InfoSendText, text);
  fixture.Drain();

  fixture.Command(*bob, code::CMD_cs_PlayerQuit, {});
  bob->acknowledges = true;
  fixture.clock().Advance(std::chrono::milliseconds(100));  // the command in flight is resent
  const std::vector<std::unique_ptr<net::TPacket>> sent = fixture.Drain();
  EXPECT_EQ(CommandsTo(sent, bob->player_id),
            (std::vector<std::uint16_t>{code::CMD_sc_NotifyPlayerFlagsChanged,
                                        code::CMD_sc_NotifyTextMessage,
                                        code::CMD_sc_NotifyPlayerLeftScope}));
  EXPECT_FALSE(fixture.buffer().GetConnectionState(bob->player_id).has_value());
}

}  // namespace
}  // namespace voice

namespace voice {
namespace {

// With a voice send set (as the server sets its socket), relays that nothing waits ahead of on
// their connections leave through it from the listener, stamped, and none waits for the sender.
TEST(ListenerVoiceSendTest, RelaysLeaveThroughTheVoiceSendWhenNothingWaitsAhead) {
  testing_listener::ListenerFixture fixture;
  std::vector<std::uint16_t> ports;
  std::vector<std::uint16_t> counters;
  fixture.listener().SetVoiceSend([&](std::span<const net::TCXUDPSender::Datagram> datagrams) {
    for (const auto& d : datagrams) {
      ports.push_back(d.port);
      counters.push_back(static_cast<std::uint16_t>(d.bytes[net::wire::kVoiceCounterOffset] |
                                                    d.bytes[net::wire::kVoiceCounterOffset + 1]
                                                        << 8));
    }
  });
  testing_listener::FixtureClient* speaker = fixture.Login("speaker");
  testing_listener::FixtureClient* first = fixture.Login("first");
  testing_listener::FixtureClient* second = fixture.Login("second");
  ASSERT_TRUE(speaker && first && second);
  fixture.Drain();
  const std::vector<std::uint8_t> body(net::wire::kClientVoiceDataOffset - 2 + 10, 0);
  fixture.Voice(*speaker, body);  // target 0: the speaker's channel
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{first->peer.port, second->peer.port}));
  EXPECT_EQ(counters, (std::vector<std::uint16_t>{1, 1}));
  for (const auto& packet : fixture.Drain()) EXPECT_FALSE(packet->IsServerVoicePacket());
}

// A server whose database file cannot be written (a full disk): registrations, privilege changes
// and channel registrations are refused with kNotStored, announce nothing, and leave players,
// channels and accounts as the file holds them.
class ListenerWriteFailureTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(disk_.Open("listener"));
    ServerSettings settings;
    settings.server_flags = kServerFlagAnyoneRegisters;
    fixture_ = std::make_unique<ListenerFixture>(settings);
  }
  void TearDown() override {
    fixture_.reset();
    disk_.Close();
    ListenerTest::TearDown();
  }

  // Sends the command and returns the codes of every command packet sent to anybody.
  std::vector<std::uint16_t> Codes(FixtureClient& client, std::int32_t code,
                                   const std::vector<std::uint8_t>& payload) {
    fixture_->Command(client, code, payload);
    std::vector<std::uint16_t> codes;
    for (const auto& packet : fixture_->Drain()) {
      if (packet->IsCommandPacket()) codes.push_back(*packet->ReadU16(net::wire::kCommandCodeOffset));
    }
    return codes;
  }

  // 1 when the codes hold privilege notices and no refusal, 0 for neither, -1 for both.
  static int Announced(const std::vector<std::uint16_t>& codes) {
    const bool notice = std::count(codes.begin(), codes.end(),
                                   code::CMD_sc_NotifyPlayerPrivilegesChanged) > 0;
    const bool refusal = std::count(codes.begin(), codes.end(), kRefused) > 0;
    return notice && refusal ? -1 : notice ? 1 : 0;
  }
  static std::vector<std::uint8_t> Payload(std::size_t size) {
    return std::vector<std::uint8_t>(size - net::wire::kCommandHeaderSize, 0);
  }
  static void PutText(std::vector<std::uint8_t>& payload, std::size_t offset,
                      std::string_view text) {
    const std::size_t at = offset - net::wire::kCommandHeaderSize;
    payload[at] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), payload.begin() + static_cast<std::ptrdiff_t>(at + 1));
  }
  static std::vector<std::uint8_t> Register(std::string_view login, std::size_t size) {
    std::vector<std::uint8_t> payload = Payload(size);
    PutText(payload, layout::player_register::kLoginName, login);
    PutText(payload, layout::player_register::kPassword, "pw");
    return payload;
  }
  static std::vector<std::uint8_t> Privilege(PlayerId target, std::uint8_t action,
                                             std::uint8_t number) {
    std::vector<std::uint8_t> payload = Payload(layout::privilege_change::kSize);
    for (std::size_t i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(target >> (8 * i));
    payload[layout::privilege_change::kAction - net::wire::kCommandHeaderSize] = action;
    payload[layout::privilege_change::kNumber - net::wire::kCommandHeaderSize] = number;
    return payload;
  }

  std::uint16_t PrivilegesOf(const FixtureClient& client) {
    base::MutexLock lock(fixture_->info().clients.mutex());
    return fixture_->info().clients.Find(client.player_id)->server_privileges;
  }
  std::size_t ChannelCount() {
    base::MutexLock lock(fixture_->info().channels_mutex);
    return fixture_->info().channels->Count();
  }

  static constexpr std::uint16_t kRefused = static_cast<std::uint16_t>(kNotStored);
  storage::testing_storage::TempDatabase disk_;
  std::unique_ptr<ListenerFixture> fixture_;
};

TEST_F(ListenerWriteFailureTest, UnstorableChangesAreRefusedAndLeaveEverythingAsBefore) {
  FixtureClient* boss = fixture_->Login("boss", true);
  FixtureClient* amy = fixture_->Login("amy");
  ASSERT_TRUE(boss && amy);
  ASSERT_EQ(Announced(Codes(*amy, code::CMD_cs_PlayerRegister,
                            Register("amy", layout::player_register::kSize))),
            1);
  const std::uint16_t amy_before = PrivilegesOf(*amy);
  const std::uint16_t amy_stored =
      storage::LoadUser("amy", "server_cfg Test", false)->server_privileges;
  FixtureClient* ben = fixture_->Login("ben");
  ASSERT_TRUE(ben);
  const std::size_t channels_before = ChannelCount();
  const std::vector<std::uint16_t> refused = {kRefused};

  disk_.full = true;
  EXPECT_EQ(Codes(*ben, code::CMD_cs_PlayerRegister,
                  Register("ben", layout::player_register::kSize)),
            refused);
  EXPECT_EQ(PrivilegesOf(*ben) & kServerRegistered, 0);
  EXPECT_EQ(Codes(*boss, code::CMD_cs_PlayerAdminRegister,
                  Register("carl", layout::player_register::kAdminSize)),
            refused);
  EXPECT_EQ(Codes(*boss, code::CMD_cs_PlayerChangePrivilege,
                  Privilege(amy->player_id, kActionGranted, kNumberServerAdmin)),
            refused);
  EXPECT_EQ(Codes(*boss, code::CMD_cs_PlayerChangePrivilege,
                  Privilege(amy->player_id, kActionRevoked, kNumberRegistered)),
            refused);
  EXPECT_EQ(PrivilegesOf(*amy), amy_before);

  std::vector<std::uint8_t> channel = Payload(layout::channel_create::kSize);
  channel[layout::channel_create::kParent - net::wire::kCommandHeaderSize] = 0xFF;
  std::fill_n(channel.begin() + layout::channel_create::kParent + 1 -
                  static_cast<std::ptrdiff_t>(net::wire::kCommandHeaderSize),
              3, 0xFF);
  PutText(channel, layout::channel_create::kName, "Stored");
  channel[layout::channel_create::kMaxUsers - net::wire::kCommandHeaderSize] = 8;
  EXPECT_EQ(Codes(*boss, code::CMD_cs_ChannelCreate, channel), refused);
  EXPECT_EQ(ChannelCount(), channels_before);

  EXPECT_EQ(storage::ListUserLogins("server_cfg Test"), std::vector<std::string>{"amy"});
  EXPECT_EQ(storage::LoadUser("amy", "server_cfg Test", false)->server_privileges, amy_stored);

  // Space again: the same requests succeed and reach the file.
  disk_.full = false;
  EXPECT_NE(Codes(*boss, code::CMD_cs_ChannelCreate, channel), refused);
  EXPECT_EQ(ChannelCount(), channels_before + 1);
  EXPECT_EQ(Announced(Codes(*ben, code::CMD_cs_PlayerRegister,
                            Register("ben", layout::player_register::kSize))),
            1);
  storage::TFreeBase reader;
  reader.SetOpenFlag(storage::TFBOpenFlag::kReadOnly);
  reader.SetFileName(disk_.File());
  reader.SetActive(true);
  EXPECT_TRUE(reader.GetEntry("\\Servers\\server_cfg Test\\Users\\ben", storage::EntryType::kNode));
  EXPECT_FALSE(reader.GetEntry("\\Servers\\server_cfg Test\\Users\\carl", storage::EntryType::kNode));
  const auto stored = reader.ListChildren("\\Servers\\server_cfg Test\\Channels");
  ASSERT_TRUE(stored);
  bool found = false;
  for (const storage::EntryInfo& entry : *stored) {
    found = found || reader.ReadString("\\Servers\\server_cfg Test\\Channels\\" + entry.name + "\\Name", "") == "Stored";
  }
  EXPECT_TRUE(found) << "the registered channel is on disk at once";
}

}  // namespace
}  // namespace voice
