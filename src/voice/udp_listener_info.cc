// Who sees whom, the scope notices that keep every client's player list current, the two
// information requests, and the sweep of empty temporary channels.
#include "voice/udp_listener.h"

namespace voice {
namespace {

constexpr std::size_t kEnteredSize = 70;
constexpr std::size_t kLeftSize = 64;
constexpr std::size_t kSwitchedSize = 38;
constexpr std::size_t kDestroyedSize = 30;
constexpr std::size_t kConnectionInfoSize = 164;
constexpr std::size_t kServerInfoSize = 56;

}  // namespace

bool TCXUDPListener::CheckClientInView(const TClientObject* a, const TClientObject* b) {
  if (info_.settings.server_type & kServerTypeClan) return true;
  if (!a || !b) return false;
  auto family = [&](const TClientObject* client) -> ChannelId {
    const TChannelObject* channel = info_.channels->FindChannel(client->channel_id());
    if (!channel) return kNoChannel;
    return channel->IsTopLevel() ? channel->id : channel->parent;
  };
  const ChannelId fa = family(a), fb = family(b);
  if (fa == kNoChannel || fb == kNoChannel) {
    LogHandlerError("CheckClientInView", "channel of player not found");
    return false;
  }
  return fa == fb;
}

void TCXUDPListener::CMD_sc_NotifyPlayerEnteredScope(std::uint32_t player_id) {
  const TClientObject* newcomer = info_.clients.Find(player_id);
  if (!newcomer) return;
  for (const auto& other : info_.clients.InOrder()) {
    if (other.get() == newcomer || other->left || !CheckClientInView(other.get(), newcomer)) {
      continue;
    }
    auto notice = NewCommandFor(*other, code::CMD_sc_NotifyPlayerEnteredScope, kEnteredSize);
    EncodePlayerBlock(*newcomer,
                      notice->MutableBytes().subspan(24).first<kPlayerBlockSize>());
    Send(std::move(notice));
  }
}

void TCXUDPListener::CMD_sc_NotifyPlayerLeftScope(std::uint32_t player_id, std::uint16_t reason,
                                                  const String29& text, std::uint32_t value) {
  TClientObject* leaver = info_.clients.Find(player_id);
  if (!leaver || leaver->left) return;  // each player is announced as gone once
  for (const auto& other : info_.clients.InOrder()) {
    // A player that has left already has a closing connection, which refuses packets.
    if (other->left || !CheckClientInView(other.get(), leaver)) continue;
    auto notice = NewCommandFor(*other, code::CMD_sc_NotifyPlayerLeftScope, kLeftSize);
    notice->WriteU32(24, player_id);
    notice->WriteU16(28, reason);
    notice->WriteU32(30, value);
    notice->WriteText(34, text);
    if (other.get() == leaver) {
      leaver->left = true;
      Send(std::move(notice), true);
    } else {
      Send(std::move(notice));
    }
  }
}

void TCXUDPListener::CMD_sc_NotifyPlayerSwitchedChannel(std::uint32_t player_id, ChannelId left,
                                                        ChannelId entered) {
  const TClientObject* mover = info_.clients.Find(player_id);
  if (!mover) return;
  auto switched_to = [&](const TClientObject& recipient) {
    auto notice = NewCommandFor(recipient, code::CMD_sc_NotifyPlayerSwitchedChannel, kSwitchedSize);
    notice->WriteU32(24, player_id);
    notice->WriteU32(28, static_cast<std::uint32_t>(left));
    notice->WriteU32(32, static_cast<std::uint32_t>(entered));
    notice->WriteU16(36, mover->channel_privileges);
    Send(std::move(notice));
  };
  if (!(info_.settings.server_type & kServerTypePublic)) {
    for (const auto& other : info_.clients.InOrder()) {
      if (!other->left) switched_to(*other);
    }
    return;
  }
  switched_to(*mover);
  for (const auto& other : info_.clients.InOrder()) {
    if (other.get() == mover || other->left || other->channel_id() != left) continue;
    auto notice = NewCommandFor(*other, code::CMD_sc_NotifyPlayerLeftScope, kLeftSize);
    notice->WriteU32(24, player_id);
    notice->WriteU16(28, kLeftMovedOut);
    Send(std::move(notice));
  }
  CMD_sc_NotifyPlayerEnteredScope(player_id);
  CMD_sc_NotifyPlayersInSwitchedChannel(player_id);
}

void TCXUDPListener::CMD_sc_NotifyChannelDestroyed(ChannelId channel,
                                                   std::uint32_t acting_player) {
  // The notice carries the identifier in 16 bits: a larger one would name another channel.
  if (channel < 0 || channel > 32767) return;
  for (const auto& other : info_.clients.InOrder()) {
    if (!other->logged_in || other->left) continue;
    auto notice = NewCommandFor(*other, code::CMD_sc_NotifyChannelDestroyed, kDestroyedSize);
    notice->WriteU16(24, static_cast<std::uint16_t>(channel));
    notice->WriteU32(26, acting_player);
    Send(std::move(notice));
  }
}

void TCXUDPListener::ClearChannelUp(ChannelId channel, std::uint32_t acting_player) {
  Guard("ClearChannelUp", [&] {
    for (ChannelId removed : info_.channels->ClearChannelUp(channel)) {
      CMD_sc_NotifyChannelDestroyed(removed, acting_player);
    }
  });
}

void TCXUDPListener::CMD_cs_InfoRequestPlayerConnectionInfoOnId(TClientObject* client,
                                                                const TPacket& packet) {
  if (!client) return;
  const std::uint32_t asked = packet.ReadU32(24).value_or(0);
  const TClientObject* target = info_.clients.Find(asked);
  if (!target) {
    SendErrorPacket(*client, -100, packet);
    return;
  }
  const ConnectionInfo connection = buffer_.GetConnectionInfo(asked);
  const base::DateTime now = base::Now();
  auto answer =
      NewCommandFor(*client, code::CMD_sc_InfoPlayerConnectionInfoAnswer, kConnectionInfoSize);
  answer->WriteU32(24, asked);
  answer->WriteU32(28, static_cast<std::uint32_t>(base::SecondsBetween(target->login_time, now)));
  answer->WriteU16(32, static_cast<std::uint16_t>(connection.loss));
  answer->WriteU16(34, static_cast<std::uint16_t>(connection.ping));
  answer->WriteU32(36,
                   static_cast<std::uint32_t>(base::SecondsBetween(target->last_activity, now)));
  for (std::size_t i = 0; i < 4; ++i) answer->WriteU16(40 + 2 * i, target->client_version[i]);
  answer->WriteU32(48, connection.packets_sent);
  answer->WriteU32(52, connection.bytes_sent);
  answer->WriteU32(56, connection.packets_received);
  answer->WriteU32(60, connection.bytes_received);
  // Addresses are for administrators only.
  if (client->IsServerAdmin()) {
    answer->WriteText(64, String29(connection.peer_address));
    answer->WriteU16(94, connection.peer_port);
  }
  answer->WriteText(96, target->login_name);
  answer->WriteU32(126, static_cast<std::uint32_t>(target->channel_id()));
  answer->WriteU16(130, target->channel_privileges);
  answer->WriteU16(132, target->server_privileges);
  answer->WriteText(134, target->client_text2);
  Send(std::move(answer));
}

void TCXUDPListener::CMD_cs_InfoRequestServerInfo(TClientObject* client, const TPacket&) {
  if (!client) return;
  const ServerSettings& s = info_.settings;
  const BufferTotals totals = buffer_.GetTotals();
  auto answer = NewCommandFor(*client, code::CMD_sc_InfoServerInfoAnswer, kServerInfoSize);
  answer->WriteU32(24, static_cast<std::uint32_t>(
                           base::SecondsBetween(info_.start_time, base::Now())));
  answer->WriteU16(28, s.version_major);
  answer->WriteU16(30, s.version_minor);
  answer->WriteU16(32, s.version_release);
  answer->WriteU16(34, s.version_build);
  answer->WriteU16(36, s.server_type);
  answer->WriteU16(38, s.server_flags);
  answer->WriteU32(40, totals.packets_sent);
  // Byte totals past 32 bits are sent as their low 32 bits, and the overflow is logged.
  if (totals.bytes_sent > UINT32_MAX || totals.bytes_received > UINT32_MAX) {
    LogHandlerError("CMD_cs_InfoRequestServerInfo bSend/bRecv",
                    "byte total does not fit in 32 bits; its low 32 bits are sent");
  }
  answer->WriteU32(44, static_cast<std::uint32_t>(totals.bytes_sent));
  answer->WriteU32(48, totals.packets_received);
  answer->WriteU32(52, static_cast<std::uint32_t>(totals.bytes_received));
  Send(std::move(answer));
}

}  // namespace voice
