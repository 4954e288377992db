// Arbitrary payloads under every command code, voice packets, login requests and connection
// events, fed to the listener of a server with a few logged-in players (one an administrator)
// and channels on both levels, through the packet buffer as the socket does. No input may crash,
// leak, over-read or hang the listener, or leave a player in a channel that does not exist.
//
// Input: a settings byte (bit 0 clan server, bit 1 public server; bits 2-3 the server flags),
// then records of an opcode byte, a player byte `who` and the opcode's operands:
//   0 index len:u16 bytes   a command from `who`: the table's code `index` while in range, else
//                           the code `index` * 3 (mostly unknown); `bytes` follow the header
//   1 len:u16 bytes         a client voice packet from `who`, `bytes` from offset 2 on
//   2 len bytes             a login request of 20 + `len` bytes (header, then `bytes`)
//   3 ms:u8             time passes (ms * 64)
//   4 kind              the buffer reports `who` timed out (kind even) or closed (odd)
//   5                   `who` stops, or starts again, acknowledging what it is sent
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_reader.h"
#include "voice/listener_fixture.h"

namespace {

using fuzzing::Reader;
using voice::TCXUDPListener;
using voice::testing_listener::FixtureClient;
using voice::testing_listener::ListenerFixture;
namespace code = voice::code;

// A little-endian u16, at most the largest datagram.
std::size_t Length(Reader& in) {
  const std::size_t low = in.Byte();
  return std::min<std::size_t>(low | (std::size_t{in.Byte()} << 8), net::wire::kMaxDatagramSize);
}

// The channel-create payload of a channel `name` with `flags` under `parent`.
std::vector<std::uint8_t> CreatePayload(std::uint8_t name, std::uint16_t flags,
                                        std::int32_t parent) {
  std::vector<std::uint8_t> payload(202, 0);
  payload[0] = static_cast<std::uint8_t>(flags);
  payload[1] = static_cast<std::uint8_t>(flags >> 8);
  for (int i = 0; i < 4; ++i) payload[4 + i] = static_cast<std::uint8_t>(parent >> (8 * i));
  payload[8] = 1;  // the name: one character
  payload[9] = name;
  payload[200] = 100;  // max users
  return payload;
}

void CheckEveryPlayerIsInAChannel(ListenerFixture& fixture) {
  voice::ServerInfo& info = fixture.info();
  base::MutexLock clients_lock(info.clients.mutex());
  base::MutexLock channels_lock(info.channels_mutex);
  for (const auto& client : info.clients.InOrder()) {
    if (info.channels->FindChannel(client->channel_id()) == nullptr) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(std::span(data, size));
  voice::ServerSettings settings;
  const std::uint8_t setup = in.Byte();
  settings.server_type = setup & 3;
  settings.server_flags = (setup >> 2) & 3;
  ListenerFixture fixture(settings);

  std::vector<FixtureClient*> players;
  for (const char* nick : {"Admin", "Tom", "Ann"}) {
    if (FixtureClient* client = fixture.Login(nick, players.empty())) players.push_back(client);
  }
  if (players.size() != 3) std::abort();
  // Hub (sub-channels allowed) with Room below it, and Tom's temporary Tent.
  fixture.Command(*players[0], code::CMD_cs_ChannelCreate, CreatePayload('H', 8, -1));
  fixture.Command(*players[0], code::CMD_cs_ChannelCreate, CreatePayload('R', 0, 1));
  fixture.Command(*players[1], code::CMD_cs_ChannelCreate, CreatePayload('T', 1 | 8, -1));
  fixture.Drain();

  const auto table = TCXUDPListener::CommandTable();
  while (!in.Done()) {
    const std::uint8_t op = in.Byte() % 6;
    FixtureClient& who = *players[in.Byte() % players.size()];
    switch (op) {
      case 0: {
        const std::uint8_t index = in.Byte();
        const std::int32_t command = index < table.size() ? table[index].code : index * 3;
        fixture.Command(who, command, in.Bytes(Length(in)));
        break;
      }
      case 1:
        fixture.Voice(who, in.Bytes(Length(in)));
        break;
      case 2: {
        auto request = net::NewControlPacket(net::wire::ControlType::kLoginRequest, 0, 0, 20);
        request->WriteU32(net::wire::kControlSequenceOffset, 1);
        request->Seek(net::wire::kControlBodyOffset);
        request->Write(in.Bytes(in.Byte()));
        fixture.Receive(net::testing_packets::Signed(std::move(request),
                                                     net::testing_packets::ClientPeer(7000)));
        break;
      }
      case 3:
        fixture.clock().Advance(std::chrono::milliseconds(in.Byte() * 64));
        fixture.Serve();
        break;
      case 4: {
        const auto kind =
            (in.Byte() & 1) == 0 ? net::BufferEventKind::kTimedOut : net::BufferEventKind::kClosed;
        fixture.listener().ServeEvent(net::BufferEvent{who.player_id, kind, nullptr});
        break;
      }
      case 5:
        who.acknowledges = !who.acknowledges;
        break;
    }
    fixture.Drain();
    CheckEveryPlayerIsInAChannel(fixture);
  }
  return 0;
}
