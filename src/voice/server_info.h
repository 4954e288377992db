// The settings and state block of one virtual server, shared by the server object (which owns
// it), its listener and sender threads, and the front ends. The settings are plain fields: the
// front ends change them under the client-list lock and then restart the server; the listener
// reads them under the same lock. The runtime parts each name their own guard below.
#pragma once

#include <cstdint>
#include <memory>

#include "base/fixed_text.h"
#include "base/mutex.h"
#include "base/server_functions.h"
#include "voice/client_list.h"

namespace net {
class TCustomPacketBuffer;
}

namespace voice {

class TChannels;

inline constexpr std::int32_t kDefaultServerPort = 8767;

// Codec numbers of the voice data a channel carries.
enum Codec : std::uint16_t {
  kCodecCelp51 = 0,
  kCodecCelp63 = 1,
  kCodecGsm148 = 2,
  kCodecGsm164 = 3,
  kCodecWindowsCelp52 = 4,
};

// ServerType bits.
inline constexpr std::uint16_t kServerTypeClan = 1;
inline constexpr std::uint16_t kServerTypePublic = 2;
inline constexpr std::uint16_t kServerTypeFreeware = 4;
inline constexpr std::uint16_t kServerTypeCommercial = 8;
// ServerFlags bits.
inline constexpr std::uint16_t kServerFlagAnyoneRegisters = 1;
inline constexpr std::uint16_t kServerFlagAnyoneRegistersChannels = 2;

inline constexpr std::string_view kDefaultWelcomeMessage =
    "[Welcome to this Chorvalix voice server. Enjoy your stay!]";

// The settings of one server, with their defaults; read from and written to its ini section.
struct ServerSettings {
  std::int32_t server_udp_port = kDefaultServerPort;
  base::String29 server_name{"Chorvalix Server"};
  base::String29 platform{base::kPlatformName};
  std::uint16_t version_major = base::kVersionMajor;
  std::uint16_t version_minor = base::kVersionMinor;
  std::uint16_t version_release = base::kVersionRelease;
  std::uint16_t version_build = base::kVersionBuild;
  std::uint16_t server_type = kServerTypeClan;
  base::String255 server_welcome_message{kDefaultWelcomeMessage};
  bool allow_codec_celp51 = true;
  bool allow_codec_celp63 = true;
  bool allow_codec_gsm148 = true;
  bool allow_codec_gsm164 = true;
  bool allow_codec_windows_celp52 = true;
  std::uint16_t server_max_users = 12;
  base::String29 server_password;
  std::uint16_t server_flags = kServerFlagAnyoneRegistersChannels;
  base::String255 web_post_link_url;
};

struct ServerInfo {
  // Created at start, destroyed at stop; the buffer locks itself.
  std::unique_ptr<net::TCustomPacketBuffer> packet_buffer;
  ClientList clients;

  base::String29 section_name;
  ServerSettings settings GUARDED_BY(clients.mutex());
  base::DateTime start_time = 0;
  std::int32_t next_player_id = 1;  // listener thread only

  // The channel-tree lock: taken after the client-list lock, never before it. The tree is
  // created at start and dropped at stop, with no thread but the stopping one using it then;
  // everything done through the pointer needs the lock.
  base::Mutex channels_mutex;
  std::unique_ptr<TChannels> channels PT_GUARDED_BY(channels_mutex);
};

}  // namespace voice
