// The channel tree of one virtual server: the channel records (two levels, top-level channels and
// their sub-channels), the rules for adding and deleting them, the remembered channel privileges
// of registered players, which players sit in each channel, the 176-byte channel block of the
// wire, and the stored copy of the registered channels in the database.
//
// No lock of its own: the virtual server owns one lock for its channel tree. The listener holds
// its client-list lock and then the channel-tree lock for each whole event; the query console and
// the server object take the channel-tree lock around their own work (docs/THREADS.md). Every
// function here requires that lock; pointers it returns are valid while the lock is held and the
// channel is not deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fixed_text.h"
#include "base/server_functions.h"
#include "voice/client_object.h"

namespace storage {
class TFreeBase;
}

namespace voice {

// Channel flag bits.
inline constexpr std::uint16_t kChannelUnregistered = 1;  // never stored; removed when empty
inline constexpr std::uint16_t kChannelModerated = 2;
inline constexpr std::uint16_t kChannelHasPassword = 4;  // kept equal to "password not empty"
inline constexpr std::uint16_t kChannelSubChannels = 8;  // accepts sub-channels
inline constexpr std::uint16_t kChannelDefault = 16;     // exactly one channel carries it

// Added to a remembered channel privilege word when its player was registered.
inline constexpr std::uint16_t kRememberedRegistered = 0x8000;

// Result codes of the operations below (the channel commands send them as error replies).
inline constexpr int kChannelNotFound = -102;
inline constexpr int kParentNotFound = -103;
inline constexpr int kChannelNotEmpty = -109;
inline constexpr int kChannelPasswordNeeded = -110;
inline constexpr int kChannelFull = -113;
inline constexpr int kChannelNameInUse = -114;
inline constexpr int kParentNoSubChannels = -115;
inline constexpr int kDefaultChannelFixed = -117;
inline constexpr int kSubChannelPassword = -120;
inline constexpr int kParentIsSubChannel = -122;
// No protocol code means "too many channels"; -116 lies unused among the channel codes, so a
// client shows it as an unknown error rather than as a wrong reason.
inline constexpr int kTooManyChannels = -116;
// CheckChannelJoin: a password is set and the one given differs (the switch answers -111).
inline constexpr int kJoinWrongPassword = 1;

// The most channels one server holds. Every newcomer receives the whole list (three channels to
// a packet, one packet in flight), so the list must stay small enough to send in reasonable time;
// far more than the player limit of a server ever needs.
inline constexpr std::size_t kMaxChannels = 1000;

// Id i32, Flags u16, Codec u16, Parent i32, Name String[29], Topic String[29],
// Description String[99], Order u16, MaxUsers u16: login step 4 and the channel-created notice.
inline constexpr std::size_t kChannelBlockSize = 176;
// The largest identifier a channel-destroyed notice can carry (it has 16 bits for it).
inline constexpr ChannelId kMaxNotifiedChannelId = 32767;

struct TChannelObject {
  ChannelId id = 0;  // assigned by TChannels::AddChannel; never changed afterwards
  std::uint16_t flags = 0;
  std::uint16_t codec = 0;
  ChannelId parent = kNoChannel;  // fixed once the channel is in the list
  base::String29 name;
  base::String29 topic;
  base::String99 description;
  std::uint16_t order = 0;
  std::uint16_t max_users = 0;
  base::String29 password;
  base::DateTime created = 0;
  base::DateTime last_changed = 0;
  // Remembered channel privileges, "login name=value" (value in decimal); top-level channels only.
  std::vector<std::string> user_attribs;

  bool IsTopLevel() const { return parent == kNoChannel; }
  bool IsRegistered() const { return (flags & kChannelUnregistered) == 0; }
  bool IsDefault() const { return (flags & kChannelDefault) != 0; }
};

// Writes the channel block of `channel` field by field, little-endian; every byte is written.
void EncodeChannelBlock(const TChannelObject& channel,
                        std::span<std::uint8_t, kChannelBlockSize> out);
// Reads a channel block (the change-all command carries one, followed by the password). Texts
// follow FixedText::ReadFrom; the fields outside the block keep their defaults.
TChannelObject DecodeChannelBlock(std::span<const std::uint8_t, kChannelBlockSize> in);

class TChannels {
 public:
  using Clock = base::DateTime (*)();

  // `server_id` names the server's section; it is the key of its channels in the database.
  explicit TChannels(std::string server_id, Clock clock = &base::Now);
  TChannels(const TChannels&) = delete;
  TChannels& operator=(const TChannels&) = delete;

  const std::string& server_id() const { return server_id_; }
  // Codec of the "Default" channel made when nothing is stored; 0 until the server sets it.
  std::uint16_t default_codec() const { return default_codec_; }
  void set_default_codec(std::uint16_t codec) { default_codec_ = codec; }

  // --- the list ---

  // All channels in the order they were added.
  std::span<TChannelObject* const> List() const { return list_; }
  std::size_t Count() const { return list_.size(); }
  // O(1); nullptr when there is no such channel.
  TChannelObject* FindChannel(ChannelId id);
  const TChannelObject* FindChannel(ChannelId id) const;
  // First channel in list order whose name equals `name` ignoring ASCII case and whose parent is
  // `parent`; a `parent` of -1 matches a channel at any level.
  TChannelObject* FindChannelByName(std::string_view name, ChannelId parent);
  // The first channel with the default flag, or -1.
  ChannelId GetDefaultChannelId() const;
  // The channel family of `channel`: the id of the top-level channel that it is or lies under;
  // -1 when there is no such channel.
  ChannelId FamilyOf(ChannelId channel) const;
  // True when renaming `channel` to `name` would clash as adding it would (a top-level channel
  // with any other channel, a sub-channel with a sibling; ASCII case ignored); the channel itself
  // never clashes. False for an unknown channel.
  bool NameTakenFor(ChannelId channel, std::string_view name) const;

  // Adds `channel` and returns its new id, or -120, -114, -103, -122, -115, -116 (checked in
  // that order; -116 once the list holds kMaxChannels) with nothing changed. A sub-channel loses
  // flag 8, takes its parent's codec and is registered when its parent is; flag 4 is set from the
  // password; a new default channel takes the flag from the old one, whose id goes to ChangedIds.
  // Created = LastChanged = now.
  int AddChannel(TChannelObject channel);
  // Adds "Default" (flag 16, the default codec, 32000 players).
  void CreateDefaultChannel();
  // Removes a channel, and a top-level channel's sub-channels first (last to first); ChangedIds
  // then lists every removed id, the channel's own last. -102 unknown, -117 the default channel,
  // -109 a player is still in the channel or one of its sub-channels (a channel never vanishes
  // under a player); nothing changed on a refusal.
  int DeleteChannel(ChannelId id);
  // Removes every channel and every membership, last to first. Meant for server stop, once the
  // client list is empty (a client still placed would keep the id of a channel that is gone).
  void ClearChannels();
  // Ids that the last AddChannel or DeleteChannel changed or removed besides the one it returned;
  // the caller sends the matching notifications.
  const std::vector<ChannelId>& ChangedIds() const { return changed_ids_; }

  // Each top-level channel followed by its sub-channels, each group in name order (ASCII case
  // ignored). Of two top-level channels, or two siblings, with the same name only one is listed
  // (a registered one before an unregistered one, then the earlier added); the sub-channels of a
  // top-level channel left out are left out too.
  std::vector<const TChannelObject*> GetSortedChannels() const;

  // --- remembered channel privileges (kept on the top-level channel of `channel`) ---

  // The value remembered for `login_name` (ASCII case ignored), 0x8000 mark included; 0 when the
  // channel does not exist, holds no entry or the entry is not a number up to 65535.
  std::uint16_t GetUserChannelPrivileges(ChannelId channel, std::string_view login_name) const;
  // Stores "login_name=value", replacing an entry of that login name. Nothing when the channel does
  // not exist. Callers mark a registered player with `| kRememberedRegistered` (adding it twice
  // would carry out of 16 bits).
  void SetUserChannelPrivileges(ChannelId channel, std::string_view login_name,
                                std::uint16_t value);

  // --- players in channels ---

  // Moves `client` into `channel`: out of the member list of its current channel, into the new
  // one, and sets its channel id. False, with nothing changed, when `channel` does not exist.
  bool PlacePlayer(TClientObject& client, ChannelId channel);
  // Takes `client` out of its channel (when it leaves the server); its channel id becomes -1.
  void RemovePlayer(TClientObject& client);
  // Players whose channel is exactly `channel`, in no particular order; empty for an unknown id.
  std::span<const PlayerId> Members(ChannelId channel) const;

  // Number of players whose channel is exactly `channel`.
  int GetPlayersInChannel(ChannelId channel) const;
  // -109 when the channel, or for a top-level channel one of its sub-channels, holds a player;
  // 0 otherwise (also for an unknown channel).
  int CheckChannelTreeForPlayers(ChannelId channel) const;
  // 0 when a player may enter `channel` with `password` (at most 29 characters); -102 unknown;
  // -110 a password guards it (the parent's, for a sub-channel) and none was given; 1 the given
  // one differs; -113 the channel holds max_users players or more.
  int CheckChannelJoin(ChannelId channel, std::string_view password) const;
  // Deletes empty unregistered top-level channels with their sub-channels and returns every
  // removed id in the order the channel-destroyed notices go out. -1 sweeps the whole list (last
  // channel first); any other id tests the top-level channel it is in or under.
  std::vector<ChannelId> ClearChannelUp(ChannelId channel);

  // --- the stored copy ---

  // Adds the stored channels 0, 1, 2 ... in order until the first missing number, each through
  // AddChannel (a refused one is left out, and so is a sub-channel whose parent was left out or
  // a channel whose Codec, Order or MaxUsers lies outside 0..65535). One rule is eased: a stored
  // top-level channel clashes only with top-level channels, since a sub-channel may legally take
  // the name of a top-level channel and the sorted store puts it first. Adds "Default" when the
  // list is still empty. True when the list is not empty afterwards. Requires the database lock.
  bool LoadFromDatabase(storage::TFreeBase& db);
  // Replaces the stored channels of this server with the registered channels in sorted order,
  // numbered 0, 1, 2 ... with parents given by number; a registered sub-channel of an unregistered
  // top-level channel is not stored, and saves the file. False, and the database untouched, when
  // the list is empty or the file could not be written (storage::TFreeBase::Change). Takes the
  // database lock.
  bool SaveToDatabase(storage::TFreeBase& db) const;

 private:
  struct Slot {
    TChannelObject channel;
    std::vector<PlayerId> members;
  };

  // AddChannel; `loading` eases the name rule as LoadFromDatabase describes.
  int Add(TChannelObject channel, bool loading);
  Slot* FindSlot(ChannelId id);
  const Slot* FindSlot(ChannelId id) const;
  const TChannelObject* TopLevelOf(ChannelId id) const;
  ChannelId NewId();
  void Remove(ChannelId id);

  std::string server_id_;
  Clock clock_;
  std::uint16_t default_codec_ = 0;
  ChannelId next_id_ = 0;
  // Owns the channels; unordered_map keeps element addresses stable, so list_ may point into it.
  std::unordered_map<ChannelId, Slot> slots_;
  std::vector<TChannelObject*> list_;
  std::vector<ChannelId> changed_ids_;
};

}  // namespace voice
