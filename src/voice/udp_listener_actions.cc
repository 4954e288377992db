// The operator actions: kicks, moves and server texts that the console and the web
// administration ask for. Each runs under the listener's two locks, as an event does, through
// the same steps as the players' own commands, with the server (player 0) as the actor.
#include <string>

#include "voice/player_layout.h"
#include "voice/udp_listener.h"

namespace voice {

using namespace layout;

namespace {

// A server text names its sender "SERVER" and passes 255 where a player's message passes on
// the tag of its request.
constexpr std::string_view kServerTextSender = "SERVER";
constexpr std::uint32_t kServerTextTag = 255;

}  // namespace

template <typename Fn>
TCXUDPListener::ActionRefusal TCXUDPListener::RunAction(std::string_view name, Fn&& fn) {
  base::MutexLock clients_lock(info_.clients.mutex());
  base::MutexLock channels_lock(info_.channels_mutex);
  try {
    if (!info_.channels) return ActionRefusal::kFailed;
    return fn();
  } catch (const std::exception& e) {
    LogHandlerError(name, e.what());
  } catch (...) {
    LogHandlerError(name, "unknown error");
  }
  return ActionRefusal::kFailed;
}

TClientObject* TCXUDPListener::ActivePlayer(PlayerId id) {
  TClientObject* player = info_.clients.Find(id);
  return MayCommand(player) ? player : nullptr;
}

TCXUDPListener::ActionRefusal TCXUDPListener::KickFromServer(PlayerId player,
                                                             std::string_view reason) {
  return RunAction("KickFromServer", [&]() CX_EVENT_LOCKS {
    if (ActivePlayer(player) == nullptr) return ActionRefusal::kUnknownPlayer;
    CMD_sc_NotifyPlayerLeftScope(player, kLeftKicked, base::String29(reason), 0);
    return ActionRefusal::kNone;
  });
}

TCXUDPListener::ActionRefusal TCXUDPListener::KickFromChannel(PlayerId player,
                                                              std::string_view reason) {
  return RunAction("KickFromChannel", [&]() CX_EVENT_LOCKS {
    TClientObject* target = ActivePlayer(player);
    if (target == nullptr) return ActionRefusal::kUnknownPlayer;
    return KickToDefaultChannel(*target, base::String29(reason), 0)
               ? ActionRefusal::kNone
               : ActionRefusal::kNoDefaultChannel;
  });
}

TCXUDPListener::ActionRefusal TCXUDPListener::MoveToChannel(PlayerId player, ChannelId channel) {
  return RunAction("MoveToChannel", [&]() CX_EVENT_LOCKS {
    TClientObject* target = ActivePlayer(player);
    if (target == nullptr) return ActionRefusal::kUnknownPlayer;
    const TChannelObject* into = info_.channels->FindChannel(channel);
    if (into == nullptr) return ActionRefusal::kUnknownChannel;
    if (target->channel_id() == channel) return ActionRefusal::kAlreadyThere;
    MoveIntoChannel(*target, *into);
    return ActionRefusal::kNone;
  });
}

TCXUDPListener::ActionRefusal TCXUDPListener::SendServerText(std::string_view text,
                                                             TextRecipients to) {
  return RunAction("SendServerText", [&]() CX_EVENT_LOCKS {
    using Kind = TextRecipients::Kind;
    if (to.kind == Kind::kPlayer && ActivePlayer(static_cast<PlayerId>(to.id)) == nullptr) {
      return ActionRefusal::kUnknownPlayer;
    }
    if (to.kind == Kind::kChannel && info_.channels->FindChannel(to.id) == nullptr) {
      return ActionRefusal::kUnknownChannel;
    }
    auto notice =
        net::NewCommandPacket(code::CMD_sc_NotifyTextMessage, 0, 0, text_message::kSize);
    notice->WriteText(text_message::kMessage, base::String255(text));
    notice->WriteU32(text_message::kTag, kServerTextTag);
    notice->WriteText(text_message::kSender, base::String29(kServerTextSender));
    for (const auto& recipient : info_.clients.InOrder()) {
      const bool addressed =
          to.kind == Kind::kEveryone ||
          (to.kind == Kind::kChannel && recipient->channel_id() == to.id) ||
          (to.kind == Kind::kPlayer && recipient->player_id == static_cast<PlayerId>(to.id));
      // SendNotice skips a player still logging in or leaving, as the players' own texts do.
      if (addressed) SendNotice("CMD_sc_NotifyTextMessage", *recipient, *notice);
    }
    return ActionRefusal::kNone;
  });
}

}  // namespace voice
