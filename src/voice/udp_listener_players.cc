// The player commands: switching channel, kicks, player flags, voice requests, channel and server
// privileges, account registration and text messages; the player notices they send; and the
// addressing tools every command notice goes through.
#include <optional>
#include <string>
#include <utility>

#include "storage/freebase_users.h"
#include "voice/rights.h"
#include "voice/udp_listener.h"

namespace voice {
namespace {

// Payload sizes; a shorter command is refused whole.
constexpr std::size_t kPlayerTextSize = 58;  // kick, kick from channel, channel switch
constexpr std::size_t kFlagsSize = 28;
constexpr std::size_t kRequestVoiceSize = 54;
constexpr std::size_t kPrivilegeSize = 30;
constexpr std::size_t kRegisterSize = 84;
constexpr std::size_t kAdminRegisterSize = 85;
constexpr std::size_t kSendTextSize = 288;

// Notice sizes.
constexpr std::size_t kKickedNoticeSize = 68;
constexpr std::size_t kFlagsNoticeSize = 32;
constexpr std::size_t kVoiceNoticeSize = 58;
constexpr std::size_t kPrivilegeNoticeSize = 34;
constexpr std::size_t kPlayersInChannelSize = 488;
constexpr std::size_t kPlayersPerPacket = 10;
constexpr std::size_t kTextNoticeSize = 314;
constexpr std::size_t kWrongPasswordSize = 34;  // the error reply with the channel appended

constexpr std::int32_t kWrongChannelPassword = -111;
constexpr std::int32_t kNoSuchPlayer = -100;
constexpr std::int32_t kVoiceNotModerated = -130;
constexpr std::int32_t kVoiceAlreadyRequested = -131;
constexpr std::int32_t kRegistrationNotAllowed = -140;
constexpr std::int32_t kAccountExists = -141;
constexpr std::int32_t kAlreadyRegistered = -143;

String29 Text29(const TPacket& packet, std::size_t offset) { return *packet.ReadText<29>(offset); }

// CMD_cs_PlayerChangeChannelPrivilege and CMD_cs_PlayerChangePrivilege: 24 player, 28 action,
// 29 privilege number.
struct PrivilegeRequest {
  PlayerId player = 0;
  std::uint8_t action = 0;
  std::uint8_t number = 0;
};

std::optional<PrivilegeRequest> DecodePrivilege(const TPacket& packet) {
  if (packet.Size() < kPrivilegeSize) return std::nullopt;
  return PrivilegeRequest{*packet.ReadU32(24), *packet.ReadU8(28), *packet.ReadU8(29)};
}

}  // namespace

// --------------------------------------------------------------------- addressing tools

bool TCXUDPListener::MayCommand(const TClientObject* client) {
  // Before login step 6 a player has no picture of the server to act on; once its leave notice
  // has gone out (quit, kick) it is only waiting for its connection to close.
  return client != nullptr && client->logged_in && !client->left;
}

void TCXUDPListener::SendNotice(std::string_view name, const TClientObject& recipient,
                                const TPacket& prototype) {
  // A player that is not logged in yet learns the state from login steps 4 and 5; one that has
  // left has a closing connection, which refuses further packets.
  if (!recipient.logged_in || recipient.left) return;
  auto packet = std::make_unique<TPacket>(prototype);
  packet->WriteU32(wire::kConnectionIdOffset, recipient.connection_id);
  packet->WriteU32(wire::kPlayerIdOffset, recipient.player_id);
  try {
    Send(std::move(packet));
  } catch (const std::exception& e) {
    // One recipient's full queue must not cost the others their notice.
    LogHandlerError(name, e.what());
  }
}

void TCXUDPListener::SendToEveryone(std::string_view name, const TPacket& prototype) {
  for (const auto& recipient : info_.clients.InOrder()) SendNotice(name, *recipient, prototype);
}

void TCXUDPListener::SendToViewersOf(std::string_view name, const TClientObject& subject,
                                     const TPacket& prototype) {
  for (const auto& recipient : info_.clients.InOrder()) {
    if (recipient->logged_in && !recipient->left && CheckClientInView(recipient.get(), &subject)) {
      SendNotice(name, *recipient, prototype);
    }
  }
}

TClientObject* TCXUDPListener::TargetPlayer(const TClientObject& client, const TPacket& packet,
                                            PlayerId id) {
  TClientObject* target = info_.clients.Find(id);
  if (target == nullptr || !target->logged_in || target->left) {
    SendErrorPacket(client, kNoSuchPlayer, packet);
    return nullptr;
  }
  return target;
}

TClientObject* TCXUDPListener::TargetForOperator(const TClientObject& client,
                                                 const TPacket& packet, PlayerId id) {
  const TChannels& channels = *info_.channels;
  const Requester requester = RequesterOf(client, channels);
  // Rights first: a player without operator rights anywhere learns -1007, never whether a
  // player exists.
  if (!HasChannelRights(requester, requester.family, kOperatorBits)) {
    SendErrorPacket(client, kOperatorRequired, packet);
    return nullptr;
  }
  TClientObject* target = TargetPlayer(client, packet, id);
  if (target == nullptr) return nullptr;
  if (!HasChannelRights(requester, channels.FamilyOf(target->channel_id()), kOperatorBits)) {
    SendErrorPacket(client, kOperatorRequired, packet);
    return nullptr;
  }
  return target;
}

// ------------------------------------------------------------------------------ commands

void TCXUDPListener::CMD_cs_PlayerChannelSwitch(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < kPlayerTextSize) throw EReadError();
  const auto target = static_cast<ChannelId>(*packet.ReadU32(24));
  const String29 password = Text29(packet, 28);
  TChannels& channels = *info_.channels;

  const TChannelObject* channel = channels.FindChannel(target);
  if (channel == nullptr) {
    SendErrorPacket(*client, kChannelNotFound, packet);
    return;
  }
  // Already there: entering again would only reset the player's privileges in its own channel.
  if (target == client->channel_id()) return;
  if (!client->IsServerAdmin()) {
    const int join = channels.CheckChannelJoin(target, password.view());
    if (join == kJoinWrongPassword) {
      auto reply = NewCommandFor(*client, kWrongChannelPassword, kWrongPasswordSize);
      reply->WriteU16(24, *packet.ReadU16(wire::kCommandCodeOffset));
      reply->WriteU32(26, *packet.ReadU32(wire::kCommandSequenceOffset));
      reply->WriteU32(30, static_cast<std::uint32_t>(target));
      Send(std::move(reply));
      return;
    }
    if (join != 0) {
      SendErrorPacket(*client, join, packet);
      return;
    }
  }
  MoveIntoChannel(*client, *channel);
}

void TCXUDPListener::MoveIntoChannel(TClientObject& player, const TChannelObject& channel) {
  TChannels& channels = *info_.channels;
  const ChannelId left = player.channel_id();
  const TChannelObject* from = channels.FindChannel(left);
  const bool keep_family_flag = (player.player_flags & kPlayerFlagFamilyOnly) != 0 &&
                                from != nullptr && KeepsFamilyFlag(*from, channel);
  channels.PlacePlayer(player, channel.id);
  player.player_flags &= ~kPlayerFlagVoiceRequest;
  if (!keep_family_flag) player.player_flags &= ~kPlayerFlagFamilyOnly;
  player.channel_privileges = player.IsRegistered()
                                  ? EnteringPrivileges(channels.GetUserChannelPrivileges(
                                        channel.id, player.login_name.view()))
                                  : 0;

  Guard("CMD_sc_NotifyPlayerSwitchedChannel",
        [&] { CMD_sc_NotifyPlayerSwitchedChannel(player.player_id, left, channel.id); });
  CMD_sc_NotifyPlayerFlagsChanged(player);
  ClearChannelUp(left, player.player_id);
}

void TCXUDPListener::CMD_cs_PlayerKick(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < kPlayerTextSize) throw EReadError();
  const String29 reason = Text29(packet, 28);
  TClientObject* target = TargetForOperator(*client, packet, *packet.ReadU32(24));
  if (target == nullptr) return;
  // The leave notice closes the target's connection after its acknowledgement; the closed event
  // then takes the player out.
  const PlayerId kicked = target->player_id;
  Guard("CMD_sc_NotifyPlayerLeftScope",
        [&] { CMD_sc_NotifyPlayerLeftScope(kicked, kLeftKicked, reason, client->player_id); });
}

void TCXUDPListener::CMD_cs_PlayerKickFromChannel(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < kPlayerTextSize) throw EReadError();
  const String29 reason = Text29(packet, 28);
  TChannels& channels = *info_.channels;
  TClientObject* target = TargetForOperator(*client, packet, *packet.ReadU32(24));
  if (target == nullptr) return;
  const ChannelId default_channel = channels.GetDefaultChannelId();
  if (channels.FindChannel(default_channel) == nullptr) {
    SendErrorPacket(*client, kChannelNotFound, packet);
    return;
  }

  const ChannelId left = target->channel_id();
  target->channel_privileges = target->IsRegistered()
                                   ? EnteringPrivileges(channels.GetUserChannelPrivileges(
                                         default_channel, target->login_name.view()))
                                   : 0;
  // Those who saw the target where it was learn where it went.
  auto notice =
      NewCommandPacket(code::CMD_sc_NotifyPlayerKickedFromChannel, 0, 0, kKickedNoticeSize);
  notice->WriteU32(24, target->player_id);
  notice->WriteU32(28, static_cast<std::uint32_t>(left));
  notice->WriteU32(32, static_cast<std::uint32_t>(default_channel));
  notice->WriteU16(36, target->channel_privileges);
  notice->WriteText(38, reason);
  SendToViewersOf("CMD_sc_NotifyPlayerKickedFromChannel", *target, *notice);
  channels.PlacePlayer(*target, default_channel);
  // A voice request belongs to the channel it was made in.
  if ((target->player_flags & kPlayerFlagVoiceRequest) != 0) {
    target->player_flags &= ~kPlayerFlagVoiceRequest;
    CMD_sc_NotifyPlayerFlagsChanged(*target);
  }
  ClearChannelUp(left, client->player_id);
}

void TCXUDPListener::CMD_cs_PlayerFlagsChanged(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < kFlagsSize) throw EReadError();
  client->player_flags = *packet.ReadU32(24);
  CMD_sc_NotifyPlayerFlagsChanged(*client);
}

void TCXUDPListener::CMD_cs_PlayerRequestVoice(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < kRequestVoiceSize) throw EReadError();
  const String29 message = Text29(packet, 24);
  const TChannelObject* channel = info_.channels->FindChannel(client->channel_id());
  int refusal = 0;
  if (channel == nullptr || (channel->flags & kChannelModerated) == 0) {
    refusal = kVoiceNotModerated;
  } else if ((client->player_flags & kPlayerFlagVoiceRequest) != 0) {
    refusal = kVoiceAlreadyRequested;
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }
  client->player_flags |= kPlayerFlagVoiceRequest;
  auto notice = NewCommandPacket(code::CMD_sc_NotifyPlayerRequestedVoice, 0, 0, kVoiceNoticeSize);
  notice->WriteU32(24, client->player_id);
  notice->WriteText(28, message);
  SendToViewersOf("CMD_sc_NotifyPlayerRequestedVoice", *client, *notice);
}

void TCXUDPListener::CMD_cs_PlayerChangeChannelPrivilege(TClientObject* client,
                                                         const TPacket& packet) {
  if (!MayCommand(client)) return;
  const std::optional<PrivilegeRequest> request = DecodePrivilege(packet);
  if (!request) throw EReadError();
  if (request->number > kMaxPrivilegeNumber) return;  // no such privilege: no change, no reply
  TClientObject* target = TargetForOperator(*client, packet, request->player);
  if (target == nullptr) return;
  const int refusal = CheckChannelPrivilegeChange(*target, request->action, request->number);
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }

  const bool granted = request->action == kActionGranted;
  target->channel_privileges =
      ApplyPrivilegeAction(target->channel_privileges, request->action, request->number);
  if (granted && request->number == kNumberVoice &&
      (target->player_flags & kPlayerFlagVoiceRequest) != 0) {
    target->player_flags &= ~kPlayerFlagVoiceRequest;
    CMD_sc_NotifyPlayerFlagsChanged(*target);
  }
  CMD_sc_NotifyPlayerChannelPrivilegeChanged(*target, request->action, request->number,
                                             client->player_id);
  RememberChannelPrivileges(*target);
  if (granted && request->number == kNumberAutoOperator) {
    target->channel_privileges |= kChannelOperator;
    CMD_sc_NotifyPlayerChannelPrivilegeChanged(*target, kActionServerGranted, kNumberOperator, 0);
  }
  if (granted && request->number == kNumberAutoVoice) {
    target->channel_privileges |= kChannelVoice;
    CMD_sc_NotifyPlayerChannelPrivilegeChanged(*target, kActionServerGranted, kNumberVoice, 0);
  }
}

void TCXUDPListener::CMD_cs_PlayerChangePrivilege(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  const std::optional<PrivilegeRequest> request = DecodePrivilege(packet);
  if (!request) throw EReadError();
  if (request->number > kMaxPrivilegeNumber) return;  // no such privilege: no change, no reply
  TClientObject* target = TargetPlayer(*client, packet, request->player);
  if (target == nullptr) return;
  // Server privileges make administrators and delete accounts: an administrator's business only.
  if (!client->IsServerAdmin()) {
    SendErrorPacket(*client, kAdminRequired, packet);
    return;
  }

  const std::string_view server_id = info_.section_name.view();
  target->server_privileges =
      ApplyPrivilegeAction(target->server_privileges, request->action, request->number);
  if (request->action == kActionRevoked && request->number == kNumberRegistered) {
    // No longer registered: no account, and no administrator without one.
    target->server_privileges &= static_cast<std::uint16_t>(~kServerAdmin);
    CMD_sc_NotifyPlayerPrivilegesChanged(*target, kActionServerRevoked, kNumberServerAdmin, 0);
    storage::DeleteUser(target->login_name.view(), server_id);
  } else {
    storage::SaveUser(AccountFromClient(*target), server_id);
  }
  CMD_sc_NotifyPlayerPrivilegesChanged(*target, request->action, request->number,
                                       client->player_id);
}

void TCXUDPListener::CMD_cs_PlayerRegister(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < kRegisterSize) throw EReadError();
  const String29 login_name = Text29(packet, 24);
  const String29 password = Text29(packet, 54);
  int refusal = 0;
  if (client->IsRegistered()) {
    refusal = kAlreadyRegistered;
  } else if ((info_.settings.server_flags & kServerFlagAnyoneRegisters) == 0 &&
             (client->server_privileges & kServerMayRegister) == 0) {
    refusal = kRegistrationNotAllowed;
  }
  if (refusal == 0) {
    storage::UserAccount account = AccountFromClient(*client);
    account.login_name = login_name.str();
    account.password = password.str();
    account.registered_by = login_name.str();
    if (!storage::AddUser(account, info_.section_name.view())) refusal = kAccountExists;
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }

  client->login_name = login_name;
  client->login_password = password;
  client->registered_by = login_name;
  client->server_privileges = static_cast<std::uint16_t>(
      (client->server_privileges | kServerRegistered) & ~kServerMayRegister);
  if (std::optional<storage::UserAccount> stored =
          storage::LoadUser(login_name.view(), info_.section_name.view(), false)) {
    client->created = stored->created;
    client->last_changed = stored->last_changed;
    client->logins = stored->logins;
  }
  CMD_sc_NotifyPlayerPrivilegesChanged(*client, kActionServerGranted, kNumberRegistered, 0);
}

void TCXUDPListener::CMD_cs_PlayerAdminRegister(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < kAdminRegisterSize) throw EReadError();
  storage::UserAccount account;
  account.login_name = Text29(packet, 24).str();
  account.password = Text29(packet, 54).str();
  account.registered_by = client->login_name.str();
  account.server_privileges = *packet.ReadU8(84) != 0 ? kServerAdmin : 0;
  int refusal = client->IsServerAdmin() ? 0 : kAdminRequired;
  if (refusal == 0 && !storage::AddUser(account, info_.section_name.view())) {
    refusal = kAccountExists;
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }
  auto answer =
      NewCommandPacket(code::CMD_sc_PlayerAdminRegisteredOK, 0, 0, wire::kCommandHeaderSize);
  SendNotice("CMD_sc_PlayerAdminRegisteredOK", *client, *answer);
}

void TCXUDPListener::CMD_cs_InfoSendText(TClientObject* client, const TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < kSendTextSize) throw EReadError();
  const auto channel = static_cast<ChannelId>(*packet.ReadU32(284));
  if (channel >= 0 && info_.channels->FindChannel(channel) == nullptr) {
    SendErrorPacket(*client, kChannelNotFound, packet);
    return;
  }
  auto notice = NewCommandPacket(code::CMD_sc_NotifyTextMessage, 0, 0, kTextNoticeSize);
  notice->WriteText(24, *packet.ReadText<255>(24));
  notice->WriteU32(280, *packet.ReadU32(280));
  notice->WriteText(284, client->nick_name);
  for (const auto& recipient : info_.clients.InOrder()) {
    if (channel < 0 || recipient->channel_id() == channel) {
      SendNotice("CMD_sc_NotifyTextMessage", *recipient, *notice);
    }
  }
}

// ------------------------------------------------------------------------------- notices

void TCXUDPListener::CMD_sc_NotifyPlayerFlagsChanged(const TClientObject& player) {
  auto notice = NewCommandPacket(code::CMD_sc_NotifyPlayerFlagsChanged, 0, 0, kFlagsNoticeSize);
  notice->WriteU32(24, player.player_id);
  notice->WriteU32(28, player.player_flags);
  SendToViewersOf("CMD_sc_NotifyPlayerFlagsChanged", player, *notice);
}

void TCXUDPListener::CMD_sc_NotifyPlayerChannelPrivilegeChanged(const TClientObject& player,
                                                                std::uint8_t action,
                                                                std::uint8_t number,
                                                                PlayerId acting_player) {
  auto notice = NewCommandPacket(code::CMD_sc_NotifyPlayerChannelPrivilegeChanged, 0, 0,
                                 kPrivilegeNoticeSize);
  notice->WriteU32(24, player.player_id);
  notice->WriteU8(28, action);
  notice->WriteU8(29, number);
  notice->WriteU32(30, acting_player);
  SendToViewersOf("CMD_sc_NotifyPlayerChannelPrivilegeChanged", player, *notice);
}

void TCXUDPListener::CMD_sc_NotifyPlayerPrivilegesChanged(const TClientObject& player,
                                                          std::uint8_t action, std::uint8_t number,
                                                          PlayerId acting_player) {
  auto notice =
      NewCommandPacket(code::CMD_sc_NotifyPlayerPrivilegesChanged, 0, 0, kPrivilegeNoticeSize);
  notice->WriteU32(24, player.player_id);
  notice->WriteU8(28, action);
  notice->WriteU8(29, number);
  notice->WriteU32(30, acting_player);
  SendToViewersOf("CMD_sc_NotifyPlayerPrivilegesChanged", player, *notice);
}

void TCXUDPListener::CMD_sc_NotifyPlayersInSwitchedChannel(PlayerId mover_id) {
  const TClientObject* mover = info_.clients.Find(mover_id);
  if (mover == nullptr) return;
  auto packet =
      NewCommandPacket(code::CMD_sc_NotifyPlayersInSwitchedChannel, 0, 0, kPlayersInChannelSize);
  std::size_t count = 0;
  auto flush = [&] {
    packet->WriteU32(24, static_cast<std::uint32_t>(count));
    SendNotice("CMD_sc_NotifyPlayersInSwitchedChannel", *mover, *packet);
    packet =
        NewCommandPacket(code::CMD_sc_NotifyPlayersInSwitchedChannel, 0, 0, kPlayersInChannelSize);
    count = 0;
  };
  for (const auto& other : info_.clients.InOrder()) {
    if (other.get() == mover || !other->logged_in || other->left ||
        !CheckClientInView(mover, other.get())) {
      continue;
    }
    EncodePlayerBlock(
        *other,
        packet->MutableBytes().subspan(28 + count * kPlayerBlockSize).first<kPlayerBlockSize>());
    if (++count == kPlayersPerPacket) flush();
  }
  if (count > 0) flush();
}

}  // namespace voice
