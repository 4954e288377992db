// Who sees whom, the scope notices that keep every client's player list current, the two
// information requests, and the sweep of empty temporary channels.
#include <exception>
#include <memory>
#include <vector>

#include "voice/channel_layout.h"
#include "voice/udp_listener.h"

namespace voice {
using namespace layout;

namespace {

// The notices that describe who is where and what channels hold (codes 100 to 117); text
// messages and answers are not among them.
bool IsStateNotice(std::uint16_t command) {
  return command >= code::CMD_sc_NotifyPlayerEnteredScope &&
         command <= code::CMD_sc_NotifyChannelOrderChanged;
}

}  // namespace

bool TCXUDPListener::CheckClientInView(const TClientObject* a, const TClientObject* b) {
  if (info_.settings.server_type & kServerTypeClan) return true;
  if (!a || !b) return false;
  auto family = [&](const TClientObject* client) CX_EVENT_LOCKS -> ChannelId {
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
  std::vector<std::uint32_t> recipients;
  for (const auto& other : info_.clients.InOrder()) {
    // A player still logging in learns of everyone present from its own player list (login
    // step 5, built when its step 3 is served): a notice ahead of that list would only repeat it
    // and hold its login steps back behind one round trip per notice.
    if (other.get() == newcomer || !other->logged_in || other->left ||
        !CheckClientInView(other.get(), newcomer)) {
      continue;
    }
    recipients.push_back(other->player_id);
  }
  if (recipients.empty()) return;
  // One notice for all: when a crowd logs in together, each newcomer costs the others a queue
  // entry each rather than a packet each.
  auto notice =
      net::NewCommandPacket(code::CMD_sc_NotifyPlayerEnteredScope, 0, 0, entered_scope::kSize);
  EncodePlayerBlock(
      *newcomer,
      notice->MutableBytes().subspan(entered_scope::kPlayerBlock).first<kPlayerBlockSize>());
  buffer_.SendCommandTo(net::ShareCommand(std::move(notice)), recipients);
}

void TCXUDPListener::CMD_sc_NotifyPlayerLeftScope(std::uint32_t player_id, std::uint16_t reason,
                                                  const base::String29& text, std::uint32_t value) {
  TClientObject* leaver = info_.clients.Find(player_id);
  if (!leaver || leaver->left) return;  // each player is announced as gone once
  std::vector<std::uint32_t> recipients;
  bool leaver_told = false;
  for (const auto& other : info_.clients.InOrder()) {
    // A player that has left already has a closing connection, which refuses packets. One still
    // logging in never had the leaver announced (its player list is built at its step 3); the
    // leaver itself always gets its notice, which closes its connection.
    if (other->left || (!other->logged_in && other.get() != leaver) ||
        !CheckClientInView(other.get(), leaver)) {
      continue;
    }
    if (other.get() == leaver) {
      leaver_told = true;
    } else {
      recipients.push_back(other->player_id);
    }
  }
  // Addressed to `recipient` (0: shared); each connection stamps its own connection id.
  const auto notice_for = [&](std::uint32_t recipient) {
    auto notice =
        net::NewCommandPacket(code::CMD_sc_NotifyPlayerLeftScope, 0, recipient, left_scope::kSize);
    notice->WriteU32(left_scope::kPlayer, player_id);
    notice->WriteU16(left_scope::kReason, reason);
    notice->WriteU32(left_scope::kValue, value);
    notice->WriteText(left_scope::kText, text);
    return notice;
  };
  std::exception_ptr refusal;
  if (leaver_told) {
    leaver->left = true;
    // What the leaver was still to learn about players and channels it will never act on:
    // dropped, so its goodbye goes next and a leave storm does not keep every notice queued.
    buffer_.DiscardQueuedCommands(player_id, IsStateNotice);
    try {
      Send(notice_for(player_id), true);
    } catch (...) {
      refusal = std::current_exception();
    }
  }
  // The others' one notice, whether or not the leaver's own could be queued.
  if (!recipients.empty()) {
    try {
      buffer_.SendCommandTo(net::ShareCommand(notice_for(0)), recipients);
    } catch (...) {
      if (!refusal) refusal = std::current_exception();
    }
  }
  if (refusal) std::rethrow_exception(refusal);
}

void TCXUDPListener::CMD_sc_NotifyPlayerSwitchedChannel(std::uint32_t player_id, ChannelId left,
                                                        ChannelId entered) {
  const TClientObject* mover = info_.clients.Find(player_id);
  if (!mover) return;
  auto switched_to = [&](const TClientObject& recipient) CX_EVENT_LOCKS {
    auto notice =
        NewCommandFor(recipient, code::CMD_sc_NotifyPlayerSwitchedChannel, switched_channel::kSize);
    notice->WriteU32(switched_channel::kPlayer, player_id);
    notice->WriteU32(switched_channel::kChannelLeft, static_cast<std::uint32_t>(left));
    notice->WriteU32(switched_channel::kChannelEntered, static_cast<std::uint32_t>(entered));
    notice->WriteU16(switched_channel::kChannelPrivileges, mover->channel_privileges);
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
    auto notice = NewCommandFor(*other, code::CMD_sc_NotifyPlayerLeftScope, left_scope::kSize);
    notice->WriteU32(left_scope::kPlayer, player_id);
    notice->WriteU16(left_scope::kReason, kLeftMovedOut);
    Send(std::move(notice));
  }
  CMD_sc_NotifyPlayerEnteredScope(player_id);
  CMD_sc_NotifyPlayersInSwitchedChannel(player_id);
}

void TCXUDPListener::CMD_sc_NotifyChannelDestroyed(ChannelId channel, std::uint32_t acting_player) {
  // The notice carries the identifier in 16 bits: a larger one would name another channel.
  if (channel < 0 || channel > kMaxNotifiedChannelId) return;
  for (const auto& other : info_.clients.InOrder()) {
    if (!other->logged_in || other->left) continue;
    auto notice =
        NewCommandFor(*other, code::CMD_sc_NotifyChannelDestroyed, channel_destroyed::kSize);
    notice->WriteU16(channel_destroyed::kChannel, static_cast<std::uint16_t>(channel));
    notice->WriteU32(channel_destroyed::kPlayer, acting_player);
    Send(std::move(notice));
  }
}

void TCXUDPListener::ClearChannelUp(ChannelId channel, std::uint32_t acting_player) {
  Guard("ClearChannelUp", [&]() CX_EVENT_LOCKS {
    for (ChannelId removed : info_.channels->ClearChannelUp(channel)) {
      CMD_sc_NotifyChannelDestroyed(removed, acting_player);
    }
  });
}

void TCXUDPListener::CMD_cs_InfoRequestPlayerConnectionInfoOnId(TClientObject* client,
                                                                const net::TPacket& packet) {
  if (!client) return;
  const std::uint32_t asked = packet.ReadU32(connection_info::kPlayer).value_or(0);
  const TClientObject* target = info_.clients.Find(asked);
  if (!target) {
    SendErrorPacket(*client, kNoSuchPlayer, packet);
    return;
  }
  const net::ConnectionInfo connection = buffer_.GetConnectionInfo(asked);
  const base::DateTime now = base::Now();
  auto answer =
      NewCommandFor(*client, code::CMD_sc_InfoPlayerConnectionInfoAnswer, connection_info::kSize);
  answer->WriteU32(connection_info::kPlayer, asked);
  answer->WriteU32(connection_info::kSecondsOnline,
                   static_cast<std::uint32_t>(base::SecondsBetween(target->login_time, now)));
  answer->WriteU16(connection_info::kLoss, static_cast<std::uint16_t>(connection.loss));
  answer->WriteU16(connection_info::kPing, static_cast<std::uint16_t>(connection.ping));
  answer->WriteU32(connection_info::kSecondsIdle,
                   static_cast<std::uint32_t>(base::SecondsBetween(target->last_activity, now)));
  std::size_t at = connection_info::kClientVersion;
  for (const std::uint16_t part : target->client_version) {
    answer->WriteU16(at, part);
    at += sizeof part;
  }
  answer->WriteU32(connection_info::kPacketsSent, connection.packets_sent);
  answer->WriteU32(connection_info::kBytesSent, connection.bytes_sent);
  answer->WriteU32(connection_info::kPacketsReceived, connection.packets_received);
  answer->WriteU32(connection_info::kBytesReceived, connection.bytes_received);
  // Addresses are for administrators only.
  if (client->IsServerAdmin()) {
    answer->WriteText(connection_info::kAddress, base::String29(connection.peer_address));
    answer->WriteU16(connection_info::kPort, connection.peer_port);
  }
  answer->WriteText(connection_info::kLoginName, target->login_name);
  answer->WriteU32(connection_info::kChannel, static_cast<std::uint32_t>(target->channel_id()));
  answer->WriteU16(connection_info::kChannelPrivileges, target->channel_privileges);
  answer->WriteU16(connection_info::kServerPrivileges, target->server_privileges);
  answer->WriteText(connection_info::kClientText2, target->client_text2);
  Send(std::move(answer));
}

void TCXUDPListener::CMD_cs_InfoRequestServerInfo(TClientObject* client, const net::TPacket&) {
  if (!client) return;
  const net::BufferTotals totals = buffer_.GetTotals();
  auto answer = NewCommandFor(*client, code::CMD_sc_InfoServerInfoAnswer, server_info::kSize);
  answer->WriteU32(server_info::kUptimeSeconds,
                   static_cast<std::uint32_t>(base::SecondsBetween(info_.start_time, base::Now())));
  WriteServerVersion(*answer, server_info::kVersion);
  answer->WriteU16(server_info::kServerType, info_.settings.server_type);
  answer->WriteU16(server_info::kServerFlags, info_.settings.server_flags);
  answer->WriteU32(server_info::kPacketsSent, totals.packets_sent);
  // Byte totals past 32 bits are sent as their low 32 bits, and the overflow is logged.
  if (totals.bytes_sent > UINT32_MAX || totals.bytes_received > UINT32_MAX) {
    LogHandlerError("CMD_cs_InfoRequestServerInfo bSend/bRecv",
                    "byte total does not fit in 32 bits; its low 32 bits are sent");
  }
  answer->WriteU32(server_info::kBytesSent, static_cast<std::uint32_t>(totals.bytes_sent));
  answer->WriteU32(server_info::kPacketsReceived, totals.packets_received);
  answer->WriteU32(server_info::kBytesReceived, static_cast<std::uint32_t>(totals.bytes_received));
  Send(std::move(answer));
}

}  // namespace voice
