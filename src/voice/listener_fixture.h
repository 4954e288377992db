// Test helper: one virtual server's listener that is never started, fed through its packet buffer
// as the socket thread feeds it, its events served one by one as the listener thread serves them,
// and its output taken as the sender takes it, every command acknowledged as a client does. Time
// is a ManualClock. Used by the listener's unit tests and the fuzz target only; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "net/packet_buffers.h"
#include "net/test_packets.h"
#include "voice/channel_object.h"
#include "voice/login_layout.h"
#include "voice/udp_listener.h"

namespace voice::testing_listener {

// What a client keeps of its login.
struct FixtureClient {
  PlayerId player_id = 0;
  std::uint32_t connection_id = 0;
  net::PeerEndpoint peer;
  std::uint32_t command_sequence = 0;  // the last one sent
  std::uint16_t voice_counter = 0;
  bool acknowledges = true;  // false: a client that has stopped answering
};

class ListenerFixture {
 public:
  explicit ListenerFixture(const ServerSettings& settings = ServerSettings()) {
    info_.section_name = base::String29("server_cfg Test");
    info_.settings = settings;
    info_.packet_buffer = std::make_unique<net::TCustomPacketBuffer>(clock_);
    info_.channels = std::make_unique<TChannels>(info_.section_name.str());
    listener_ = std::make_unique<TCXUDPListener>(info_);
    listener_->LoadChannels();
  }
  ~ListenerFixture() { info_.packet_buffer->Terminate(); }
  ListenerFixture(const ListenerFixture&) = delete;
  ListenerFixture& operator=(const ListenerFixture&) = delete;

  ServerInfo& info() { return info_; }
  net::TCustomPacketBuffer& buffer() { return *info_.packet_buffer; }
  TCXUDPListener& listener() { return *listener_; }
  net::ManualClock& clock() { return clock_; }

  // Logs `nick` in (login request, reply, step 3, steps 4 to 6 acknowledged, so the connection
  // is connected) and returns its client; null when the login was refused. With `admin` the
  // player is then made a server administrator, as an administrator account would.
  FixtureClient* Login(std::string_view nick, bool admin = false) {
    FixtureClient* added = Request(nick);
    if (added == nullptr) return nullptr;
    Step3(*added);
    if (admin) {
      base::MutexLock lock(info_.clients.mutex());
      info_.clients.Find(added->player_id)->server_privileges |= kServerAdmin;
    }
    return added;
  }

  // The first half of Login: the login request and its reply only, so the player is listed but
  // still logging in. Null when refused.
  FixtureClient* Request(std::string_view nick) {
    auto client = std::make_unique<FixtureClient>();
    client->peer =
        net::testing_packets::ClientPeer(static_cast<std::uint16_t>(6000 + clients_.size()));
    auto request = net::NewControlPacket(net::wire::ControlType::kLoginRequest, 0, 0,
                                         layout::login_request::kSize);
    request->WriteU32(net::wire::kControlSequenceOffset, 1);
    request->WriteText(layout::login_request::kNickName, base::String29(nick));
    Receive(net::testing_packets::Signed(std::move(request), client->peer));
    for (const std::unique_ptr<net::TPacket>& packet : Drain()) {
      if (packet->IsControlPacket() && packet->Peer() == client->peer &&
          packet->ReadU32(layout::login_reply::kResult) ==
              static_cast<std::uint32_t>(kLoginAccepted)) {
        client->connection_id = *packet->ReadU32(layout::login_reply::kConnectionId);
        client->player_id = *packet->ReadU32(layout::login_reply::kPlayerId);
      }
    }
    if (client->player_id == 0) return nullptr;
    clients_.push_back(std::move(client));
    return clients_.back().get();
  }

  // The second half of Login: step 3 sent and steps 4 to 6 taken (and acknowledged); returns
  // everything sent meanwhile.
  std::vector<std::unique_ptr<net::TPacket>> Step3(FixtureClient& client) {
    Command(
        client, code::CMD_cs_LoginStep3,
        std::vector<std::uint8_t>(layout::login_step3::kSize - net::wire::kCommandHeaderSize, 0));
    return Drain();
  }

  // A command packet from `client`: numbered and checksummed as the client would, received by
  // the buffer, and every event that follows served.
  void Command(FixtureClient& client, std::int32_t code, std::span<const std::uint8_t> payload) {
    auto packet = net::NewCommandPacket(code, client.connection_id, client.player_id,
                                        net::wire::kCommandHeaderSize + payload.size());
    packet->WriteU32(net::wire::kCommandSequenceOffset, ++client.command_sequence);
    std::copy(payload.begin(), payload.end(),
              packet->MutableBytes().begin() + net::wire::kCommandHeaderSize);
    Receive(net::testing_packets::Signed(std::move(packet), client.peer));
  }

  // A client voice packet from `client`: `body` follows the class and fills offsets 2 on (the
  // identifiers and the counter are then written over it).
  void Voice(FixtureClient& client, std::span<const std::uint8_t> body) {
    auto packet = std::make_unique<net::TPacket>(2 + body.size());
    std::copy(body.begin(), body.end(), packet->MutableBytes().begin() + 2);
    packet->WriteU16(net::wire::kClassOffset,
                     static_cast<std::uint16_t>(net::wire::PacketClass::kClientVoice));
    packet->WriteU32(net::wire::kConnectionIdOffset, client.connection_id);
    packet->WriteU32(net::wire::kPlayerIdOffset, client.player_id);
    packet->WriteU16(net::wire::kVoiceCounterOffset, ++client.voice_counter);
    packet->SetPeer(client.peer);  // voice carries no checksum
    Receive(std::move(packet));
  }

  // A datagram as the socket thread hands it over (refusals swallowed as there), then every
  // event that follows served.
  void Receive(std::unique_ptr<net::TPacket> datagram) {
    try {
      buffer().ReceiveDatagram(std::move(datagram));
    } catch (const std::exception&) {
      // A refused datagram is lost, as on the socket.
    }
    Serve();
  }

  // Every event the buffer has for the listener, served in order.
  void Serve() {
    for (int i = 0; i < kMaxSteps; ++i) {
      std::optional<net::BufferEvent> event = buffer().PollEvent();
      if (!event || event->kind == net::BufferEventKind::kTerminated) return;
      listener_->ServeEvent(std::move(*event));
    }
  }

  // Every packet due now, in the order the sender would send them; each command packet is
  // acknowledged by its client unless that client has stopped answering.
  std::vector<std::unique_ptr<net::TPacket>> Drain() {
    std::vector<std::unique_ptr<net::TPacket>> sent;
    for (int i = 0; i < kMaxSteps; ++i) {
      std::unique_ptr<net::TPacket> packet;
      try {
        packet = net::testing_packets::PollOneToSend(buffer());
      } catch (const std::exception&) {
        continue;  // the sender logs a failed sweep and asks again
      }
      if (!packet) break;
      if (packet->IsCommandPacket()) Acknowledge(*packet);
      sent.push_back(std::move(packet));
    }
    Serve();
    return sent;
  }

  // The client logged in as `player_id`, or null.
  FixtureClient* ClientOf(PlayerId player_id) {
    for (const auto& client : clients_) {
      if (client->player_id == player_id) return client.get();
    }
    return nullptr;
  }

 private:
  static constexpr int kMaxSteps = 100000;  // bounds every loop over the buffer's output

  void Acknowledge(const net::TPacket& command) {
    FixtureClient* client = ClientOf(*command.ReadU32(net::wire::kPlayerIdOffset));
    if (client == nullptr || !client->acknowledges) return;
    auto ack =
        net::testing_packets::ClientAck(*command.ReadU32(net::wire::kCommandSequenceOffset),
                                        *command.ReadU16(net::wire::kCommandResendCountOffset),
                                        client->player_id, client->connection_id);
    ack->SetPeer(client->peer);
    try {
      buffer().ReceiveDatagram(std::move(ack));
    } catch (const std::exception&) {
      // An acknowledgement for a connection that is gone.
    }
  }

  net::ManualClock clock_;
  ServerInfo info_;
  std::unique_ptr<TCXUDPListener> listener_;
  std::deque<std::unique_ptr<FixtureClient>> clients_;
};

}  // namespace voice::testing_listener
