// Login: the request and its reply, login steps 3 to 6, quitting, and the identifiers and guest
// names handed out on the way.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/server_functions.h"
#include "storage/freebase_users.h"
#include "voice/block_packing.h"
#include "voice/login_layout.h"
#include "voice/udp_listener.h"

namespace voice {

using namespace layout;

namespace {

constexpr std::uint32_t kMaxConnectionId = 16777214;

base::String29 TextAt(const net::TPacket& packet, std::size_t offset) {
  return packet.ReadText<29>(offset).value_or(base::String29());
}

// The full login reply for `client` with `result`, but the server version (the listener writes
// it): the first answer to a request and every repeat of it are built alike.
std::unique_ptr<net::TPacket> NewLoginReply(const ServerSettings& settings,
                                            const TClientObject& client, std::int32_t result) {
  auto reply = net::NewControlPacket(net::wire::ControlType::kLoginReply, 0, client.player_id,
                                     login_reply::kSize);
  reply->WriteText(login_reply::kServerName, settings.server_name);
  reply->WriteText(login_reply::kPlatform, settings.platform);
  reply->WriteU32(login_reply::kResult, static_cast<std::uint32_t>(result));
  const std::uint32_t codecs =
      (settings.allow_codec_celp51 ? 1u : 0u) | (settings.allow_codec_celp63 ? 2u : 0u) |
      (settings.allow_codec_gsm148 ? 4u : 0u) | (settings.allow_codec_gsm164 ? 8u : 0u) |
      (settings.allow_codec_windows_celp52 ? 16u : 0u);
  reply->WriteU32(login_reply::kCodecs, codecs);
  reply->WriteU16(login_reply::kServerType, settings.server_type);
  reply->WriteU16(login_reply::kServerFlags, settings.server_flags);
  reply->WriteU32(login_reply::kMaxUsers, settings.server_max_users);
  reply->WriteU32(login_reply::kConnectionId, client.connection_id);
  reply->WriteU32(login_reply::kPlayerId, client.player_id);
  reply->WriteText(login_reply::kWelcomeMessage, settings.server_welcome_message);
  return reply;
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

base::String29 TCXUDPListener::GetGuestPlayerName(std::string_view name) {
  auto free_with_suffix = [&](std::string_view stem) CX_EVENT_LOCKS {
    return std::string(stem) + std::to_string(info_.clients.FreeNumberedNick(stem));
  };
  if (base::TrimmedView(name).empty()) return base::String29(free_with_suffix("Guest"));
  if (!info_.clients.NickInUse(name)) return base::String29(name);
  std::string numbered = free_with_suffix(name);
  if (numbered.size() > 30) return base::String29(free_with_suffix("Guest"));
  return base::String29(numbered);
}

void TCXUDPListener::CMD_cs_LoginStep1(const net::TPacket& request) {
  // Shorter than its fixed part: the read fails before anything is made, so there is no reply
  // and nothing left behind; the handler's guard logs the read error.
  if (request.Size() < login_request::kMinimum) throw net::EReadError();
  const std::uint64_t source =
      ClientList::LoginSourceKey(request.Peer().ipv4_be, request.Peer().port);
  if (TClientObject* pending = info_.clients.FindLoggingInFrom(source);
      pending &&
      buffer_.GetConnectionState(pending->player_id) == net::ConnectionState::kPreConnected) {
    // The client asked again before it had our reply (lost, or late behind its repeat, or the
    // request itself was duplicated on the way): it gets the same answer. A second player
    // would find the first one's nick name taken and lock the client out until it times out.
    auto reply = NewLoginReply(info_.settings, *pending, kLoginAccepted);
    WriteServerVersion(*reply, login_reply::kVersion);
    Send(std::move(reply));
    return;
  }
  const bool full = request.Size() == login_request::kSize;

  auto client = std::make_unique<TClientObject>();
  client->connection_id = GetNewConnectionID();
  client->client_text1 = TextAt(request, login_request::kClientText1);
  client->client_text2 = TextAt(request, login_request::kClientText2);
  std::size_t at = login_request::kClientVersion;
  for (std::uint16_t& part : client->client_version) {
    part = request.ReadU16(at).value_or(0);
    at += sizeof part;
  }
  const std::uint8_t unique_nick =
      full ? request.ReadU8(login_request::kUniqueNick).value_or(0) : 0;
  const std::uint8_t check_server_password =
      full ? request.ReadU8(login_request::kCheckServerPassword).value_or(0) : 0;
  if (full) {
    client->login_name = TextAt(request, login_request::kLoginName);
    client->login_password = TextAt(request, login_request::kPassword);
    client->nick_name = TextAt(request, login_request::kNickName);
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

  if (!client->IsRegistered() && !info_.settings.server_password.empty() &&
      !(client->login_password == info_.settings.server_password)) {
    result = kLoginBadPasswordOrNick;
  }

  if (result != 0) {
    // A bare reply: only the result and the two identifiers.
    auto reply = net::NewControlPacket(net::wire::ControlType::kLoginReply, 0, client->player_id,
                                       login_reply::kSize);
    reply->WriteU32(login_reply::kResult, static_cast<std::uint32_t>(result));
    reply->WriteU32(login_reply::kConnectionId, client->connection_id);
    reply->WriteU32(login_reply::kPlayerId, client->player_id);
    Send(std::move(reply));
    return;
  }
  if (info_.clients.size() >= info_.settings.server_max_users) result = kLoginServerFull;
  if (result == 0 && check_server_password == 1 && !info_.settings.server_password.empty() &&
      !(client->login_password == info_.settings.server_password)) {
    result = kLoginBadPasswordOrNick;
  }
  if (result == 0) result = kLoginAccepted;
  if (info_.clients.NickInUse(client->nick_name.view())) result = kLoginNickInUse;
  const std::string_view trimmed = base::TrimmedView(client->nick_name.view());
  if (trimmed.empty() || base::LowerCase(trimmed) == "server") result = kLoginBadPasswordOrNick;

  auto reply = NewLoginReply(info_.settings, *client, result);
  WriteServerVersion(*reply, login_reply::kVersion);
  Send(std::move(reply));
  if (result == kLoginAccepted) {
    client->login_source = source;
    TClientObject* added = info_.clients.Add(std::move(client));
    info_.channels->PlacePlayer(*added, default_channel);
  }
}

void TCXUDPListener::CMD_cs_LoginStep3(TClientObject* client, const net::TPacket& packet) {
  if (!client) {
    disconnect_ = true;
    return;
  }
  info_.clients.LoginStepped(*client);
  client->refused = packet.ReadU8(login_step3::kRefused).value_or(0) == 1;
  if (client->refused) {
    disconnect_ = true;
    return;
  }
  const base::String29 channel_name = TextAt(packet, login_step3::kChannel);
  const base::String29 sub_name = TextAt(packet, login_step3::kSubChannel);
  const base::String29 password = TextAt(packet, login_step3::kPassword);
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
  std::vector<net::SharedCommandPtr> packets;
  auto area = NewCommandFor(client, code::CMD_sc_LoginStep4, login_step4::kSize);
  PackBlocks<kChannelBlockSize>(
      *area, login_step4::kCount, login_step4::kBlocks, login_step4::kPerPacket,
      info_.channels->List(),
      [](const TChannelObject* channel, std::span<std::uint8_t, kChannelBlockSize> slot) {
        EncodeChannelBlock(*channel, slot);
        return true;
      },
      [&](const net::TPacket& packet) CX_EVENT_LOCKS {
        packets.push_back(net::SharedCommandPtr(new net::SharedCommand(packet)));
      });
  buffer_.SendCommands(client.player_id, packets);
}

void TCXUDPListener::CMD_sc_LoginStep5(const TClientObject& client) {
  // Built as queued commands from the start: one copy of each full packet, in one block.
  std::vector<net::SharedCommandPtr> packets;
  auto area = NewCommandFor(client, code::CMD_sc_LoginStep5, login_step5::kSize);
  PackBlocks<kPlayerBlockSize>(
      *area, login_step5::kCount, login_step5::kBlocks, login_step5::kPerPacket,
      info_.clients.InOrder(),
      [&](const std::unique_ptr<TClientObject>& other,
          std::span<std::uint8_t, kPlayerBlockSize> slot) CX_EVENT_LOCKS {
        if (!CheckClientInView(&client, other.get())) return false;
        EncodePlayerBlock(*other, slot);
        return true;
      },
      [&](const net::TPacket& packet) CX_EVENT_LOCKS {
        packets.push_back(net::SharedCommandPtr(new net::SharedCommand(packet)));
      });
  buffer_.SendCommands(client.player_id, packets);
}

void TCXUDPListener::CMD_sc_LoginStep6(TClientObject& client) {
  Send(NewCommandFor(client, code::CMD_sc_LoginStep6, net::wire::kCommandHeaderSize));
  // Logged in before the others are told: a notice that cannot be queued must not leave the
  // player out of every later notice. (The newcomer is never among the recipients.)
  client.logged_in = true;
  CMD_sc_NotifyPlayerEnteredScope(client.player_id);
}

void TCXUDPListener::CMD_cs_PlayerQuit(TClientObject*, const net::TPacket& packet) {
  // The packet names who quits: the buffer delivered it on that player's connection.
  CMD_sc_NotifyPlayerLeftScope(packet.ReadU32(net::wire::kPlayerIdOffset).value_or(0), kLeftQuit,
                               base::String29(), 0);
}

}  // namespace voice
