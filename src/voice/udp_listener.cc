// The listener's event loop, dispatch and shared handler tools.
#include "voice/udp_listener.h"

#include <exception>
#include <mutex>

#include "base/log.h"
#include "storage/free_base.h"

namespace voice {

using base::MessageDepth;
using base::MessageType;

TCXUDPListener::TCXUDPListener(ServerInfo& info) : info_(info), buffer_(*info.packet_buffer) {}

TCXUDPListener::~TCXUDPListener() { Join(); }

void TCXUDPListener::Start() {
  buffer_.ThreadStarted(BufferThread::kListener);
  thread_ = std::jthread([this] { Execute(); });
}

void TCXUDPListener::Join() {
  if (thread_.joinable()) thread_.join();
}

void TCXUDPListener::LogHandlerError(std::string_view name, std::string_view message) {
  base::Log(MessageType::kError, MessageDepth::kAll, "UDP Listener",
            "SP: " + std::to_string(info_.settings.server_udp_port) + " " + std::string(name) +
                " Exception: " + std::string(message));
}

void TCXUDPListener::Execute() {
  try {
    {
      std::lock_guard channels_lock(info_.channels_mutex);
      std::shared_ptr<storage::TFreeBase> db = storage::Database();
      if (!db || !info_.channels->LoadFromDatabase(*db)) {
        if (info_.channels->Count() == 0) info_.channels->CreateDefaultChannel();
      }
    }
    for (;;) {
      BufferEvent event = buffer_.WaitForEvent();
      if (event.kind == BufferEventKind::kTerminated) break;
      auto clients_lock = info_.clients.Lock();
      std::lock_guard channels_lock(info_.channels_mutex);
      HandleEvent(event);
    }
  } catch (const std::exception& e) {
    LogHandlerError("TCXUDPListener.Execute", e.what());
  } catch (...) {
    LogHandlerError("TCXUDPListener.Execute", "unknown error");
  }
  buffer_.ThreadFinished(BufferThread::kListener);
}

void TCXUDPListener::HandleEvent(BufferEvent& event) {
  TClientObject* client = info_.clients.Find(event.player_id);
  disconnect_ = false;
  switch (event.kind) {
    case BufferEventKind::kPacket:
      if (client) client->last_activity = base::Now();
      HandlePacket(client, std::move(event.packet));
      break;
    case BufferEventKind::kTimedOut:
      RemovePlayer(event.player_id, kLeftTimedOut);
      return;
    case BufferEventKind::kClosed:
      disconnect_ = true;
      break;
    case BufferEventKind::kTerminated:
      return;
  }
  if (disconnect_) RemovePlayer(event.player_id, kLeftQuit);
}

void TCXUDPListener::RemovePlayer(std::uint32_t player_id, std::uint16_t reason) {
  if (info_.clients.Find(player_id)) {
    Guard("CMD_sc_NotifyPlayerLeftScope",
          [&] { CMD_sc_NotifyPlayerLeftScope(player_id, reason, String29(), 0); });
    if (std::unique_ptr<TClientObject> gone = info_.clients.Remove(player_id)) {
      info_.channels->RemovePlayer(*gone);
    }
  }
  buffer_.RemoveConnection(player_id);
  ClearChannelUp(kNoChannel, 0);
}

void TCXUDPListener::HandlePacket(TClientObject* client, std::unique_ptr<TPacket> packet) {
  if (!packet) return;
  switch (packet->Class()) {
    case wire::PacketClass::kClientVoice:
      Guard("ProgressVoiceData", [&] { ProgressVoiceData(client, *packet); });
      break;
    case wire::PacketClass::kControl:
      if (packet->ReadU16(wire::kControlTypeOffset) ==
          static_cast<std::uint16_t>(wire::ControlType::kLoginRequest)) {
        Guard("CMD_cs_LoginStep1", [&] { CMD_cs_LoginStep1(*packet); });
      }
      break;
    case wire::PacketClass::kCommand:
      DispatchCommand(client, *packet);
      break;
    default:
      break;
  }
}

void TCXUDPListener::DispatchCommand(TClientObject* client, const TPacket& packet) {
  const auto code = static_cast<std::int16_t>(packet.ReadU16(wire::kCommandCodeOffset).value_or(0));
  switch (code) {
    case code::CMD_cs_LoginStep3:
      Guard("CMD_cs_LoginStep3", [&] { CMD_cs_LoginStep3(client, packet); });
      break;
    case code::CMD_cs_PlayerQuit:
      Guard("CMD_cs_PlayerQuit", [&] { CMD_cs_PlayerQuit(packet); });
      break;
    case code::CMD_cs_InfoRequestPlayerConnectionInfoOnId:
      Guard("CMD_cs_InfoRequestPlayerConnectionInfoOnId",
            [&] { CMD_cs_InfoRequestPlayerConnectionInfoOnId(client, packet); });
      break;
    case code::CMD_cs_InfoRequestServerInfo:
      Guard("CMD_cs_InfoRequestServerInfo", [&] { CMD_cs_InfoRequestServerInfo(client, packet); });
      break;
    case code::CMD_cs_ChannelCreate:
      Guard("CMD_cs_ChannelCreate", [&] { CMD_cs_ChannelCreate(client, packet); });
      break;
    case code::CMD_cs_ChannelChangePassword:
      Guard("CMD_cs_ChannelChangePassword", [&] { CMD_cs_ChannelChangePassword(client, packet); });
      break;
    case code::CMD_cs_ChannelChangeProperties:
      Guard("CMD_cs_ChannelChangeProperties",
            [&] { CMD_cs_ChannelChangeProperties(client, packet); });
      break;
    case code::CMD_cs_ChannelChangeName:
      Guard("CMD_cs_ChannelChangeName", [&] { CMD_cs_ChannelChangeName(client, packet); });
      break;
    case code::CMD_cs_ChannelChangeTopic:
      Guard("CMD_cs_ChannelChangeTopic", [&] { CMD_cs_ChannelChangeTopic(client, packet); });
      break;
    case code::CMD_cs_ChannelChangeDescription:
      Guard("CMD_cs_ChannelChangeDescription",
            [&] { CMD_cs_ChannelChangeDescription(client, packet); });
      break;
    case code::CMD_cs_ChannelDestroy:
      Guard("CMD_cs_ChannelDestroy", [&] { CMD_cs_ChannelDestroy(client, packet); });
      break;
    case code::CMD_cs_ChannelChangeMaxUsers:
      Guard("CMD_cs_ChannelChangeMaxUsers", [&] { CMD_cs_ChannelChangeMaxUsers(client, packet); });
      break;
    case code::CMD_cs_ChannelChangeAll:
      Guard("CMD_cs_ChannelChangeAll", [&] { CMD_cs_ChannelChangeAll(client, packet); });
      break;
    case code::CMD_cs_ChannelChangeOrder:
      Guard("CMD_cs_ChannelChangeOrder", [&] { CMD_cs_ChannelChangeOrder(client, packet); });
      break;
    case code::CMD_cs_PlayerKick:
      Guard("CMD_cs_PlayerKick", [&] { CMD_cs_PlayerKick(client, packet); });
      break;
    case code::CMD_cs_PlayerKickFromChannel:
      Guard("CMD_cs_PlayerKickFromChannel", [&] { CMD_cs_PlayerKickFromChannel(client, packet); });
      break;
    case code::CMD_cs_PlayerChannelSwitch:
      Guard("CMD_cs_PlayerChannelSwitch", [&] { CMD_cs_PlayerChannelSwitch(client, packet); });
      break;
    case code::CMD_cs_PlayerFlagsChanged:
      Guard("CMD_cs_PlayerFlagsChanged", [&] { CMD_cs_PlayerFlagsChanged(client, packet); });
      break;
    case code::CMD_cs_PlayerRequestVoice:
      Guard("CMD_cs_PlayerRequestVoice", [&] { CMD_cs_PlayerRequestVoice(client, packet); });
      break;
    case code::CMD_cs_PlayerChangeChannelPrivilege:
      Guard("CMD_cs_PlayerChangeChannelPrivilege",
            [&] { CMD_cs_PlayerChangeChannelPrivilege(client, packet); });
      break;
    case code::CMD_cs_PlayerChangePrivilege:
      Guard("CMD_cs_PlayerChangePrivilege", [&] { CMD_cs_PlayerChangePrivilege(client, packet); });
      break;
    case code::CMD_cs_PlayerRegister:
      Guard("CMD_cs_PlayerRegister", [&] { CMD_cs_PlayerRegister(client, packet); });
      break;
    case code::CMD_cs_PlayerAdminRegister:
      Guard("CMD_cs_PlayerAdminRegister", [&] { CMD_cs_PlayerAdminRegister(client, packet); });
      break;
    case code::CMD_cs_InfoSendText:
      Guard("CMD_cs_InfoSendText", [&] { CMD_cs_InfoSendText(client, packet); });
      break;
    default:
      break;  // unknown codes were acknowledged by the buffer and are otherwise ignored
  }
}

std::unique_ptr<TPacket> TCXUDPListener::NewCommandFor(const TClientObject& client,
                                                       std::int32_t command, std::size_t size) {
  return NewCommandPacket(command, client.connection_id, client.player_id, size);
}

void TCXUDPListener::Send(std::unique_ptr<TPacket> packet, bool close_after) {
  buffer_.SendPacket(std::move(packet), close_after);
}

void TCXUDPListener::SendErrorPacket(const TClientObject& client, std::int32_t error_code,
                                     const TPacket& failed) {
  auto packet = NewCommandFor(client, error_code, 30);
  packet->WriteU16(24, failed.ReadU16(wire::kCommandCodeOffset).value_or(0));
  packet->WriteU32(26, failed.ReadU32(wire::kCommandSequenceOffset).value_or(0));
  Send(std::move(packet));
}

void TCXUDPListener::RemoveAllClients() {
  auto clients_lock = info_.clients.Lock();
  std::lock_guard channels_lock(info_.channels_mutex);
  while (!info_.clients.empty()) {
    TClientObject& client = *info_.clients.InOrder().back();
    client.left = true;
    try {
      auto notice = NewCommandFor(client, code::CMD_sc_NotifyPlayerLeftScope, 64);
      notice->WriteU32(24, client.player_id);
      notice->WriteU16(28, kLeftServerStopping);
      Send(std::move(notice), true);
    } catch (...) {
      // The client is going anyway; a closing connection refuses further packets.
    }
    std::unique_ptr<TClientObject> gone = info_.clients.Remove(client.player_id);
    info_.channels->RemovePlayer(*gone);
  }
}

}  // namespace voice
