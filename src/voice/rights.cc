#include "voice/rights.h"

namespace voice {

Requester RequesterOf(const TClientObject& client, const TChannels& channels) {
  return Requester{client.IsServerAdmin(), client.channel_privileges,
                   channels.FamilyOf(client.channel_id())};
}

bool HasChannelRights(const Requester& requester, ChannelId target_family, std::uint16_t bits) {
  if (requester.admin) return true;
  if ((requester.channel_privileges & bits) == 0) return false;
  return target_family != kNoChannel && target_family == requester.family;
}

int CheckCreateRights(const Requester& requester, std::uint16_t flags, ChannelId parent,
                      ChannelId parent_family, std::uint16_t server_flags) {
  if (requester.admin) return 0;
  if ((flags & kChannelUnregistered) == 0 || (flags & kChannelDefault) != 0) {
    return kAdminRequired;
  }
  if (parent == kNoChannel) {
    return (server_flags & kServerFlagAnyoneRegistersChannels) != 0 ? 0 : kAdminRequired;
  }
  if (parent_family == kNoChannel) {
    // The parent is not there, so it has no family to be scoped to: the requester's own channel
    // admin rights decide, and adding the channel then answers that the parent is missing.
    return (requester.channel_privileges & kChannelAdminBits) != 0 ? 0 : kChannelAdminRequired;
  }
  return HasChannelRights(requester, parent_family, kChannelAdminBits) ? 0 : kChannelAdminRequired;
}

int CheckDestroyRights(const Requester& requester, const TChannelObject& channel,
                       ChannelId family) {
  if (requester.admin) return 0;
  if (channel.IsTopLevel()) return kAdminRequired;
  return HasChannelRights(requester, family, kChannelAdminBits) ? 0 : kChannelAdminRequired;
}

int CheckFlagChange(bool admin, const TChannelObject& channel, std::uint16_t new_flags,
                    bool change_all) {
  const bool wants_default = (new_flags & kChannelDefault) != 0;
  if (channel.IsDefault() && !wants_default) return kDefaultChannelFixed;
  if (admin) return 0;
  if (wants_default && (change_all || !channel.IsDefault())) return kAdminRequired;
  if (((new_flags ^ channel.flags) & kChannelUnregistered) != 0) return kAdminRequired;
  return 0;
}

std::uint16_t FlagsWithPasswordBit(std::uint16_t sent, bool has_password) {
  const auto without = static_cast<std::uint16_t>(sent & ~kChannelHasPassword);
  return has_password ? static_cast<std::uint16_t>(without | kChannelHasPassword) : without;
}

bool CodecRefused(const ServerSettings& settings, std::uint16_t codec) {
  switch (codec) {
    case kCodecCelp51:
      return !settings.allow_codec_celp51;
    case kCodecCelp63:
      return !settings.allow_codec_celp63;
    case kCodecGsm148:
      return !settings.allow_codec_gsm148;
    case kCodecGsm164:
      return !settings.allow_codec_gsm164;
    case kCodecWindowsCelp52:
      return !settings.allow_codec_windows_celp52;
    default:
      return false;
  }
}

std::uint16_t ApplyPrivilegeAction(std::uint16_t word, std::uint8_t action, std::uint8_t number) {
  const auto bit = static_cast<std::uint16_t>(1u << number);
  if (action == kActionGranted) return static_cast<std::uint16_t>(word | bit);
  if (action == kActionRevoked) return static_cast<std::uint16_t>(word & ~bit);
  return word;
}

int CheckChannelPrivilegeChange(const TClientObject& target, std::uint8_t action,
                                std::uint8_t number) {
  if (action == kActionGranted) {
    const std::uint16_t have = target.channel_privileges;
    if (number == kNumberChannelAdmin && (have & kChannelAdmin) != 0) return kAlreadyChannelAdmin;
    if (number == kNumberOperator && (have & kChannelOperator) != 0) return kAlreadyOperator;
    if (number == kNumberVoice && (have & kChannelVoice) != 0) return kAlreadyVoice;
  }
  if ((number == kNumberAutoOperator || number == kNumberAutoVoice) && !target.IsRegistered()) {
    return kAutoNeedsRegistered;
  }
  return 0;
}

std::uint16_t EnteringPrivileges(std::uint16_t remembered) {
  std::uint16_t privileges = remembered;
  if ((privileges & kChannelAutoOperator) != 0) privileges |= kChannelOperator;
  if ((privileges & kChannelAutoVoice) != 0) privileges |= kChannelVoice;
  return privileges;
}

bool KeepsFamilyFlag(const TChannelObject& from, const TChannelObject& to) {
  return from.parent == to.id || from.parent == to.parent || to.parent == from.id;
}

}  // namespace voice
