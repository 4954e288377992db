// Login: the request and its reply, login steps 3 to 6, quitting, and the identifiers and guest
// names handed out on the way.
#include <array>
#include <string>

#include "base/server_functions.h"
#include "storage/freebase_users.h"
#include "voice/udp_listener.h"

namespace voice {
namespace {

// Login request layout.
constexpr std::size_t kReqText1 = 20;
constexpr std::size_t kReqText2 = 50;
constexpr std::size_t kReqVersion = 80;
constexpr std::size_t kReqUniqueNick = 88;
constexpr std::size_t kReqCheckServerPassword = 89;
constexpr std::size_t kReqLoginName = 90;
constexpr std::size_t kReqPassword = 120;
constexpr std::size_t kReqNickName = 150;

// Login reply layout.
constexpr std::size_t kRepServerName = 20;
constexpr std::size_t kRepPlatform = 50;
constexpr std::size_t kRepVersion = 80;
constexpr std::size_t kRepResult = 88;
constexpr std::size_t kRepCodecs = 92;
constexpr std::size_t kRepServerType = 100;
constexpr std::size_t kRepServerFlags = 102;
constexpr std::size_t kRepMaxUsers = 104;
constexpr std::size_t kRepConnectionId = 108;
constexpr std::size_t kRepPlayerId = 112;
constexpr std::size_t kRepWelcome = 116;

// Login step 3 layout.
constexpr std::size_t kStep3Refused = 25;
constexpr std::size_t kStep3Channel = 26;
constexpr std::size_t kStep3SubChannel = 56;
constexpr std::size_t kStep3Password = 86;

constexpr std::size_t kStep4Size = 556;
constexpr std::size_t kStep4PerPacket = 3;
constexpr std::size_t kStep5Size = 488;
constexpr std::size_t kStep5PerPacket = 10;
constexpr std::size_t kBlocksOffset = 28;

constexpr std::uint32_t kMaxConnectionId = 16777214;

// Characters 0 to 32 removed from both ends.
std::string_view TrimControl(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

String29 TextAt(const TPacket& packet, std::size_t offset) {
  return packet.ReadText<29>(offset).value_or(String29());
}

}  // namespace

std::uint32_t TCXUDPListener::GetNewConnectionID() {
  for (;;) {
    std::uint32_t id = base::RandomBelow(kMaxConnectionId + 1);
    if (!info_.clients.ContainsConnectionId(id)) return id;
  }
}

std::uint32_t TCXUDPListener::GetNewPlayerID() {
  // Identifiers restart at 1 when the server is empty. A refused login's connection lingers
  // for its time-out, so an identifier still held by a connection is never handed out again:
  // its packets would reach the wrong player and its time-out would remove the new one.
  if (info_.clients.empty() && buffer_.ConnectionCount() == 0) info_.next_player_id = 1;
  for (;;) {
    auto id = static_cast<std::uint32_t>(info_.next_player_id);
    info_.next_player_id = info_.next_player_id == INT32_MAX ? 1 : info_.next_player_id + 1;
    if (id != 0 && !info_.clients.Find(id) && !buffer_.GetConnectionState(id)) return id;
  }
}

String29 TCXUDPListener::GetGuestPlayerName(std::string_view name) {
  auto free_with_suffix = [&](std::string_view stem) {
    for (int n = 1;; ++n) {
      std::string candidate = std::string(stem) + std::to_string(n);
      if (!info_.clients.FindByNick(candidate)) return candidate;
    }
  };
  if (TrimControl(name).empty()) return String29(free_with_suffix("Guest"));
  if (!info_.clients.FindByNick(name)) return String29(name);
  std::string numbered = free_with_suffix(name);
  if (numbered.size() > 30) return String29(free_with_suffix("Guest"));
  return String29(numbered);
}

void TCXUDPListener::CMD_cs_LoginStep1(const TPacket& request) {
  // Shorter than its fixed part: the read fails before anything is made, so there is no reply
  // and nothing left behind; the handler's guard logs the read error.
  if (request.Size() < kLoginRequestMinimum) throw EReadError();
  const bool full = request.Size() == kLoginRequestSize;
  const ServerSettings& settings = info_.settings;

  auto client = std::make_unique<TClientObject>();
  client->connection_id = GetNewConnectionID();
  client->client_text1 = TextAt(request, kReqText1);
  client->client_text2 = TextAt(request, kReqText2);
  for (std::size_t i = 0; i < 4; ++i) {
    client->client_version[i] = request.ReadU16(kReqVersion + 2 * i).value_or(0);
  }
  const std::uint8_t unique_nick = full ? request.ReadU8(kReqUniqueNick).value_or(0) : 0;
  const std::uint8_t check_server_password =
      full ? request.ReadU8(kReqCheckServerPassword).value_or(0) : 0;
  if (full) {
    client->login_name = TextAt(request, kReqLoginName);
    client->login_password = TextAt(request, kReqPassword);
    client->nick_name = TextAt(request, kReqNickName);
  }
  client->logged_in = false;
  client->login_time = client->last_activity = base::Now();
  const ChannelId default_channel = info_.channels->GetDefaultChannelId();

  std::int32_t result = 0;
  if (!client->login_name.empty()) {
    std::optional<storage::UserAccount> account =
        storage::LoadUser(client->login_name.view(), info_.section_name.view(), true);
    if (!account || account->password != client->login_password.view()) {
      result = kLoginUnknownAccount;
    } else {
      client->server_privileges = static_cast<std::uint16_t>(
          (account->server_privileges | kServerRegistered) & ~kServerMayRegister);
      client->registered_by = account->registered_by;
      client->created = account->created;
      client->last_changed = account->last_changed;
      client->logins = account->logins;
      std::uint16_t privileges =
          info_.channels->GetUserChannelPrivileges(default_channel, client->login_name.view());
      if (privileges & kChannelAutoOperator) privileges |= kChannelOperator;
      if (privileges & kChannelAutoVoice) privileges |= kChannelVoice;
      client->channel_privileges = privileges;
    }
  }
  client->player_id = GetNewPlayerID();
  if (unique_nick) client->nick_name = GetGuestPlayerName(client->nick_name.view());
  buffer_.AddConnection(client->player_id, client->connection_id, 1, request.Peer());

  if (!client->IsRegistered() && !settings.server_password.empty() &&
      !(client->login_password == settings.server_password)) {
    result = kLoginBadPasswordOrNick;
  }

  auto reply = NewControlPacket(wire::ControlType::kLoginReply, 0, client->player_id,
                                kLoginReplySize);
  if (result != 0) {
    // A bare reply: only the result and the two identifiers.
    reply->WriteU32(kRepResult, static_cast<std::uint32_t>(result));
    reply->WriteU32(kRepConnectionId, client->connection_id);
    reply->WriteU32(kRepPlayerId, client->player_id);
    Send(std::move(reply));
    return;
  }
  if (info_.clients.size() >= settings.server_max_users) result = kLoginServerFull;
  if (result == 0 && check_server_password == 1 && !settings.server_password.empty() &&
      !(client->login_password == settings.server_password)) {
    result = kLoginBadPasswordOrNick;
  }
  if (result == 0) result = kLoginAccepted;
  if (info_.clients.FindByNick(client->nick_name.view())) result = kLoginNickInUse;
  const std::string_view trimmed = TrimControl(client->nick_name.view());
  if (trimmed.empty() || base::LowerCase(trimmed) == "server") result = kLoginBadPasswordOrNick;

  reply->WriteText(kRepServerName, settings.server_name);
  reply->WriteText(kRepPlatform, settings.platform);
  reply->WriteU16(kRepVersion, settings.version_major);
  reply->WriteU16(kRepVersion + 2, settings.version_minor);
  reply->WriteU16(kRepVersion + 4, settings.version_release);
  reply->WriteU16(kRepVersion + 6, settings.version_build);
  reply->WriteU32(kRepResult, static_cast<std::uint32_t>(result));
  std::uint32_t codecs = (settings.allow_codec_celp51 ? 1u : 0u) |
                         (settings.allow_codec_celp63 ? 2u : 0u) |
                         (settings.allow_codec_gsm148 ? 4u : 0u) |
                         (settings.allow_codec_gsm164 ? 8u : 0u) |
                         (settings.allow_codec_windows_celp52 ? 16u : 0u);
  reply->WriteU32(kRepCodecs, codecs);
  reply->WriteU16(kRepServerType, settings.server_type);
  reply->WriteU16(kRepServerFlags, settings.server_flags);
  reply->WriteU32(kRepMaxUsers, settings.server_max_users);
  reply->WriteU32(kRepConnectionId, client->connection_id);
  reply->WriteU32(kRepPlayerId, client->player_id);
  reply->WriteText(kRepWelcome, settings.server_welcome_message);
  Send(std::move(reply));
  if (result == kLoginAccepted) {
    TClientObject* added = info_.clients.Add(std::move(client));
    info_.channels->PlacePlayer(*added, default_channel);
  }
}

void TCXUDPListener::CMD_cs_LoginStep3(TClientObject* client, const TPacket& packet) {
  if (!client) {
    disconnect_ = true;
    return;
  }
  client->refused = packet.ReadU8(kStep3Refused).value_or(0) == 1;
  if (client->refused) {
    disconnect_ = true;
    return;
  }
  const String29 channel_name = TextAt(packet, kStep3Channel);
  const String29 sub_name = TextAt(packet, kStep3SubChannel);
  const String29 password = TextAt(packet, kStep3Password);
  TChannelObject* chosen = nullptr;
  if (!channel_name.empty()) {
    chosen = info_.channels->FindChannelByName(channel_name.view(), kNoChannel);
    if (chosen && !sub_name.empty()) {
      chosen = info_.channels->FindChannelByName(sub_name.view(), chosen->id);
    }
  }
  if (chosen && info_.channels->CheckChannelJoin(chosen->id, password.view()) == 0) {
    info_.channels->PlacePlayer(*client, chosen->id);
  }
  CMD_sc_LoginStep4(*client);
  CMD_sc_LoginStep5(*client);
  CMD_sc_LoginStep6(*client);
}

void TCXUDPListener::CMD_sc_LoginStep4(const TClientObject& client) {
  // One packet area, cleared once: slots past the count keep the blocks of the packet before.
  auto area = NewCommandFor(client, code::CMD_sc_LoginStep4, kStep4Size);
  std::size_t filled = 0;
  auto flush = [&] {
    area->WriteU32(24, static_cast<std::uint32_t>(filled));
    Send(std::make_unique<TPacket>(*area));
    filled = 0;
  };
  for (const TChannelObject* channel : info_.channels->List()) {
    std::span<std::uint8_t> bytes = area->MutableBytes();
    EncodeChannelBlock(*channel, bytes.subspan(kBlocksOffset + filled * kChannelBlockSize)
                                     .first<kChannelBlockSize>());
    if (++filled == kStep4PerPacket) flush();
  }
  if (filled > 0) flush();
}

void TCXUDPListener::CMD_sc_LoginStep5(const TClientObject& client) {
  auto area = NewCommandFor(client, code::CMD_sc_LoginStep5, kStep5Size);
  std::size_t filled = 0;
  auto flush = [&] {
    area->WriteU32(24, static_cast<std::uint32_t>(filled));
    Send(std::make_unique<TPacket>(*area));
    filled = 0;
  };
  for (const auto& other : info_.clients.InOrder()) {
    if (!CheckClientInView(&client, other.get())) continue;
    std::span<std::uint8_t> bytes = area->MutableBytes();
    EncodePlayerBlock(*other, bytes.subspan(kBlocksOffset + filled * kPlayerBlockSize)
                                  .first<kPlayerBlockSize>());
    if (++filled == kStep5PerPacket) flush();
  }
  if (filled > 0) flush();
}

void TCXUDPListener::CMD_sc_LoginStep6(TClientObject& client) {
  Send(NewCommandFor(client, code::CMD_sc_LoginStep6, wire::kCommandHeaderSize));
  CMD_sc_NotifyPlayerEnteredScope(client.player_id);
  client.logged_in = true;
}

void TCXUDPListener::CMD_cs_PlayerQuit(TClientObject*, const TPacket& packet) {
  // The packet names who quits: the buffer delivered it on that player's connection.
  CMD_sc_NotifyPlayerLeftScope(packet.ReadU32(wire::kPlayerIdOffset).value_or(0), kLeftQuit,
                               String29(), 0);
}

}  // namespace voice
