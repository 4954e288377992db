// Voice forwarding: every client voice packet is relayed, its voice bytes untouched, as one server
// voice packet per listener. Who listens depends on the target byte: the speaker's channel (0),
// the speaker's channel checked against its parent (2), or a whisper target list (1).
//
// This is the path the server exists for, so per voice packet it reads the voice bytes straight
// out of the received packet, finds listeners through the channel's member list (not a scan of
// every player), allocates nothing but the relayed packets themselves, and hands the whole batch
// to the packet buffer under one lock.
#include <algorithm>

#include "base/log.h"
#include "net/fifo_list.h"
#include "voice/udp_listener.h"
#include "voice/voice_layout.h"

namespace voice {

using namespace layout;

namespace {

// Player flag by which a player refuses whispers.
constexpr std::uint32_t kPlayerFlagNoWhispers = 4;

void VoiceWarning(std::string_view text) {
  base::Log(base::MessageType::kWarning, base::MessageDepth::kAll, "UDP VOICE", text);
}

}  // namespace

void TCXUDPListener::ProgressVoiceData(TClientObject* speaker, const net::TPacket& packet) {
  switch (packet.ReadU8(net::wire::kVoiceTargetOffset).value_or(0xFF)) {
    case kTargetChannel:
      Guard("ProgressVoiceData_SendVoiceDataToChannel",
            [&]() CX_EVENT_LOCKS { ProgressVoiceData_SendVoiceDataToChannel(speaker, packet); });
      break;
    case kTargetParentChannel:
      Guard("ProgressVoiceData_SendVoiceDataToParentChannel", [&]() CX_EVENT_LOCKS {
        ProgressVoiceData_SendVoiceDataToParentChannel(speaker, packet);
      });
      break;
    case kTargetWhisper:
      Guard("ProgressVoiceData_SendVoiceDataWhisper",
            [&]() CX_EVENT_LOCKS { ProgressVoiceData_SendVoiceDataWhisper(speaker, packet); });
      break;
    default:
      break;  // unknown targets are dropped without a word
  }
}

bool TCXUDPListener::CheckPlayerCanSpeakToChannel(const TClientObject* player,
                                                  const TChannelObject* channel) {
  if (!player || !channel) return false;
  if ((info_.settings.server_type & kServerTypePublic) && player->channel_id() != channel->id) {
    // On a public server a player reaches only its own channel, its siblings (top-level channels
    // are all siblings) and its own channel's parent.
    const TChannelObject* own = info_.channels->FindChannel(player->channel_id());
    if (!own) return false;
    if (own->parent != channel->parent && own->parent != channel->id) return false;
  }
  if (channel->flags & kChannelModerated) {
    constexpr std::uint16_t kMayTalk = kChannelAdmin | kChannelOperator | kChannelVoice;
    if ((player->channel_privileges & kMayTalk) == 0 && !player->IsServerAdmin()) return false;
  }
  return true;
}

void TCXUDPListener::ProgressVoiceData_SendVoiceDataToChannel(const TClientObject* speaker,
                                                              const net::TPacket& packet) {
  if (packet.Size() <= net::wire::kClientVoiceDataOffset) {
    VoiceWarning(
        "TCXUDPListener.ProgressVoiceData_SendVoiceDataToChannel, unable to allocate memory");
    return;
  }
  if (!speaker || !speaker->logged_in) return;
  const TChannelObject* channel = info_.channels->FindChannel(speaker->channel_id());
  if (!CheckPlayerCanSpeakToChannel(speaker, channel)) return;
  RelayToChannelMembers(*speaker, packet, channel->id);
}

void TCXUDPListener::ProgressVoiceData_SendVoiceDataToParentChannel(const TClientObject* speaker,
                                                                    const net::TPacket& packet) {
  if (packet.Size() <= net::wire::kClientVoiceDataOffset) {
    VoiceWarning(
        "TCXUDPListener.ProgressVoiceData_SendVoiceDataToParentChannel, unable to allocate memory");
    return;
  }
  const TChannelObject* channel =
      speaker ? info_.channels->FindChannel(speaker->channel_id()) : nullptr;
  const TChannelObject* parent = channel ? info_.channels->FindChannel(channel->parent) : nullptr;
  if (!parent) {
    VoiceWarning(
        "TCXUDPListener.ProgressVoiceData_SendVoiceDataToParentChannel, unable to get "
        "parentchannel");
    return;
  }
  if (!speaker->logged_in || !CheckPlayerCanSpeakToChannel(speaker, parent)) return;
  // The right to speak is checked against the parent; the listeners are those of the speaker's
  // own channel, as in channel mode.
  RelayToChannelMembers(*speaker, packet, channel->id);
}

void TCXUDPListener::ProgressVoiceData_SendVoiceDataWhisper(const TClientObject* speaker,
                                                            const net::TPacket& packet) {
  // A packet too short for its count or its target list is malformed: reading it raises the
  // stream's read error, which the caller logs.
  const std::optional<std::uint8_t> count = packet.ReadU8(whisper::kCount);
  if (!count) throw net::EReadError();
  if (*count == 0) return;
  const std::size_t voice_offset = whisper::kTargets + whisper::kTargetSize * *count;
  if (packet.Size() < voice_offset) throw net::EReadError();
  if (packet.Size() == voice_offset) {
    // The same text as the parent-channel mode: existing log readers look for it.
    VoiceWarning(
        "TCXUDPListener.ProgressVoiceData_SendVoiceDataToParentChannel, unable to allocate memory");
    return;
  }
  if (!speaker) return;

  // The recipients in target order; a player named twice, or named and reached through a
  // channel, is listed (and served) twice. A channel named again adds nobody: otherwise one
  // datagram of 255 targets naming a full channel would make the server build and send 255
  // copies for each of its players, an amplification nobody needs. So one whisper reaches at
  // most 255 named players plus every player once.
  whisper_recipients_.clear();
  whisper_channels_.clear();
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t at = whisper::kTargets + whisper::kTargetSize * i;
    const std::uint8_t kind = *packet.ReadU8(at + whisper::kTargetKind);
    const std::uint32_t id = *packet.ReadU32(at + whisper::kTargetId);
    if (kind == whisper::kToPlayer) {
      if (id != speaker->player_id) whisper_recipients_.push_back({id, whisper::kToPlayer});
    } else if (kind == whisper::kToChannel) {
      const TChannelObject* channel = info_.channels->FindChannel(static_cast<ChannelId>(id));
      if (!CheckPlayerCanSpeakToChannel(speaker, channel)) continue;
      if (std::find(whisper_channels_.begin(), whisper_channels_.end(), channel->id) !=
          whisper_channels_.end()) {
        continue;
      }
      whisper_channels_.push_back(channel->id);
      for (PlayerId member : info_.channels->Members(channel->id)) {
        if (member != speaker->player_id) {
          whisper_recipients_.push_back({member, whisper::kToChannel});
        }
      }
    }
  }

  for (const WhisperRecipient& recipient : whisper_recipients_) {
    const TClientObject* listener = info_.clients.Find(recipient.player_id);
    if (!listener || !listener->logged_in || (listener->player_flags & kPlayerFlagNoWhispers)) {
      continue;
    }
    AddRelay(packet, voice_offset, recipient.kind, speaker->player_id, listener->player_id);
  }
  FlushVoiceBatch();
}

void TCXUDPListener::RelayToChannelMembers(const TClientObject& speaker, const net::TPacket& packet,
                                           ChannelId channel) {
  const std::uint8_t target = *packet.ReadU8(net::wire::kVoiceTargetOffset);
  // No member's client object is read: the buffer skips every listener whose connection is not
  // connected, and a connection is connected only once the last login step, which makes its
  // player logged in, has been acknowledged. A fan-out then reads nothing per listener but the
  // member list and the listener's connection.
  for (PlayerId member : info_.channels->Members(channel)) {
    if (member == speaker.player_id) continue;
    AddRelay(packet, net::wire::kClientVoiceDataOffset, target, speaker.player_id, member);
  }
  FlushVoiceBatch();
}

void TCXUDPListener::AddRelay(const net::TPacket& packet, std::size_t voice_offset,
                              std::uint8_t target, PlayerId speaker, PlayerId listener) {
  constexpr std::uint32_t kStampedByTheConnection = 0;
  if (voice_spares_.empty()) {
    voice_batch_.push_back(net::NewServerVoicePacket(packet, voice_offset, target, speaker,
                                                     kStampedByTheConnection, listener));
    return;
  }
  std::unique_ptr<net::TPacket> relay = std::move(voice_spares_.back());
  voice_spares_.pop_back();
  net::FillServerVoicePacket(*relay, packet, voice_offset, target, speaker,
                             kStampedByTheConnection, listener);
  voice_batch_.push_back(std::move(relay));
}

void TCXUDPListener::FlushVoiceBatch() {
  if (voice_batch_.empty()) return;
  net::VoiceQueueResult result;
  try {
    // The buffer hands back as many sent relays as it queued, for the next voice packet, and
    // lets go at once those that nothing waits ahead of.
    result = buffer_.SendVoicePackets(voice_batch_, &voice_spares_,
                                      voice_send_ ? &voice_now_ : nullptr);
    if (!voice_now_.empty()) {
      voice_datagrams_.clear();
      for (const auto& relay : voice_now_) {
        voice_datagrams_.push_back({relay->Bytes(), relay->Peer().ipv4_be, relay->Peer().port});
      }
      voice_send_(voice_datagrams_);
    }
  } catch (...) {
    voice_batch_.clear();
    voice_now_.clear();
    throw;
  }
  for (std::unique_ptr<net::TPacket>& sent : voice_now_) {
    if (voice_spares_.size() >= net::TCustomPacketBuffer::kMaxSparePackets) break;
    voice_spares_.push_back(std::move(sent));
  }
  voice_now_.clear();
  // Relays the buffer did not take (listeners not connected) are kept for reuse too; the batch
  // keeps its capacity for the next voice packet.
  for (std::unique_ptr<net::TPacket>& skipped : voice_batch_) {
    if (skipped && voice_spares_.size() < net::TCustomPacketBuffer::kMaxSparePackets) {
      voice_spares_.push_back(std::move(skipped));
    }
  }
  voice_batch_.clear();
  // A listener whose voice queue is full misses this packet but does not cost the others theirs;
  // the failure is still reported once, as a failed relay is.
  if (result.queue_full > 0) net::fifo_detail::ThrowFull();
}

}  // namespace voice
