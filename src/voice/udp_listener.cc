// The listener's event loop, dispatch and shared handler tools.
#include "voice/udp_listener.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "storage/free_base.h"

namespace voice {

using base::MessageDepth;
using base::MessageType;

namespace {

// The port never changes while a listener lives: changed settings take effect by a restart,
// which makes a new listener.
std::int32_t PortOf(ServerInfo& info) {
  base::MutexLock lock(info.clients.mutex());
  return info.settings.server_udp_port;
}

}  // namespace

TCXUDPListener::TCXUDPListener(ServerInfo& info)
    : info_(info), buffer_(*info.packet_buffer), port_(PortOf(info)) {}

TCXUDPListener::~TCXUDPListener() { Stop(); }

std::function<void()> TCXUDPListener::ServeOn(net::EventLoop& loop) {
  task_ = net::LoopTask::Make(loop, [this] { return Pass(); });
  return [task = task_] { task->Wake(); };
}

void TCXUDPListener::Start() {
  if (task_) task_->Wake();
}

void TCXUDPListener::Stop() {
  if (task_) task_->Stop();
}

void TCXUDPListener::LogHandlerError(std::string_view name, std::string_view message) {
  base::Log(MessageType::kError, MessageDepth::kAll, "UDP Listener",
            "SP: " + std::to_string(port_) + " " + std::string(name) +
                " Exception: " + std::string(message));
}

std::span<const TCXUDPListener::CommandEntry> TCXUDPListener::CommandTable() {
  // Each command written once: its code, its log name and its handler carry the same name.
#define CX_COMMAND(name) \
  CommandEntry { code::name, #name, &TCXUDPListener::name }
  static constexpr CommandEntry kTable[] = {
      CX_COMMAND(CMD_cs_LoginStep3),
      CX_COMMAND(CMD_cs_ChannelCreate),
      CX_COMMAND(CMD_cs_ChannelChangePassword),
      CX_COMMAND(CMD_cs_ChannelChangeProperties),
      CX_COMMAND(CMD_cs_ChannelChangeName),
      CX_COMMAND(CMD_cs_ChannelChangeTopic),
      CX_COMMAND(CMD_cs_ChannelChangeDescription),
      CX_COMMAND(CMD_cs_ChannelDestroy),
      CX_COMMAND(CMD_cs_ChannelChangeMaxUsers),
      CX_COMMAND(CMD_cs_ChannelChangeAll),
      CX_COMMAND(CMD_cs_ChannelChangeOrder),
      CX_COMMAND(CMD_cs_PlayerQuit),
      CX_COMMAND(CMD_cs_PlayerKick),
      CX_COMMAND(CMD_cs_PlayerKickFromChannel),
      CX_COMMAND(CMD_cs_PlayerChannelSwitch),
      CX_COMMAND(CMD_cs_PlayerFlagsChanged),
      CX_COMMAND(CMD_cs_PlayerRequestVoice),
      CX_COMMAND(CMD_cs_PlayerChangeChannelPrivilege),
      CX_COMMAND(CMD_cs_PlayerChangePrivilege),
      CX_COMMAND(CMD_cs_PlayerRegister),
      CX_COMMAND(CMD_cs_PlayerAdminRegister),
      CX_COMMAND(CMD_cs_InfoRequestPlayerConnectionInfoOnId),
      CX_COMMAND(CMD_cs_InfoRequestServerInfo),
      CX_COMMAND(CMD_cs_InfoSendText),
  };
#undef CX_COMMAND
  static_assert(std::is_sorted(std::begin(kTable), std::end(kTable),
                               [](const auto& a, const auto& b) { return a.code < b.code; }),
                "the dispatch searches the table by code");
  return kTable;
}

void TCXUDPListener::LoadChannels() {
  base::MutexLock channels_lock(info_.channels_mutex);
  std::shared_ptr<storage::TFreeBase> db = storage::Database();
  if (!db || !info_.channels->LoadFromDatabase(*db)) {
    if (info_.channels->Count() == 0) info_.channels->CreateDefaultChannel();
  }
}

std::int32_t TCXUDPListener::CommandQueueMaxFor(ServerInfo& info) {
  base::MutexLock lock(info.clients.mutex());
  // When everybody logs in at once, each player is sent one notice for every other player who
  // comes after it; leaving at once, one more each. Room for both, over the usual bound.
  return static_cast<std::int32_t>(net::kConnectionQueueMax + 2 * info.settings.server_max_users);
}

std::chrono::milliseconds TCXUDPListener::Pass() {
  if (!loaded_) {
    loaded_ = true;
    buffer_.SetCommandQueueMax(CommandQueueMaxFor(info_));
    Guard("LoadChannels", [&] { LoadChannels(); });
  }
  // Every failure inside one pass is logged and the next event served: the voice server must
  // outlive any one bad packet or event.
  for (int served = 0; served < kEventsPerPass; ++served) {
    std::chrono::milliseconds wait{0};
    std::optional<net::BufferEvent> event;
    Guard("TCXUDPListener.Execute", [&] { event = buffer_.PollEvent(&wait); });
    if (!event) return wait;
    if (event->kind == net::BufferEventKind::kTerminated) return net::LoopTask::kIdle;
    ServeEvent(std::move(*event));
  }
  return std::chrono::milliseconds{0};
}

void TCXUDPListener::ServeEvent(net::BufferEvent event) {
  base::MutexLock clients_lock(info_.clients.mutex());
  base::MutexLock channels_lock(info_.channels_mutex);
  Guard("TCXUDPListener.Execute", [&]() CX_EVENT_LOCKS { HandleEvent(event); });
}

void TCXUDPListener::HandleEvent(net::BufferEvent& event) {
  TClientObject* client = info_.clients.Find(event.player_id);
  disconnect_ = false;
  switch (event.kind) {
    case net::BufferEventKind::kPacket:
      if (client) client->last_activity = base::Now();
      if (event.packet) HandlePacket(client, *event.packet);
      break;
    case net::BufferEventKind::kTimedOut:
      RemovePlayer(event.player_id, kLeftTimedOut);
      return;
    case net::BufferEventKind::kClosed:
      disconnect_ = true;
      break;
    case net::BufferEventKind::kTerminated:
      return;
  }
  if (disconnect_) RemovePlayer(event.player_id, kLeftQuit);
}

void TCXUDPListener::RemovePlayer(std::uint32_t player_id, std::uint16_t reason) {
  // The notice may fail (a full queue); the player goes all the same.
  if (info_.clients.Find(player_id)) {
    Guard("CMD_sc_NotifyPlayerLeftScope", [&]() CX_EVENT_LOCKS {
      CMD_sc_NotifyPlayerLeftScope(player_id, reason, base::String29(), 0);
    });
    if (std::unique_ptr<TClientObject> gone = info_.clients.Remove(player_id)) {
      info_.channels->RemovePlayer(*gone);
    }
  }
  buffer_.RemoveConnection(player_id);
  ClearChannelUp(kNoChannel, 0);
}

void TCXUDPListener::HandlePacket(TClientObject* client, const net::TPacket& packet) {
  switch (packet.Class()) {
    case net::wire::PacketClass::kClientVoice:
      Guard("ProgressVoiceData", [&]() CX_EVENT_LOCKS { ProgressVoiceData(client, packet); });
      break;
    case net::wire::PacketClass::kControl:
      if (packet.ReadU16(net::wire::kControlTypeOffset) ==
          static_cast<std::uint16_t>(net::wire::ControlType::kLoginRequest)) {
        Guard("CMD_cs_LoginStep1", [&]() CX_EVENT_LOCKS { CMD_cs_LoginStep1(packet); });
      }
      break;
    case net::wire::PacketClass::kCommand:
      DispatchCommand(client, packet);
      break;
    default:
      break;
  }
}

void TCXUDPListener::DispatchCommand(TClientObject* client, const net::TPacket& packet) {
  const auto code =
      static_cast<std::int16_t>(packet.ReadU16(net::wire::kCommandCodeOffset).value_or(0));
  const std::span<const CommandEntry> table = CommandTable();
  const auto entry = std::lower_bound(table.begin(), table.end(), code,
                                      [](const CommandEntry& e, int c) { return e.code < c; });
  // Unknown codes were acknowledged by the buffer and are otherwise ignored.
  if (entry == table.end() || entry->code != code) return;
  Guard(entry->name, [&]() CX_EVENT_LOCKS { (this->*entry->handler)(client, packet); });
}

std::unique_ptr<net::TPacket> TCXUDPListener::NewCommandFor(const TClientObject& client,
                                                            std::int32_t command,
                                                            std::size_t size) {
  return net::NewCommandPacket(command, client.connection_id, client.player_id, size);
}

void TCXUDPListener::Send(std::unique_ptr<net::TPacket> packet, bool close_after) {
  buffer_.SendPacket(std::move(packet), close_after);
}

void TCXUDPListener::Send(std::vector<std::unique_ptr<net::TPacket>>& packets) {
  buffer_.SendPackets(packets);  // takes every packet, even when it raises
  packets.clear();
}

void TCXUDPListener::WriteServerVersion(net::TPacket& packet, std::size_t at) const {
  for (const std::uint16_t part : {info_.settings.version_major, info_.settings.version_minor,
                                   info_.settings.version_release, info_.settings.version_build}) {
    packet.WriteU16(at, part);
    at += sizeof part;
  }
}

void TCXUDPListener::SendErrorPacket(const TClientObject& client, std::int32_t error_code,
                                     const net::TPacket& failed) {
  auto packet = NewCommandFor(client, error_code, layout::error_packet::kSize);
  packet->WriteU16(layout::error_packet::kFailedCode,
                   failed.ReadU16(net::wire::kCommandCodeOffset).value_or(0));
  packet->WriteU32(layout::error_packet::kFailedSequence,
                   failed.ReadU32(net::wire::kCommandSequenceOffset).value_or(0));
  Send(std::move(packet));
}

void TCXUDPListener::RemoveAllClients() {
  base::MutexLock clients_lock(info_.clients.mutex());
  base::MutexLock channels_lock(info_.channels_mutex);
  while (!info_.clients.empty()) {
    TClientObject& client = *info_.clients.InOrder().back();
    client.left = true;
    try {
      auto notice =
          NewCommandFor(client, code::CMD_sc_NotifyPlayerLeftScope, layout::left_scope::kSize);
      notice->WriteU32(layout::left_scope::kPlayer, client.player_id);
      notice->WriteU16(layout::left_scope::kReason, kLeftServerStopping);
      Send(std::move(notice), true);
    } catch (...) {
      // The client is going anyway; a closing connection refuses further packets.
    }
    std::unique_ptr<TClientObject> gone = info_.clients.Remove(client.player_id);
    info_.channels->RemovePlayer(*gone);
  }
}

}  // namespace voice
