// The channel commands: create, destroy, and change password, properties, name, topic,
// description, player limit, order, or everything at once; and the channel notices they send.
// Each handler decodes its whole payload, checks every rule, and only then changes anything.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "storage/free_base.h"
#include "voice/channel_layout.h"
#include "voice/rights.h"
#include "voice/udp_listener.h"

namespace voice {

using namespace layout;

namespace {

// Dereferences the read unchecked; each caller checks the packet size before reading.
ChannelId ChannelAt(const net::TPacket& packet, std::size_t offset) {
  return static_cast<ChannelId>(*packet.ReadU32(offset));
}

// Like ChannelAt, this relies on the caller's size check; N is the text's maximum length.
template <std::size_t N>
base::FixedText<N> TextAt(const net::TPacket& packet, std::size_t offset) {
  return *packet.ReadText<N>(offset);
}

// The single size check covers every read below; on a short packet the caller throws EReadError.
std::optional<TChannelObject> DecodeCreate(const net::TPacket& packet) {
  if (packet.Size() < channel_create::kSize) return std::nullopt;
  TChannelObject record;
  record.flags = *packet.ReadU16(channel_create::kFlags);
  record.codec = *packet.ReadU16(channel_create::kCodec);
  record.parent = ChannelAt(packet, channel_create::kParent);
  record.name = TextAt<29>(packet, channel_create::kName);
  record.topic = TextAt<29>(packet, channel_create::kTopic);
  // The description holds up to 99 characters; name, topic and password hold 29.
  record.description = TextAt<99>(packet, channel_create::kDescription);
  record.password = TextAt<29>(packet, channel_create::kPassword);
  record.order = *packet.ReadU16(channel_create::kOrder);
  record.max_users = *packet.ReadU16(channel_create::kMaxUsers);
  return record;
}

// The target channel's id plus the values sent for it; only the fields decoded below are
// meaningful in `values`.
struct ChangeAllRequest {
  ChannelId channel = kNoChannel;
  TChannelObject values;
};

// Fields are read in any order, since the one size check up front covers all their offsets.
std::optional<ChangeAllRequest> DecodeChangeAll(const net::TPacket& packet) {
  if (packet.Size() < channel_change_all::kSize) return std::nullopt;
  ChangeAllRequest request;
  request.channel = ChannelAt(packet, channel_change_all::kChannel);
  TChannelObject& v = request.values;
  v.flags = *packet.ReadU16(channel_change_all::kFlags);
  v.codec = *packet.ReadU16(channel_change_all::kCodec);
  v.name = TextAt<29>(packet, channel_change_all::kName);
  v.topic = TextAt<29>(packet, channel_change_all::kTopic);
  v.description = TextAt<99>(packet, channel_change_all::kDescription);
  v.order = *packet.ReadU16(channel_change_all::kOrder);
  v.max_users = *packet.ReadU16(channel_change_all::kMaxUsers);
  v.password = TextAt<29>(packet, channel_change_all::kPassword);
  return request;
}

// The password that change-all leaves: an empty one sent with flag 4 keeps the old password.
base::String29 ChangeAllPassword(const TChannelObject& channel, const TChannelObject& sent) {
  // Flag set and empty password: old password kept. Flag clear and empty password: password
  // cleared. A non-empty password always replaces the old one.
  if ((sent.flags & kChannelHasPassword) != 0 && sent.password.empty()) return channel.password;
  return sent.password;
}

}  // namespace

// ------------------------------------------------------------------------------ commands

void TCXUDPListener::CMD_cs_ChannelCreate(TClientObject* client, const net::TPacket& packet) {
  // Players who may not command are ignored silently, without an error packet.
  if (!MayCommand(client)) return;
  std::optional<TChannelObject> record = DecodeCreate(packet);
  if (!record) throw net::EReadError();
  TChannels& channels = *info_.channels;

  const Requester requester = RequesterOf(*client, channels);
  // Refusal codes are nonzero and 0 means allowed; the codec check comes first, and the rights
  // check runs only if the codec passed.
  int refusal = CodecRefused(info_.settings, record->codec) ? kCodecNotAllowed : 0;
  if (refusal == 0) {
    refusal = CheckCreateRights(requester, record->flags, record->parent,
                                channels.FamilyOf(record->parent), info_.settings.server_flags);
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }

  // A negative result from AddChannel is itself the error code sent back.
  const int added = channels.AddChannel(std::move(*record));
  if (added < 0) {
    SendErrorPacket(*client, added, packet);
    return;
  }
  // Taken right after the add: the ids of the channels that AddChannel took the default flag from,
  // needed both for undoing and for the notices.
  const std::vector<ChannelId> lost_default = channels.ChangedIds();
  // Only a registered channel is written to the store; a temporary one lives in memory alone.
  if (channels.FindChannel(added)->IsRegistered() && !StoreChannels()) {
    // A registered channel that the file does not hold would be gone after a crash: taken back,
    // the default flag with it, before anybody heard of it.
    channels.FindChannel(added)->flags &= static_cast<std::uint16_t>(~kChannelDefault);
    // Gives the default flag back to each channel that lost it, before the channel is deleted.
    for (ChannelId id : lost_default) {
      if (TChannelObject* other = channels.FindChannel(id)) other->flags |= kChannelDefault;
    }
    channels.DeleteChannel(added);
    SendErrorPacket(*client, kNotStored, packet);
    return;
  }
  const TChannelObject& created = *channels.FindChannel(added);
  const PlayerId creator = client->player_id;

  // Channels that lost the default flag are announced first, then the new channel.
  for (ChannelId id : lost_default) CMD_sc_NotifyChannelPropertiesChanged(id, creator);
  CMD_sc_NotifyChannelCreated(created, creator);

  // A temporary top-level channel takes its creator in, who becomes its channel admin.
  const ChannelId before = client->channel_id();
  // Only a temporary top-level channel moves its creator in; a registered or sub-channel leaves
  // the creator where it was.
  if (!created.IsRegistered() && created.IsTopLevel()) {
    channels.PlacePlayer(*client, created.id);
    Guard("CMD_sc_NotifyPlayerSwitchedChannel", [&]() CX_EVENT_LOCKS {
      CMD_sc_NotifyPlayerSwitchedChannel(creator, before, created.id);
    });
  }
  // A creator who is not a server admin and has no channel-admin right gets it for any top-level
  // channel, registered or not, and is told so.
  if (!requester.admin && (client->channel_privileges & kChannelAdmin) == 0 &&
      created.IsTopLevel()) {
    client->channel_privileges |= kChannelAdmin;
    CMD_sc_NotifyPlayerChannelPrivilegeChanged(*client, kActionServerGranted, kNumberChannelAdmin,
                                               0);
  }
  RememberChannelPrivileges(*client);
  ClearChannelUp(before, creator);
}

// Refusals are checked in order: channel found, destroy rights, no players anywhere in its tree,
// not the default channel, and finally DeleteChannel's own result.
void TCXUDPListener::CMD_cs_ChannelDestroy(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < channel_destroy::kSize) throw net::EReadError();
  const ChannelId id = ChannelAt(packet, channel_destroy::kChannel);
  TChannels& channels = *info_.channels;

  const TChannelObject* channel = channels.FindChannel(id);
  int refusal = kChannelNotFound;
  if (channel != nullptr) {
    refusal = CheckDestroyRights(RequesterOf(*client, channels), *channel, channels.FamilyOf(id));
    // No player may be left in a channel that goes: the whole tree must be empty.
    if (refusal == 0) refusal = channels.CheckChannelTreeForPlayers(id);
    if (refusal == 0 && channel->IsDefault()) refusal = kDefaultChannelFixed;
  }
  if (refusal == 0) refusal = channels.DeleteChannel(id);
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }
  // The ids are copied first, so the loop walks a fixed list; each notice runs under its own
  // Guard.
  for (ChannelId removed : std::vector<ChannelId>(channels.ChangedIds())) {
    Guard("CMD_sc_NotifyChannelDestroyed",
          [&]() CX_EVENT_LOCKS { CMD_sc_NotifyChannelDestroyed(removed, client->player_id); });
  }
}

// Needs operator rights on the channel or its family; a sub-channel may have its password cleared
// but never set.
void TCXUDPListener::CMD_cs_ChannelChangePassword(TClientObject* client,
                                                  const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < channel_text::kSize) throw net::EReadError();
  const ChannelId id = ChannelAt(packet, channel_text::kChannel);
  const base::String29 password = TextAt<29>(packet, channel_text::kText);
  TChannels& channels = *info_.channels;

  TChannelObject* channel = channels.FindChannel(id);
  int refusal = kChannelNotFound;
  if (channel != nullptr) {
    refusal = HasChannelRights(RequesterOf(*client, channels), channels.FamilyOf(id), kOperatorBits)
                  ? 0
                  : kOperatorRequired;
    if (refusal == 0 && !channel->IsTopLevel() && !password.empty()) refusal = kSubChannelPassword;
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }

  channel->password = password;
  // The password bit always follows the stored password, so an empty password clears it.
  channel->flags = FlagsWithPasswordBit(channel->flags, !password.empty());

  // The answer goes only to the requester; everyone then gets the properties notice.
  auto answer =
      NewCommandFor(*client, code::CMD_sc_ChannelChangePasswordAnswer, password_answer::kSize);
  answer->WriteU32(password_answer::kChannel, static_cast<std::uint32_t>(id));
  SendNotice("CMD_cs_ChannelChangePassword", *client, *answer);
  CMD_sc_NotifyChannelPropertiesChanged(id, client->player_id);
}

// Only top-level channels qualify; every check, including the trial store of a registration
// change, runs before anything is changed.
void TCXUDPListener::CMD_cs_ChannelChangeProperties(TClientObject* client,
                                                    const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  if (packet.Size() < channel_properties::kSize) throw net::EReadError();
  const ChannelId id = ChannelAt(packet, channel_properties::kChannel);
  const std::uint16_t flags = *packet.ReadU16(channel_properties::kFlags);
  const std::uint16_t codec = *packet.ReadU16(channel_properties::kCodec);
  TChannels& channels = *info_.channels;

  TChannelObject* channel = channels.FindChannel(id);
  const Requester requester = RequesterOf(*client, channels);
  int refusal = kChannelNotFound;
  if (channel != nullptr) {
    refusal = channel->IsTopLevel() ? 0 : kSubChannelProperties;
    if (refusal == 0 && !HasChannelRights(requester, channels.FamilyOf(id), kOperatorBits)) {
      refusal = kOperatorRequired;
    }
    if (refusal == 0) refusal = CheckFlagChange(requester.admin, *channel, flags, false);
    if (refusal == 0 && !StoreRegistration(*channel, flags)) refusal = kNotStored;
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }

  // Only when the new flags ask for default do the other channels lose it; otherwise nothing is
  // taken.
  const std::vector<ChannelId> lost_default =
      (flags & kChannelDefault) != 0 ? TakeDefaultFlag(id) : std::vector<ChannelId>();
  // The password bit sent by the client is ignored and recomputed from the channel's actual
  // password.
  channel->flags = FlagsWithPasswordBit(flags, !channel->password.empty());
  channel->codec = codec;

  for (ChannelId other : lost_default) {
    CMD_sc_NotifyChannelPropertiesChanged(other, client->player_id);
  }
  CMD_sc_NotifyChannelPropertiesChanged(id, client->player_id);
}

// Shared by the name, topic, description, player-limit and order commands: a short packet throws,
// a refusal sends the error packet and returns null, and callers then return at once.
TChannelObject* TCXUDPListener::ChannelToChange(TClientObject& client, const net::TPacket& packet,
                                                std::size_t size) {
  if (packet.Size() < size) throw net::EReadError();
  const ChannelId id = ChannelAt(packet, kCommandChannel);
  TChannels& channels = *info_.channels;
  TChannelObject* channel = channels.FindChannel(id);
  int refusal = kChannelNotFound;
  if (channel != nullptr) {
    refusal = HasChannelRights(RequesterOf(client, channels), channels.FamilyOf(id), kOperatorBits)
                  ? 0
                  : kOperatorRequired;
  }
  if (refusal != 0) {
    SendErrorPacket(client, refusal, packet);
    return nullptr;
  }
  return channel;
}

// Only the name command checks anything beyond ChannelToChange's rights check.
void TCXUDPListener::CMD_cs_ChannelChangeName(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  TChannelObject* channel = ChannelToChange(*client, packet, channel_text::kSize);
  if (channel == nullptr) return;
  const base::String29 name = TextAt<29>(packet, channel_text::kText);
  // Two channels of one name would lose one of them when the channels are stored.
  if (info_.channels->NameTakenFor(channel->id, name.view())) {
    SendErrorPacket(*client, kChannelNameInUse, packet);
    return;
  }
  channel->name = name;
  CMD_sc_NotifyChannelNameChanged(*client, *channel);
}

void TCXUDPListener::CMD_cs_ChannelChangeTopic(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  TChannelObject* channel = ChannelToChange(*client, packet, channel_text::kSize);
  if (channel == nullptr) return;
  // A topic, like a description, player limit or order, is taken as sent with no further check.
  channel->topic = TextAt<29>(packet, channel_text::kText);
  CMD_sc_NotifyChannelTopicChanged(*client, *channel);
}

void TCXUDPListener::CMD_cs_ChannelChangeDescription(TClientObject* client,
                                                     const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  TChannelObject* channel = ChannelToChange(*client, packet, channel_description::kSize);
  if (channel == nullptr) return;
  channel->description = TextAt<99>(packet, channel_description::kDescription);
  CMD_sc_NotifyChannelDescriptionChanged(*client, *channel);
}

void TCXUDPListener::CMD_cs_ChannelChangeMaxUsers(TClientObject* client,
                                                  const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  TChannelObject* channel = ChannelToChange(*client, packet, channel_u16::kSize);
  if (channel == nullptr) return;
  // Any 16-bit value is accepted as the limit.
  channel->max_users = *packet.ReadU16(channel_u16::kValue);
  CMD_sc_NotifyChannelMaxUsersChanged(*client, *channel);
}

void TCXUDPListener::CMD_cs_ChannelChangeOrder(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  TChannelObject* channel = ChannelToChange(*client, packet, channel_u16::kSize);
  if (channel == nullptr) return;
  channel->order = *packet.ReadU16(channel_u16::kValue);
  CMD_sc_NotifyChannelOrderChanged(*client, *channel);
}

// The password is settled first, then flags, rights, name clash, sub-channel password and the
// trial store are checked, each only if all earlier ones passed; ApplyChangeAll runs only when all
// passed.
void TCXUDPListener::CMD_cs_ChannelChangeAll(TClientObject* client, const net::TPacket& packet) {
  if (!MayCommand(client)) return;
  std::optional<ChangeAllRequest> request = DecodeChangeAll(packet);
  if (!request) throw net::EReadError();
  const TChannelObject& sent = request->values;
  TChannels& channels = *info_.channels;

  TChannelObject* channel = channels.FindChannel(request->channel);
  const Requester requester = RequesterOf(*client, channels);
  int refusal = kChannelNotFound;
  base::String29 password;
  if (channel != nullptr) {
    password = ChangeAllPassword(*channel, sent);
    refusal = CheckFlagChange(requester.admin, *channel, sent.flags, true);
    if (refusal == 0 &&
        !HasChannelRights(requester, channels.FamilyOf(channel->id), kOperatorBits)) {
      refusal = kOperatorRequired;
    }
    // Renaming onto another channel's name, or giving a sub-channel a password, would make the
    // stored copy lose the channel at the next store or load.
    if (refusal == 0 && !(channel->name == sent.name) &&
        channels.NameTakenFor(channel->id, sent.name.view())) {
      refusal = kChannelNameInUse;
    }
    if (refusal == 0 && !channel->IsTopLevel() && !password.empty()) {
      refusal = kSubChannelPassword;
    }
    if (refusal == 0 && !StoreRegistration(*channel, sent.flags)) refusal = kNotStored;
  }
  if (refusal != 0) {
    SendErrorPacket(*client, refusal, packet);
    return;
  }
  ApplyChangeAll(*client, *channel, sent, password);
}

// Flag, codec and password changes share one properties notice, sent last; every other changed
// field sends its own notice. Example: a request that changes only the topic sends one topic
// notice and no properties notice.
void TCXUDPListener::ApplyChangeAll(TClientObject& client, TChannelObject& channel,
                                    const TChannelObject& sent, const base::String29& password) {
  const std::uint16_t flags = FlagsWithPasswordBit(sent.flags, !password.empty());
  bool changed = false;
  if (flags != channel.flags || sent.codec != channel.codec) {
    // The channel itself may be the current default: it gets the flag back just below.
    // A new default channel takes the flag from the old one (the channel itself keeps it).
    const std::vector<ChannelId> lost_default =
        (flags & kChannelDefault) != 0 ? TakeDefaultFlag(channel.id) : std::vector<ChannelId>();
    // Channels that lost the default flag are announced before the changed channel's own notices.
    for (ChannelId other : lost_default) {
      CMD_sc_NotifyChannelPropertiesChanged(other, client.player_id);
    }
    channel.flags = flags;
    channel.codec = sent.codec;
    changed = true;
  }
  if (!(channel.name == sent.name)) {
    channel.name = sent.name;
    CMD_sc_NotifyChannelNameChanged(client, channel);
  }
  if (!(channel.description == sent.description)) {
    channel.description = sent.description;
    CMD_sc_NotifyChannelDescriptionChanged(client, channel);
  }
  if (channel.max_users != sent.max_users) {
    channel.max_users = sent.max_users;
    CMD_sc_NotifyChannelMaxUsersChanged(client, channel);
  }
  if (channel.order != sent.order) {
    channel.order = sent.order;
    CMD_sc_NotifyChannelOrderChanged(client, channel);
  }
  if (!(channel.topic == sent.topic)) {
    channel.topic = sent.topic;
    CMD_sc_NotifyChannelTopicChanged(client, channel);
  }
  if (!(channel.password == password)) {
    channel.password = password;
    changed = true;
  }
  if (changed) CMD_sc_NotifyChannelPropertiesChanged(channel.id, client.player_id);
}

// Clears the default flag on every other channel and returns their ids in List order; the keeper
// is left untouched, and the result is empty when no other channel had the flag.
std::vector<ChannelId> TCXUDPListener::TakeDefaultFlag(ChannelId keeper) {
  std::vector<ChannelId> lost;
  for (TChannelObject* other : info_.channels->List()) {
    if (other->id != keeper && other->IsDefault()) {
      other->flags &= static_cast<std::uint16_t>(~kChannelDefault);
      lost.push_back(other->id);
    }
  }
  return lost;
}

// Without a database this always succeeds; otherwise the result is whether SaveToDatabase
// succeeded.
bool TCXUDPListener::StoreChannels() {
  // Only a process without a store (unit tests, the fuzz target) has none; it keeps its channels
  // in memory alone, as it always did.
  const std::shared_ptr<storage::TFreeBase> db = storage::Database();
  return !db || info_.channels->SaveToDatabase(*db);
}

// When the unregistered bit does not change, nothing is stored. Otherwise the new bit is set just
// for the store and the old flags are restored, so a failed store leaves the channel as it was,
// and the caller applies the change.
bool TCXUDPListener::StoreRegistration(TChannelObject& channel, std::uint16_t flags) {
  if (((channel.flags ^ flags) & kChannelUnregistered) == 0) return true;
  const std::uint16_t before = channel.flags;
  // Example: old flags with the unregistered bit set and new flags without it store the channel as
  // registered, while every other bit keeps its old value.
  channel.flags = static_cast<std::uint16_t>((before & ~kChannelUnregistered) |
                                             (flags & kChannelUnregistered));
  const bool stored = StoreChannels();
  channel.flags = before;
  return stored;
}

// Stores the player's privileges for the channel it is currently in, under its login name.
void TCXUDPListener::RememberChannelPrivileges(const TClientObject& player) {
  // Only registered players are remembered: the memory is keyed by login name, and a guest has
  // none, so an entry for it could never be read back.
  if (!player.IsRegistered()) return;
  info_.channels->SetUserChannelPrivileges(
      player.channel_id(), player.login_name.view(),
      static_cast<std::uint16_t>(player.channel_privileges | kRememberedRegistered));
}

// ------------------------------------------------------------------------------- notices

void TCXUDPListener::CMD_sc_NotifyChannelCreated(const TChannelObject& channel, PlayerId creator) {
  // The whole channel block and the creator go to every player.
  auto notice =
      net::NewCommandPacket(code::CMD_sc_NotifyChannelCreated, 0, 0, channel_created::kSize);
  EncodeChannelBlock(
      channel,
      notice->MutableBytes().subspan(channel_created::kChannelBlock).first<kChannelBlockSize>());
  notice->WriteU32(channel_created::kCreator, creator);
  SendToEveryone("CMD_sc_NotifyChannelCreated", *notice);
}

// The notice carries the channel's current flags and codec and always goes to everyone; only after
// that does an unmoderated channel lose the voice state of its players.
void TCXUDPListener::CMD_sc_NotifyChannelPropertiesChanged(ChannelId id, PlayerId acting_player) {
  const TChannelObject* channel = info_.channels->FindChannel(id);
  if (channel == nullptr) return;  // never a notice about a channel that is gone
  auto notice = net::NewCommandPacket(code::CMD_sc_NotifyChannelPropertiesChanged, 0, 0,
                                      properties_changed::kSize);
  notice->WriteU32(properties_changed::kChannel, static_cast<std::uint32_t>(id));
  notice->WriteU16(properties_changed::kFlags, channel->flags);
  notice->WriteU16(properties_changed::kCodec, channel->codec);
  notice->WriteU32(properties_changed::kPlayer, acting_player);
  SendToEveryone("CMD_sc_NotifyChannelPropertiesChanged", *notice);
  if ((channel->flags & kChannelModerated) != 0) return;

  // In an unmoderated channel nobody needs voice: requests, voice and operator go.
  for (const auto& player : info_.clients.InOrder()) {
    if (player->channel_id() != id) continue;
    if ((player->player_flags & kPlayerFlagVoiceRequest) != 0) {
      player->player_flags &= ~kPlayerFlagVoiceRequest;
      CMD_sc_NotifyPlayerFlagsChanged(*player);
    }
    if ((player->channel_privileges & kChannelOperator) != 0) {
      player->channel_privileges &= static_cast<std::uint16_t>(~kChannelOperator);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(*player, kActionServerRevoked, kNumberOperator, 0);
    }
    if ((player->channel_privileges & kChannelVoice) != 0) {
      player->channel_privileges &= static_cast<std::uint16_t>(~kChannelVoice);
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(*player, kActionServerRevoked, kNumberVoice, 0);
    }
  }
}

// The channel id, the text and the actor travel in one notice, which goes out through
// SendToViewersOf with the actor.
void TCXUDPListener::NotifyChannelText(std::string_view name, std::int32_t command,
                                       const TClientObject& actor, const TChannelObject& channel,
                                       const base::String29& text) {
  auto notice = net::NewCommandPacket(command, 0, 0, text_changed::kSize);
  notice->WriteU32(text_changed::kChannel, static_cast<std::uint32_t>(channel.id));
  notice->WriteText(text_changed::kText, text);
  notice->WriteU32(text_changed::kPlayer, actor.player_id);
  SendToViewersOf(name, actor, *notice);
}

// The same as NotifyChannelText, with a 16-bit value in place of the text.
void TCXUDPListener::NotifyChannelU16(std::string_view name, std::int32_t command,
                                      const TClientObject& actor, const TChannelObject& channel,
                                      std::uint16_t value) {
  auto notice = net::NewCommandPacket(command, 0, 0, u16_changed::kSize);
  notice->WriteU32(u16_changed::kChannel, static_cast<std::uint32_t>(channel.id));
  notice->WriteU16(u16_changed::kValue, value);
  notice->WriteU32(u16_changed::kPlayer, actor.player_id);
  SendToViewersOf(name, actor, *notice);
}

void TCXUDPListener::CMD_sc_NotifyChannelNameChanged(const TClientObject& actor,
                                                     const TChannelObject& channel) {
  NotifyChannelText("CMD_sc_NotifyChannelNameChanged", code::CMD_sc_NotifyChannelNameChanged, actor,
                    channel, channel.name);
}

void TCXUDPListener::CMD_sc_NotifyChannelTopicChanged(const TClientObject& actor,
                                                      const TChannelObject& channel) {
  NotifyChannelText("CMD_sc_NotifyChannelTopicChanged", code::CMD_sc_NotifyChannelTopicChanged,
                    actor, channel, channel.topic);
}

// Built apart from NotifyChannelText, because the description is 99 characters and that helper
// takes a 29-character text.
void TCXUDPListener::CMD_sc_NotifyChannelDescriptionChanged(const TClientObject& actor,
                                                            const TChannelObject& channel) {
  auto notice = net::NewCommandPacket(code::CMD_sc_NotifyChannelDescriptionChanged, 0, 0,
                                      description_changed::kSize);
  notice->WriteU32(description_changed::kChannel, static_cast<std::uint32_t>(channel.id));
  notice->WriteText(description_changed::kDescription, channel.description);
  notice->WriteU32(description_changed::kPlayer, actor.player_id);
  SendToViewersOf("CMD_sc_NotifyChannelDescriptionChanged", actor, *notice);
}

void TCXUDPListener::CMD_sc_NotifyChannelMaxUsersChanged(const TClientObject& actor,
                                                         const TChannelObject& channel) {
  NotifyChannelU16("CMD_sc_NotifyChannelMaxUsersChanged", code::CMD_sc_NotifyChannelMaxUsersChanged,
                   actor, channel, channel.max_users);
}

void TCXUDPListener::CMD_sc_NotifyChannelOrderChanged(const TClientObject& actor,
                                                      const TChannelObject& channel) {
  NotifyChannelU16("CMD_sc_NotifyChannelOrderChanged", code::CMD_sc_NotifyChannelOrderChanged,
                   actor, channel, channel.order);
}

}  // namespace voice
