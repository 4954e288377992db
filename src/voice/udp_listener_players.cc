// The player commands: switching channel, kicks, player flags, voice requests, channel and server
// privileges, account registration and text messages; the player notices they send; and the
// addressing tools every command notice goes through.
#include <optional>
#include <string>
#include <utility>

#include "storage/freebase_users.h"
#include "voice/block_packing.h"
#include "voice/player_layout.h"
#include "voice/rights.h"
#include "voice/udp_listener.h"

namespace voice {

using namespace layout;

namespace {

// The error code for a registration's account store: 0 when the file holds the account.
std::int32_t AddUserRefusal(storage::StoreResult stored) {
  // Maps the store's result to a command error code. Only kWriteFailed gives kNotStored, so a
  // failed disk write is reported apart from a refusal. kRefused, and any value outside the three
  // cases, leaves the switch and gives kAccountExists.
  switch (stored) {
    case storage::StoreResult::kDone:
      return 0;
    case storage::StoreResult::kWriteFailed:
      return kNotStored;
    case storage::StoreResult::kRefused:
      break;
  }
  return kAccountExists;
}

// The optional is taken without a check. Every caller first compares the packet size with its
// layout's size and throws EReadError when the packet is short, so the read lies inside the
// packet.
base::String29 Text29(const net::TPacket& packet, std::size_t offset) {
  return *packet.ReadText<29>(offset);
}

// The fields of a channel or server privilege change, as they appear in the command. `player`
// names the target, `action` is a grant or revoke code, and `number` is the privilege's number.
struct PrivilegeRequest {
  PlayerId player = 0;
  std::uint8_t action = 0;
  std::uint8_t number = 0;
};

// Returns nullopt for a packet shorter than privilege_change::kSize, and both privilege handlers
// turn that into EReadError. All three reads happen only after this check, which is why they can
// be dereferenced directly.
std::optional<PrivilegeRequest> DecodePrivilege(const net::TPacket& packet) {
  if (packet.Size() < privilege_change::kSize) return std::nullopt;
  return PrivilegeRequest{*packet.ReadU32(privilege_change::kPlayer),
                          *packet.ReadU8(privilege_change::kAction),
                          *packet.ReadU8(privilege_change::kNumber)};
}

}  // namespace

// --------------------------------------------------------------------- addressing tools

bool TCXUDPListener::MayCommand(const TClientObject* client) {
  // Before login step 6 a player has no picture of the server to act on; once its leave notice
  // has gone out (quit, kick) it is only waiting for its connection to close.
  return client != nullptr && client->logged_in && !client->left;
}

// One prototype serves many recipients. Each gets its own copy, stamped with its connection and
// player IDs, so the prototype itself is never changed. A throw from Send is caught and logged
// under `name` for this recipient only.
void TCXUDPListener::SendNotice(std::string_view name, const TClientObject& recipient,
                                const net::TPacket& prototype) {
  // A player that is not logged in yet learns the state from login steps 4 and 5; one that has
  // left has a closing connection, which refuses further packets.
  if (!recipient.logged_in || recipient.left) return;
  auto packet = std::make_unique<net::TPacket>(prototype);
  packet->WriteU32(net::wire::kConnectionIdOffset, recipient.connection_id);
  packet->WriteU32(net::wire::kPlayerIdOffset, recipient.player_id);
  try {
    Send(std::move(packet));
  } catch (const std::exception& e) {
    // One recipient's full queue must not cost the others their notice.
    LogHandlerError(name, e.what());
  }
}

// Goes through recipients in the clients' InOrder order. Players still logging in or already left
// are filtered inside SendNotice, not here.
void TCXUDPListener::SendToEveryone(std::string_view name, const net::TPacket& prototype) {
  for (const auto& recipient : info_.clients.InOrder()) SendNotice(name, *recipient, prototype);
}

// The logged-in and left test repeats SendNotice's own. This means CheckClientInView is only asked
// about recipients SendNotice would serve. Visibility goes from recipient to subject: whoever can
// see `subject` hears of it.
void TCXUDPListener::SendToViewersOf(std::string_view name, const TClientObject& subject,
                                     const net::TPacket& prototype) {
  for (const auto& recipient : info_.clients.InOrder()) {
    if (recipient->logged_in && !recipient->left && CheckClientInView(recipient.get(), &subject)) {
      SendNotice(name, *recipient, prototype);
    }
  }
}

// A player that is absent, still logging in, or already gone is treated alike, and the requester
// gets kNoSuchPlayer. On null the error has already been sent, so callers only return.
TClientObject* TCXUDPListener::TargetPlayer(const TClientObject& client, const net::TPacket& packet,
                                            PlayerId id) {
  TClientObject* target = info_.clients.Find(id);
  if (target == nullptr || !target->logged_in || target->left) {
    SendErrorPacket(client, kNoSuchPlayer, packet);
    return nullptr;
  }
  return target;
}

// Rights are checked twice: first in the requester's own channel family, then in the family of the
// target's channel. An operator of one family who names a player in another also gets
// kOperatorRequired. On null the error has already gone to `client`.
TClientObject* TCXUDPListener::TargetForOperator(const TClientObject& client,
                                                 const net::TPacket& packet, PlayerId id) {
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
  // The target's current channel decides which family the requester needs operator rights in.
  if (!HasChannelRights(requester, channels.FamilyOf(target->channel_id()), kOperatorBits)) {
    SendErrorPacket(client, kOperatorRequired, packet);
    return nullptr;
  }
  return target;
}

// ------------------------------------------------------------------------------ commands

void TCXUDPListener::CMD_cs_PlayerChannelSwitch(TClientObject* client, const net::TPacket& packet) {
  // A player that may not command yet, or any more, gets no reply at all.
  if (!MayCommand(client)) return;
  // The handler's caller logs this read error under the command's name and goes on serving.
  if (packet.Size() < channel_switch::kSize) throw net::EReadError();
  const auto target = static_cast<ChannelId>(*packet.ReadU32(channel_switch::kChannel));
  const base::String29 password = Text29(packet, channel_switch::kPassword);
  TChannels& channels = *info_.channels;

  const TChannelObject* channel = channels.FindChannel(target);
  if (channel == nullptr) {
    SendErrorPacket(*client, kChannelNotFound, packet);
    return;
  }
  // Already there: entering again would only reset the player's privileges in its own channel.
  if (target == client->channel_id()) return;
  // Server administrators skip CheckChannelJoin entirely, including its password check.
  if (!client->IsServerAdmin()) {
    const int join = channels.CheckChannelJoin(target, password.view());
    // A wrong password gets a reply of its own that also names the channel, in kWithChannelSize.
    // It echoes the failed command's code and sequence the way an error packet does, plus the
    // channel ID.
    if (join == kJoinWrongPassword) {
      auto reply = NewCommandFor(*client, kWrongChannelPassword, error_packet::kWithChannelSize);
      reply->WriteU16(error_packet::kFailedCode, *packet.ReadU16(net::wire::kCommandCodeOffset));
      reply->WriteU32(error_packet::kFailedSequence,
                      *packet.ReadU32(net::wire::kCommandSequenceOffset));
      reply->WriteU32(error_packet::kChannel, static_cast<std::uint32_t>(target));
      Send(std::move(reply));
      return;
    }
    // Any other non-zero result from CheckChannelJoin is sent as the error code just as it came.
    if (join != 0) {
      SendErrorPacket(*client, join, packet);
      return;
    }
  }
  MoveIntoChannel(*client, *channel);
}

// The old channel is read before PlacePlayer changes channel_id(). Both the family-flag decision
// and the notices need the channel being left.
void TCXUDPListener::MoveIntoChannel(TClientObject& player, const TChannelObject& channel) {
  TChannels& channels = *info_.channels;
  const ChannelId left = player.channel_id();
  const TChannelObject* from = channels.FindChannel(left);
  // The family-only flag survives only if it was set, the old channel still exists, and
  // KeepsFamilyFlag allows the move. If the old channel is gone, the flag is dropped.
  const bool keep_family_flag = (player.player_flags & kPlayerFlagFamilyOnly) != 0 &&
                                from != nullptr && KeepsFamilyFlag(*from, channel);
  channels.PlacePlayer(player, channel.id);
  // A pending voice request always ends with a switch, whatever channel the player enters.
  player.player_flags &= ~kPlayerFlagVoiceRequest;
  if (!keep_family_flag) player.player_flags &= ~kPlayerFlagFamilyOnly;
  // Registered players enter with the privileges stored for their login name in the new channel,
  // filtered by EnteringPrivileges. Guests enter with none.
  player.channel_privileges = player.IsRegistered()
                                  ? EnteringPrivileges(channels.GetUserChannelPrivileges(
                                        channel.id, player.login_name.view()))
                                  : 0;

  Guard("CMD_sc_NotifyPlayerSwitchedChannel", [&]() CX_EVENT_LOCKS {
    CMD_sc_NotifyPlayerSwitchedChannel(player.player_id, left, channel.id);
  });
  // Sent on every switch, even when neither flag changed, and only after the switch notice.
  CMD_sc_NotifyPlayerFlagsChanged(player);
  ClearChannelUp(left, player.player_id);
}

void TCXUDPListener::CMD_cs_PlayerKick(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < player_kick::kSize) throw net::EReadError();
  const base::String29 reason = Text29(packet, player_kick::kReason);
  // The reason is read before any check. TargetForOperator answers refusals itself.
  TClientObject* target = TargetForOperator(*client, packet, *packet.ReadU32(player_kick::kPlayer));
  if (target == nullptr) return;
  // The leave notice closes the target's connection after its acknowledgement; the closed event
  // then takes the player out.
  const PlayerId kicked = target->player_id;
  Guard("CMD_sc_NotifyPlayerLeftScope", [&]() CX_EVENT_LOCKS {
    CMD_sc_NotifyPlayerLeftScope(kicked, kLeftKicked, reason, client->player_id);
  });
}

// Moves the target to the default channel rather than disconnecting it.
void TCXUDPListener::CMD_cs_PlayerKickFromChannel(TClientObject* client,
                                                  const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < player_kick::kSize) throw net::EReadError();
  const base::String29 reason = Text29(packet, player_kick::kReason);
  TClientObject* target = TargetForOperator(*client, packet, *packet.ReadU32(player_kick::kPlayer));
  if (target == nullptr) return;
  // False is returned only when the default channel does not exist. The kicker then gets
  // kChannelNotFound and nothing has changed.
  if (!KickToDefaultChannel(*target, reason, client->player_id)) {
    SendErrorPacket(*client, kChannelNotFound, packet);
  }
}

bool TCXUDPListener::KickToDefaultChannel(TClientObject& target, const base::String29& reason,
                                          PlayerId acting_player) {
  TChannels& channels = *info_.channels;
  const ChannelId default_channel = channels.GetDefaultChannelId();
  // Checked before anything is touched, so a false return leaves the target as it was.
  if (channels.FindChannel(default_channel) == nullptr) return false;

  const ChannelId left = target.channel_id();
  // Privileges for the default channel are set before the notice, so the notice carries what the
  // target will hold there.
  target.channel_privileges = target.IsRegistered()
                                  ? EnteringPrivileges(channels.GetUserChannelPrivileges(
                                        default_channel, target.login_name.view()))
                                  : 0;
  // Those who saw the target where it was learn where it went.
  auto notice = net::NewCommandPacket(code::CMD_sc_NotifyPlayerKickedFromChannel, 0, 0,
                                      kicked_from_channel::kSize);
  notice->WriteU32(kicked_from_channel::kPlayer, target.player_id);
  notice->WriteU32(kicked_from_channel::kOldChannel, static_cast<std::uint32_t>(left));
  notice->WriteU32(kicked_from_channel::kNewChannel, static_cast<std::uint32_t>(default_channel));
  notice->WriteU16(kicked_from_channel::kChannelPrivileges, target.channel_privileges);
  notice->WriteText(kicked_from_channel::kReason, reason);
  // Sent before PlacePlayer, so the viewers are those who could see the target in its old channel.
  SendToViewersOf("CMD_sc_NotifyPlayerKickedFromChannel", target, *notice);
  channels.PlacePlayer(target, default_channel);
  // A voice request belongs to the channel it was made in.
  if ((target.player_flags & kPlayerFlagVoiceRequest) != 0) {
    target.player_flags &= ~kPlayerFlagVoiceRequest;
    CMD_sc_NotifyPlayerFlagsChanged(target);
  }
  ClearChannelUp(left, acting_player);
  return true;
}

void TCXUDPListener::CMD_cs_PlayerFlagsChanged(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < player_flags::kSize) throw net::EReadError();
  // The four bytes from the client replace every flag bit. Viewers are told the new value even
  // when it is unchanged.
  client->player_flags = *packet.ReadU32(player_flags::kFlags);
  CMD_sc_NotifyPlayerFlagsChanged(*client);
}

void TCXUDPListener::CMD_cs_PlayerRequestVoice(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < request_voice::kSize) throw net::EReadError();
  const base::String29 message = Text29(packet, request_voice::kMessage);
  const TChannelObject* channel = info_.channels->FindChannel(client->channel_id());
  int refusal = 0;
  // The moderation test comes first. For example, a player with a request pending in an
  // unmoderated channel gets kVoiceNotModerated, not kVoiceAlreadyRequested. A missing channel
  // counts as unmoderated.
  if (channel == nullptr || (channel->flags & kChannelModerated) == 0) {
    refusal = kVoiceNotModerated;
  } else if ((client->player_flags & kPlayerFlagVoiceRequest) != 0) {
    refusal = kVoiceAlreadyRequested;
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }
  // The flag is set before the notice, so a second request in the same channel is refused until a
  // voice grant or a switch clears it.
  client->player_flags |= kPlayerFlagVoiceRequest;
  auto notice =
      net::NewCommandPacket(code::CMD_sc_NotifyPlayerRequestedVoice, 0, 0, requested_voice::kSize);
  notice->WriteU32(requested_voice::kPlayer, client->player_id);
  notice->WriteText(requested_voice::kMessage, message);
  SendToViewersOf("CMD_sc_NotifyPlayerRequestedVoice", *client, *notice);
}

void TCXUDPListener::CMD_cs_PlayerChangeChannelPrivilege(TClientObject* client,
                                                         const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  const std::optional<PrivilegeRequest> request = DecodePrivilege(packet);
  if (!request) throw net::EReadError();
  // Dropped before the target is looked up, so an unknown number causes no error about rights or
  // players either.
  if (request->number > kMaxPrivilegeNumber) return;  // no such privilege: no change, no reply
  TClientObject* target = TargetForOperator(*client, packet, request->player);
  if (target == nullptr) return;
  const int refusal = CheckChannelPrivilegeChange(*target, request->action, request->number);
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }

  // Only kActionGranted triggers the follow-ups below. A revoke changes the privilege and
  // announces it, nothing more.
  const bool granted = request->action == kActionGranted;
  target->channel_privileges =
      ApplyPrivilegeAction(target->channel_privileges, request->action, request->number);
  // Granting voice settles a pending voice request. Viewers hear of the cleared flag before the
  // privilege notice.
  if (granted && request->number == kNumberVoice &&
      (target->player_flags & kPlayerFlagVoiceRequest) != 0) {
    target->player_flags &= ~kPlayerFlagVoiceRequest;
    CMD_sc_NotifyPlayerFlagsChanged(*target);
  }
  CMD_sc_NotifyPlayerChannelPrivilegeChanged(*target, request->action, request->number,
                                             client->player_id);
  // Runs before the auto grants below. What it sees does not yet include the kChannelOperator or
  // kChannelVoice bit those grants add.
  RememberChannelPrivileges(*target);
  // An auto-operator grant also makes the target operator at once. This is announced as a server
  // grant with acting player 0. The auto-voice case below works the same way.
  if (granted && request->number == kNumberAutoOperator) {
    target->channel_privileges |= kChannelOperator;
    CMD_sc_NotifyPlayerChannelPrivilegeChanged(*target, kActionServerGranted, kNumberOperator, 0);
  }
  if (granted && request->number == kNumberAutoVoice) {
    target->channel_privileges |= kChannelVoice;
    CMD_sc_NotifyPlayerChannelPrivilegeChanged(*target, kActionServerGranted, kNumberVoice, 0);
  }
}

void TCXUDPListener::CMD_cs_PlayerChangePrivilege(TClientObject* client,
                                                  const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  const std::optional<PrivilegeRequest> request = DecodePrivilege(packet);
  if (!request) throw net::EReadError();
  if (request->number > kMaxPrivilegeNumber) return;  // no such privilege: no change, no reply
  // Unlike TargetForOperator, the player is looked up before rights are checked. A
  // non-administrator naming an absent player therefore gets kNoSuchPlayer, not kAdminRequired.
  TClientObject* target = TargetPlayer(*client, packet, request->player);
  if (target == nullptr) return;
  // Server privileges make administrators and delete accounts: an administrator's business only.
  if (!client->IsServerAdmin()) {
    SendErrorPacket(*client, kAdminRequired, packet);
    return;
  }

  const std::string_view server_id = info_.section_name.view();
  std::uint16_t privileges =
      ApplyPrivilegeAction(target->server_privileges, request->action, request->number);
  // No longer registered: no account, and no administrator without one.
  const bool unregistered =
      request->action == kActionRevoked && request->number == kNumberRegistered;
  // Whatever ApplyPrivilegeAction leaves, revoking registration also clears kServerAdmin.
  if (unregistered) privileges &= static_cast<std::uint16_t>(~kServerAdmin);
  // The account first: a player whose privileges the file does not hold would have others after
  // a crash than the ones announced. A guest has no account, which the store refuses unchanged.
  storage::UserAccount account = AccountFromClient(*target);
  account.server_privileges = privileges;
  // Revoking registration deletes the account. Any other change saves the account with the new
  // privileges.
  const storage::StoreResult stored = unregistered
                                          ? storage::DeleteUser(target->login_name.view(), server_id)
                                          : storage::SaveUser(account, server_id);
  // Only a failed write stops the change. A refused store (a guest without an account) still goes
  // on to change the privileges in memory and announce them.
  if (stored == storage::StoreResult::kWriteFailed) {
    SendErrorPacket(*client, kNotStored, packet);
    return;
  }
  // Memory changes only after the store has been tried, so a failed write leaves the player as the
  // file holds it.
  target->server_privileges = privileges;
  if (unregistered) {
    // A revoke of registration is announced as two notices. First comes a server-made admin revoke
    // with acting player 0, sent even if the target was never an administrator. Then comes the
    // requested revoke.
    CMD_sc_NotifyPlayerPrivilegesChanged(*target, kActionServerRevoked, kNumberServerAdmin, 0);
  }
  CMD_sc_NotifyPlayerPrivilegesChanged(*target, request->action, request->number,
                                       client->player_id);
}

void TCXUDPListener::CMD_cs_PlayerRegister(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < player_register::kSize) throw net::EReadError();
  const base::String29 login_name = Text29(packet, player_register::kLoginName);
  const base::String29 password = Text29(packet, player_register::kPassword);
  int refusal = 0;
  // An already registered player is refused before the server's registration rules are looked at.
  // Otherwise the player needs either the server flag allowing anyone to register or its own
  // kServerMayRegister privilege.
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
    // The account is stored before the player changes, so any refusal leaves the player a guest.
    refusal = AddUserRefusal(storage::AddUser(account, info_.section_name.view()));
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }

  client->login_name = login_name;
  client->login_password = password;
  client->registered_by = login_name;
  // Adds kServerRegistered and drops kServerMayRegister in one step. For example, a guest holding
  // only kServerMayRegister ends with only kServerRegistered.
  client->server_privileges = static_cast<std::uint16_t>(
      (client->server_privileges | kServerRegistered) & ~kServerMayRegister);
  // Created, last-changed and login counts come back from the store. If the load finds nothing,
  // these fields keep their old values.
  if (std::optional<storage::UserAccount> stored =
          storage::LoadUser(login_name.view(), info_.section_name.view(), false)) {
    client->created = stored->created;
    client->last_changed = stored->last_changed;
    client->logins = stored->logins;
  }
  // Announced as a server grant, with acting player 0, not as the player's own act.
  CMD_sc_NotifyPlayerPrivilegesChanged(*client, kActionServerGranted, kNumberRegistered, 0);
}

void TCXUDPListener::CMD_cs_PlayerAdminRegister(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < player_register::kAdminSize) throw net::EReadError();
  // The new account belongs to no connected player. It is built only from the packet and the
  // administrator's own login name.
  storage::UserAccount account;
  account.login_name = Text29(packet, player_register::kLoginName).str();
  account.password = Text29(packet, player_register::kPassword).str();
  account.registered_by = client->login_name.str();
  // A non-zero byte makes the account an administrator. Any other privileges start at zero.
  account.server_privileges = *packet.ReadU8(player_register::kServerAdmin) != 0 ? kServerAdmin : 0;
  // Rights are checked before the store, so a non-administrator never causes a write.
  int refusal = client->IsServerAdmin() ? 0 : kAdminRequired;
  if (refusal == 0) refusal = AddUserRefusal(storage::AddUser(account, info_.section_name.view()));
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }
  // The confirmation goes only to the requesting administrator, and no one else hears of the new
  // account.
  auto answer = net::NewCommandPacket(code::CMD_sc_PlayerAdminRegisteredOK, 0, 0,
                                      net::wire::kCommandHeaderSize);
  SendNotice("CMD_sc_PlayerAdminRegisteredOK", *client, *answer);
}

void TCXUDPListener::CMD_cs_InfoSendText(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < send_text::kSize) throw net::EReadError();
  const auto channel = static_cast<ChannelId>(*packet.ReadU32(send_text::kChannel));
  // A negative channel means every player; the test builds it from four 0xFF bytes, which give -1.
  // Only a non-negative channel must exist.
  if (channel >= 0 && info_.channels->FindChannel(channel) == nullptr) {
    SendErrorPacket(*client, kChannelNotFound, packet);
    return;
  }
  auto notice = net::NewCommandPacket(code::CMD_sc_NotifyTextMessage, 0, 0, text_message::kSize);
  notice->WriteText(text_message::kMessage, *packet.ReadText<255>(send_text::kMessage));
  notice->WriteU32(text_message::kTag, *packet.ReadU32(send_text::kTag));
  notice->WriteText(text_message::kSender, client->nick_name);
  // There is no view check here: every logged-in player in the channel gets the text, and with a
  // negative channel, every logged-in player on the server.
  for (const auto& recipient : info_.clients.InOrder()) {
    if (channel < 0 || recipient->channel_id() == channel) {
      SendNotice("CMD_sc_NotifyTextMessage", *recipient, *notice);
    }
  }
}

// ------------------------------------------------------------------------------- notices

void TCXUDPListener::CMD_sc_NotifyPlayerFlagsChanged(const TClientObject& player) {
  auto notice =
      net::NewCommandPacket(code::CMD_sc_NotifyPlayerFlagsChanged, 0, 0, flags_changed::kSize);
  notice->WriteU32(flags_changed::kPlayer, player.player_id);
  notice->WriteU32(flags_changed::kFlags, player.player_flags);
  // Only those who can see the player are told.
  SendToViewersOf("CMD_sc_NotifyPlayerFlagsChanged", player, *notice);
}

void TCXUDPListener::CMD_sc_NotifyPlayerChannelPrivilegeChanged(const TClientObject& player,
                                                                std::uint8_t action,
                                                                std::uint8_t number,
                                                                PlayerId acting_player) {
  // Both privilege notices share one layout. They differ only in the log name and the command
  // code.
  NotifyPrivilege("CMD_sc_NotifyPlayerChannelPrivilegeChanged",
                  code::CMD_sc_NotifyPlayerChannelPrivilegeChanged, player, action, number,
                  acting_player);
}

void TCXUDPListener::CMD_sc_NotifyPlayerPrivilegesChanged(const TClientObject& player,
                                                          std::uint8_t action, std::uint8_t number,
                                                          PlayerId acting_player) {
  NotifyPrivilege("CMD_sc_NotifyPlayerPrivilegesChanged",
                  code::CMD_sc_NotifyPlayerPrivilegesChanged, player, action, number,
                  acting_player);
}

// `acting_player` is 0 when the server made the change itself, as the auto grants and the
// registration notices pass it.
void TCXUDPListener::NotifyPrivilege(std::string_view name, std::int32_t command,
                                     const TClientObject& player, std::uint8_t action,
                                     std::uint8_t number, PlayerId acting_player) {
  auto notice = net::NewCommandPacket(command, 0, 0, privilege_changed::kSize);
  notice->WriteU32(privilege_changed::kPlayer, player.player_id);
  notice->WriteU8(privilege_changed::kAction, action);
  notice->WriteU8(privilege_changed::kNumber, number);
  notice->WriteU32(privilege_changed::kActingPlayer, acting_player);
  SendToViewersOf(name, player, *notice);
}

void TCXUDPListener::CMD_sc_NotifyPlayersInSwitchedChannel(PlayerId mover_id) {
  const TClientObject* mover = info_.clients.Find(mover_id);
  // A mover that has already been removed gets nothing.
  if (mover == nullptr) return;
  auto area = net::NewCommandPacket(code::CMD_sc_NotifyPlayersInSwitchedChannel, 0, 0,
                                    players_in_channel::kSize);
  PackBlocks<kPlayerBlockSize>(
      *area, players_in_channel::kCount, players_in_channel::kBlocks,
      players_in_channel::kPerPacket, info_.clients.InOrder(),
      [&](const std::unique_ptr<TClientObject>& other,
          std::span<std::uint8_t, kPlayerBlockSize> slot) CX_EVENT_LOCKS {
        // Returning false leaves a player out of the blocks. The mover itself, players still
        // logging in or already gone, and players it cannot see are all skipped.
        if (other.get() == mover || !other->logged_in || other->left ||
            !CheckClientInView(mover, other.get())) {
          return false;
        }
        EncodePlayerBlock(*other, slot);
        return true;
      },
      [&](const net::TPacket& packet)
          CX_EVENT_LOCKS { SendNotice("CMD_sc_NotifyPlayersInSwitchedChannel", *mover, packet); });
}

}  // namespace voice
