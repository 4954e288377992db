// One player of a virtual server as the listener keeps it, the 46-byte player block in which a
// player travels on the wire, and the conversions to and from the stored account record. No lock
// of its own: client objects live in a server's client list and are read and changed only under
// that list's lock (see docs/THREADS.md for the lock order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fixed_text.h"
#include "base/server_functions.h"

namespace storage {
struct UserAccount;
}

namespace voice {

using PlayerId = std::uint32_t;
// Channel identifiers are signed: -1 names "no channel" and "top level" as a parent.
using ChannelId = std::int32_t;
inline constexpr ChannelId kNoChannel = -1;

// Server privilege bits, per account and per player.
inline constexpr std::uint16_t kServerAdmin = 1;
inline constexpr std::uint16_t kServerMayRegister = 2;
inline constexpr std::uint16_t kServerRegistered = 4;
inline constexpr std::uint16_t kServerWebSuperAdmin = 8;

// Channel privilege bits of a player in its current channel.
inline constexpr std::uint16_t kChannelAdmin = 1;
inline constexpr std::uint16_t kChannelOperator = 2;
inline constexpr std::uint16_t kChannelVoice = 4;
inline constexpr std::uint16_t kChannelAutoOperator = 8;
inline constexpr std::uint16_t kChannelAutoVoice = 16;

// Player flag bits the server itself looks at (the client sets the others for its own use).
inline constexpr std::uint32_t kPlayerFlagFamilyOnly = 1;
inline constexpr std::uint32_t kPlayerFlagVoiceRequest = 2;

// The player block: player id u32, channel id u32, channel privileges u16, server privileges u16,
// player flags u32, nick name String[29]; sent in login step 5 and the entered-scope notice.
inline constexpr std::size_t kPlayerBlockSize = 46;

class TChannels;

class TClientObject {
 public:
  // Connection layer keys: offset 4 and offset 8 of every packet of this player.
  std::uint32_t connection_id = 0;
  PlayerId player_id = 0;

  // The channel the player is in. Changed only through TChannels::PlacePlayer and
  // TChannels::RemovePlayer, which keep the channel's member list in step with it.
  ChannelId channel_id() const { return channel_id_; }

  std::uint16_t channel_privileges = 0;
  std::uint16_t server_privileges = 0;
  std::uint32_t player_flags = 0;
  base::String29 nick_name;

  // From the login request.
  base::String29 client_text1;
  base::String29 client_text2;
  std::array<std::uint16_t, 4> client_version{};
  base::String29 login_name;      // empty for a guest
  base::String29 login_password;  // as the login request carried it

  // Copied from the account of a registered player.
  base::String29 registered_by;
  base::DateTime created = 0;
  base::DateTime last_changed = 0;
  std::int32_t logins = 0;

  bool refused = false;  // login step 3 carried 1 in its byte 25
  bool left = false;     // the left-scope notice for this player has gone out
  base::DateTime last_activity = 0;
  base::DateTime login_time = 0;
  bool logged_in = false;  // login step 6 has been sent
  // The address and port its login request came from (ClientList::LoginSourceKey) while the
  // list still answers a repeat of that request for it, that is until login step 3; 0 after.
  std::uint64_t login_source = 0;

  bool IsServerAdmin() const { return (server_privileges & kServerAdmin) != 0; }
  bool IsRegistered() const { return (server_privileges & kServerRegistered) != 0; }

 private:
  friend class TChannels;
  ChannelId channel_id_ = kNoChannel;
};

// Writes the player block of `client` field by field, little-endian; the channel id goes out as
// its 32-bit pattern (-1 as FF FF FF FF). Every byte of `out` is written.
void EncodePlayerBlock(const TClientObject& client, std::span<std::uint8_t, kPlayerBlockSize> out);

// A client object carrying a stored account: login name, password, nick name, server privileges,
// registered by, both dates and the login count; every text is cut to 29 characters.
TClientObject ClientFromAccount(const storage::UserAccount& account);
// The account fields of `client`, for storing.
storage::UserAccount AccountFromClient(const TClientObject& client);

}  // namespace voice
