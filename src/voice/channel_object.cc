/*
 * Keeps the channel tree of one virtual server. Each record lives in a Slot in slots_, keyed by
 * id, together with the ids of the players placed in it; list_ points into those slots in the
 * order the channels were added. Add checks and adjusts a channel, then gives it an id.
 * DeleteChannel and ClearChannelUp remove whole families. Each add or delete first clears
 * changed_ids_, so callers must read ChangedIds before the next such call. SaveToDatabase writes
 * the registered channels in GetSortedChannels order, giving parents by stored number, and
 * LoadFromDatabase maps those numbers back to fresh ids; the 176-byte wire block is written and
 * read at the fixed offsets below.
 */
#include "voice/channel_object.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "net/wire.h"
#include "storage/free_base.h"

namespace voice {
namespace {

// Channel block layout.
constexpr std::size_t kBlockId = 0;
constexpr std::size_t kBlockFlags = 4;
constexpr std::size_t kBlockCodec = 6;
constexpr std::size_t kBlockParent = 8;
constexpr std::size_t kBlockName = 12;
constexpr std::size_t kBlockTopic = kBlockName + base::String29::kFieldSize;
constexpr std::size_t kBlockDescription = kBlockTopic + base::String29::kFieldSize;
constexpr std::size_t kBlockOrder = kBlockDescription + base::String99::kFieldSize;
constexpr std::size_t kBlockMaxUsers = kBlockOrder + 2;
// Ties the offsets to kChannelBlockSize, so a change to a text field size fails to compile instead
// of silently shifting Order and MaxUsers.
static_assert(kBlockMaxUsers + 2 == kChannelBlockSize);

// Byte order of the ASCII-upper-cased texts; a prefix sorts first.
int CompareNames(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(base::AsciiUpper(a[i]));
    const auto y = static_cast<unsigned char>(base::AsciiUpper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // Once the common prefix matches, the shorter name sorts first: "Lobby" against "lobby2" gives
  // -1, and "ab" against "AB" gives 0.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// A privilege memory entry is "login name=value". The name is everything before the last '=',
// so a login name that itself holds '=' still finds its entry.
struct Entry {
  std::string_view login_name;
  std::string_view value;
};

std::optional<Entry> SplitEntry(std::string_view entry) {
  // Example: "a=b=7" splits into login name "a=b" and value "7"; text without any '=' gives
  // nullopt, and callers skip it.
  const std::size_t eq = entry.rfind('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Entry{entry.substr(0, eq), entry.substr(eq + 1)};
}

std::uint16_t ParsePrivileges(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts digits only, so empty text, a sign, spaces or trailing characters give 0;
  // so does a number above 65535, e.g. "70000".
  if (error != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return 0;
  return static_cast<std::uint16_t>(value);
}

// Sorts channels of one level by name; of equal names the registered one, then the earlier
// added, comes first and is the one kept.
struct SortItem {
  const TChannelObject* channel;
  std::size_t list_index;
};

void SortAndDropDuplicates(std::vector<SortItem>& items) {
  // The list index breaks every remaining tie, so the order is fully determined even though
  // std::sort is not stable.
  std::sort(items.begin(), items.end(), [](const SortItem& a, const SortItem& b) {
    if (const int c = CompareNames(a.channel->name.view(), b.channel->name.view()); c != 0) {
      return c < 0;
    }
    if (a.channel->IsRegistered() != b.channel->IsRegistered()) return a.channel->IsRegistered();
    return a.list_index < b.list_index;
  });
  // std::unique keeps the first item of each run of equal names, which the sort made the
  // registered or earliest-added one. This relies on equal names being adjacent, which holds
  // because CompareNames and SameText both ignore ASCII case.
  items.erase(std::unique(items.begin(), items.end(),
                          [](const SortItem& a, const SortItem& b) {
                            return base::SameText(a.channel->name.view(), b.channel->name.view());
                          }),
              items.end());
}

// Stored channel records: \Servers\<ServerId>\Channels\<n>\..., n = 0, 1, 2 ... without gaps.
std::string ChannelsPath(const std::string& server_id) {
  // Example: server id "7" gives "\Servers\7\Channels"; records sit below it as "0", "1", ...
  return "\\Servers\\" + server_id + "\\Channels";
}

constexpr std::string_view kUserAttribs = "_UserAttribs_";
// MaxUsers read for a record that has none.
constexpr std::int32_t kStoredMaxUsersDefault = 2500;
// Text read for a missing Name, Topic or Description.
constexpr std::string_view kStoredTextDefault = "***ERROR***";

// Example: 0 and 65535 fit; -1 and 65536 do not.
bool FitsU16(std::int32_t value) { return value >= 0 && value <= 0xFFFF; }

// One stored channel as read; `parent` is a stored number, not an id.
struct StoredChannel {
  TChannelObject channel;
  std::int32_t parent_number = 0;
  bool in_range = true;  // Codec, Order and MaxUsers fit their 16-bit fields
};

std::optional<StoredChannel> LoadChannel(const storage::TFreeBase& db, const std::string& base,
                                         std::int32_t number) {
  const std::string path = base + "\\" + std::to_string(number);
  // A missing record node gives nullopt, which ends the loader's walk over record numbers.
  if (!db.GetEntry(path, storage::EntryType::kNode)) return std::nullopt;
  const std::string p = path + "\\";
  StoredChannel stored;
  TChannelObject& c = stored.channel;
  c.flags = static_cast<std::uint16_t>(db.ReadInteger(p + "Flags", 0));
  const std::int32_t codec = db.ReadInteger(p + "Codec", 0);
  stored.parent_number = db.ReadInteger(p + "Parent", 0);
  const std::int32_t order = db.ReadInteger(p + "Order", 0);
  const std::int32_t max_users = db.ReadInteger(p + "MaxUsers", kStoredMaxUsersDefault);
  // Example: a stored Order of 70000 makes in_range false. The casts below still run, but the
  // loader drops the record.
  stored.in_range = FitsU16(codec) && FitsU16(order) && FitsU16(max_users);
  c.codec = static_cast<std::uint16_t>(codec);
  c.order = static_cast<std::uint16_t>(order);
  c.max_users = static_cast<std::uint16_t>(max_users);
  c.name = db.ReadString(p + "Name", kStoredTextDefault);
  c.topic = db.ReadString(p + "Topic", kStoredTextDefault);
  c.description = db.ReadString(p + "Description", kStoredTextDefault);
  c.password = db.ReadString(p + "Password", "");
  c.created = db.ReadFloat(p + "Created", 0);
  c.last_changed = db.ReadFloat(p + "LastChanged", 0);
  // Entries are read from _UserAttribs_\0, \1, ... and reading stops at the first empty or missing
  // string.
  for (std::int32_t i = 0;; ++i) {
    std::string entry = db.ReadString(p + std::string(kUserAttribs) + "\\" + std::to_string(i), "");
    if (entry.empty()) break;
    c.user_attribs.push_back(std::move(entry));
  }
  return stored;
}

// Writes one record below the (just emptied) Channels node; false on the first failed write.
bool SaveChannel(storage::TFreeBase& db, const std::string& base, std::int32_t number,
                 const TChannelObject& c, std::int32_t parent_number) {
  const std::string p = base + "\\" + std::to_string(number) + "\\";
  bool ok = db.WriteInteger(p + "Flags", c.flags) && db.WriteInteger(p + "Codec", c.codec) &&
            db.WriteInteger(p + "Parent", parent_number) && db.WriteInteger(p + "Order", c.order) &&
            db.WriteInteger(p + "MaxUsers", c.max_users) &&
            db.WriteString(p + "Name", c.name.view()) &&
            db.WriteString(p + "Topic", c.topic.view()) &&
            db.WriteString(p + "Description", c.description.view()) &&
            db.WriteString(p + "Password", c.password.view());
  if (!ok) return false;
  // A record without Created gets the current time as Created; otherwise the time goes to
  // LastChanged. This step is reached only when all field writes succeeded.
  if (db.ReadFloat(p + "Created", 0) == 0) {
    ok = db.WriteFloat(p + "Created", db.Now());
  } else {
    ok = db.WriteFloat(p + "LastChanged", db.Now());
  }
  // The loader stops at the first empty entry, so an empty one would hide those after it.
  std::int32_t i = 0;
  // i advances only for written entries, so the stored entries stay numbered without gaps.
  for (const std::string& entry : c.user_attribs) {
    if (entry.empty()) continue;
    // After one failed write, the short-circuit skips the entries that follow.
    ok = ok && db.WriteString(p + std::string(kUserAttribs) + "\\" + std::to_string(i++), entry);
  }
  return ok;
}

}  // namespace

void EncodeChannelBlock(const TChannelObject& channel,
                        std::span<std::uint8_t, kChannelBlockSize> out) {
  // The block has a fixed size, so none of these writes can fall outside it.
  net::wire::WriteU32(out, kBlockId, static_cast<std::uint32_t>(channel.id));
  net::wire::WriteU16(out, kBlockFlags, channel.flags);
  net::wire::WriteU16(out, kBlockCodec, channel.codec);
  // Ids are cast to 32 bits unsigned, so the parent -1 of a top-level channel goes out as
  // 0xFFFFFFFF.
  net::wire::WriteU32(out, kBlockParent, static_cast<std::uint32_t>(channel.parent));
  channel.name.WriteTo(out.subspan<kBlockName, base::String29::kFieldSize>());
  channel.topic.WriteTo(out.subspan<kBlockTopic, base::String29::kFieldSize>());
  channel.description.WriteTo(out.subspan<kBlockDescription, base::String99::kFieldSize>());
  net::wire::WriteU16(out, kBlockOrder, channel.order);
  net::wire::WriteU16(out, kBlockMaxUsers, channel.max_users);
}

TChannelObject DecodeChannelBlock(std::span<const std::uint8_t, kChannelBlockSize> in) {
  TChannelObject channel;
  // The reader's result is dereferenced without a check; every offset lies inside the fixed-size
  // span.
  channel.id = static_cast<ChannelId>(*net::wire::ReadU32(in, kBlockId));
  channel.flags = *net::wire::ReadU16(in, kBlockFlags);
  channel.codec = *net::wire::ReadU16(in, kBlockCodec);
  channel.parent = static_cast<ChannelId>(*net::wire::ReadU32(in, kBlockParent));
  channel.name = base::String29::ReadFrom(in.subspan<kBlockName, base::String29::kFieldSize>());
  channel.topic = base::String29::ReadFrom(in.subspan<kBlockTopic, base::String29::kFieldSize>());
  channel.description =
      base::String99::ReadFrom(in.subspan<kBlockDescription, base::String99::kFieldSize>());
  channel.order = *net::wire::ReadU16(in, kBlockOrder);
  channel.max_users = *net::wire::ReadU16(in, kBlockMaxUsers);
  return channel;
}

// The clock is passed in and supplies the Created and LastChanged stamps that Add sets.
TChannels::TChannels(std::string server_id, Clock clock)
    : server_id_(std::move(server_id)), clock_(clock) {}

TChannels::Slot* TChannels::FindSlot(ChannelId id) {
  const auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

const TChannels::Slot* TChannels::FindSlot(ChannelId id) const {
  const auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

TChannelObject* TChannels::FindChannel(ChannelId id) {
  Slot* slot = FindSlot(id);
  return slot ? &slot->channel : nullptr;
}

const TChannelObject* TChannels::FindChannel(ChannelId id) const {
  const Slot* slot = FindSlot(id);
  return slot ? &slot->channel : nullptr;
}

// Linear scan in list order, so the earliest-added match wins.
TChannelObject* TChannels::FindChannelByName(std::string_view name, ChannelId parent) {
  for (TChannelObject* channel : list_) {
    if ((parent == kNoChannel || channel->parent == parent) &&
        base::SameText(channel->name.view(), name)) {
      return channel;
    }
  }
  return nullptr;
}

ChannelId TChannels::GetDefaultChannelId() const {
  for (const TChannelObject* channel : list_) {
    if (channel->IsDefault()) return channel->id;
  }
  return kNoChannel;
}

// A single step up is enough: Add lets only top-level channels be parents, so a sub-channel's
// parent is always top-level.
const TChannelObject* TChannels::TopLevelOf(ChannelId id) const {
  const TChannelObject* channel = FindChannel(id);
  if (channel != nullptr && !channel->IsTopLevel()) channel = FindChannel(channel->parent);
  return channel;
}

ChannelId TChannels::NewId() {
  if (next_id_ <= kMaxNotifiedChannelId) return next_id_++;
  // The destroyed notice carries identifiers in 16 bits, so a channel numbered above 32767 could
  // never be announced as gone and clients would keep it. Once fresh numbers run past that (a
  // guest can create and drop sub-channels quickly), the lowest free identifier is taken again;
  // its earlier channel was announced as destroyed when it went.
  ChannelId id = 0;
  while (slots_.contains(id)) ++id;
  // Example: with ids 0, 1 and 3 in use, this returns 2. next_id_ stays at 32768, so every later
  // call scans from 0.
  return id;
}

ChannelId TChannels::FamilyOf(ChannelId channel) const {
  const TChannelObject* top = TopLevelOf(channel);
  return top == nullptr ? kNoChannel : top->id;
}

// A top-level channel is checked against every other channel; a sub-channel only against channels
// with the same parent.
bool TChannels::NameTakenFor(ChannelId channel, std::string_view name) const {
  const TChannelObject* self = FindChannel(channel);
  if (self == nullptr) return false;
  return std::any_of(list_.begin(), list_.end(), [&](const TChannelObject* other) {
    return other != self && (self->IsTopLevel() || other->parent == self->parent) &&
           base::SameText(other->name.view(), name);
  });
}

int TChannels::AddChannel(TChannelObject channel) { return Add(std::move(channel), false); }

int TChannels::Add(TChannelObject channel, bool loading) {
  // Cleared first, so a refused add leaves ChangedIds empty.
  changed_ids_.clear();
  if (!channel.IsTopLevel() && !channel.password.empty()) return kSubChannelPassword;
  if (loading && channel.IsTopLevel()) {
    const bool clash = std::any_of(list_.begin(), list_.end(), [&](const TChannelObject* other) {
      return other->IsTopLevel() && base::SameText(other->name.view(), channel.name.view());
    });
    if (clash) return kChannelNameInUse;
  } else if (FindChannelByName(channel.name.view(), channel.parent) != nullptr) {
    return kChannelNameInUse;
  }
  if (!channel.IsTopLevel()) {
    const TChannelObject* parent = FindChannel(channel.parent);
    if (parent == nullptr) return kParentNotFound;
    if (!parent->IsTopLevel()) return kParentIsSubChannel;
    if ((parent->flags & kChannelSubChannels) == 0) return kParentNoSubChannels;
  }
  // Checked after the name and parent checks, so the result codes keep the order the header gives.
  if (list_.size() >= kMaxChannels) return kTooManyChannels;
  if (!channel.IsTopLevel()) {
    // The earlier check guarantees this parent exists and is top-level.
    const TChannelObject* parent = FindChannel(channel.parent);
    // Sub-channels cannot have children of their own, so the flag is cleared whatever the caller
    // passed.
    channel.flags &= static_cast<std::uint16_t>(~kChannelSubChannels);
    channel.codec = parent->codec;
    if (parent->IsRegistered()) channel.flags &= static_cast<std::uint16_t>(~kChannelUnregistered);
  }
  if (channel.password.empty()) {
    channel.flags &= static_cast<std::uint16_t>(~kChannelHasPassword);
  } else {
    channel.flags |= kChannelHasPassword;
  }
  if (channel.IsDefault()) {
    // Exactly one default channel: every other one loses the flag.
    for (TChannelObject* other : list_) {
      if (other->IsDefault()) {
        other->flags &= static_cast<std::uint16_t>(~kChannelDefault);
        changed_ids_.push_back(other->id);
      }
    }
  }
  // Any Created or LastChanged passed in, including values read from the store, is replaced by the
  // current time.
  channel.created = clock_();
  channel.last_changed = channel.created;
  // The id is taken only after every refusal, so a refused add uses up no id.
  channel.id = NewId();
  const ChannelId id = channel.id;
  // slots_ is an unordered_map, so this pointer survives later inserts and erases of other
  // channels.
  Slot& slot = slots_[id];
  slot.channel = std::move(channel);
  slot.members.clear();
  list_.push_back(&slot.channel);
  return id;
}

// Goes through AddChannel, so it gets the same adjustments; with the list empty, none of the
// checks there refuse it.
void TChannels::CreateDefaultChannel() {
  TChannelObject channel;
  channel.flags = kChannelDefault;
  channel.codec = default_codec_;
  channel.parent = kNoChannel;
  channel.name = "Default";
  channel.topic = "Default";
  channel.description = "Default Channel";
  channel.order = 0;
  channel.max_users = 32000;
  AddChannel(std::move(channel));
}

// Erases the list pointer before the slot, so list_ never holds a pointer to a destroyed record.
void TChannels::Remove(ChannelId id) {
  const auto it = std::find_if(list_.begin(), list_.end(),
                               [id](const TChannelObject* c) { return c->id == id; });
  if (it != list_.end()) list_.erase(it);
  slots_.erase(id);
}

int TChannels::DeleteChannel(ChannelId id) {
  changed_ids_.clear();
  const TChannelObject* channel = FindChannel(id);
  if (channel == nullptr) return kChannelNotFound;
  if (channel->IsDefault()) return kDefaultChannelFixed;
  // Refused before anything is erased, so the sub-channels stay when any member of the family is
  // present.
  if (CheckChannelTreeForPlayers(id) != 0) return kChannelNotEmpty;
  if (channel->IsTopLevel()) {
    // Walks from the back, so erasing at i leaves the indices still to visit unchanged.
    for (std::size_t i = list_.size(); i-- > 0;) {
      if (list_[i]->parent == id) {
        const ChannelId sub = list_[i]->id;
        changed_ids_.push_back(sub);
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
        slots_.erase(sub);
      }
    }
  }
  changed_ids_.push_back(id);
  Remove(id);
  return 0;
}

// Memberships go with their slots. Client objects keep their channel ids; the header expects an
// empty client list here.
void TChannels::ClearChannels() {
  changed_ids_.clear();
  while (!list_.empty()) {
    const ChannelId id = list_.back()->id;
    list_.pop_back();
    slots_.erase(id);
  }
}

// Each channel is bucketed by its parent with its list index. Buckets are read only for the
// top-level channels kept after de-duplication, so the sub-channels of a dropped channel are never
// output.
std::vector<const TChannelObject*> TChannels::GetSortedChannels() const {
  std::vector<SortItem> top_level;
  std::unordered_map<ChannelId, std::vector<SortItem>> children;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    const TChannelObject* channel = list_[i];
    if (channel->IsTopLevel()) {
      top_level.push_back({channel, i});
    } else {
      children[channel->parent].push_back({channel, i});
    }
  }
  SortAndDropDuplicates(top_level);
  std::vector<const TChannelObject*> sorted;
  sorted.reserve(list_.size());
  for (const SortItem& top : top_level) {
    sorted.push_back(top.channel);
    const auto it = children.find(top.channel->id);
    if (it == children.end()) continue;
    SortAndDropDuplicates(it->second);
    for (const SortItem& sub : it->second) sorted.push_back(sub.channel);
  }
  return sorted;
}

// The first entry whose login name matches wins.
std::uint16_t TChannels::GetUserChannelPrivileges(ChannelId channel,
                                                  std::string_view login_name) const {
  const TChannelObject* top = TopLevelOf(channel);
  if (top == nullptr) return 0;
  for (const std::string& text : top->user_attribs) {
    const std::optional<Entry> entry = SplitEntry(text);
    if (entry && base::SameText(entry->login_name, login_name))
      return ParsePrivileges(entry->value);
  }
  return 0;
}

// Example: login "bob" with 0x8001 gives "bob=32769"; an entry for "BOB" would be overwritten.
void TChannels::SetUserChannelPrivileges(ChannelId channel, std::string_view login_name,
                                         std::uint16_t value) {
  TChannelObject* top = FindChannel(channel);
  if (top != nullptr && !top->IsTopLevel()) top = FindChannel(top->parent);
  if (top == nullptr) return;
  std::string text(login_name);
  text += '=';
  text += std::to_string(value);
  for (std::string& existing : top->user_attribs) {
    const std::optional<Entry> entry = SplitEntry(existing);
    if (entry && base::SameText(entry->login_name, login_name)) {
      existing = std::move(text);
      return;
    }
  }
  top->user_attribs.push_back(std::move(text));
}

// A player already listed in this channel returns true without any change.
bool TChannels::PlacePlayer(TClientObject& client, ChannelId channel) {
  Slot* target = FindSlot(channel);
  if (target == nullptr) return false;
  if (client.channel_id_ == channel && std::find(target->members.begin(), target->members.end(),
                                                 client.player_id) != target->members.end()) {
    return true;
  }
  // This clears the old membership and sets channel_id_ to -1; the next line adds the player to
  // the target.
  RemovePlayer(client);
  target->members.push_back(client.player_id);
  client.channel_id_ = channel;
  return true;
}

// Swap-and-pop removes in O(1) but reorders members, which is why Members promises no order.
void TChannels::RemovePlayer(TClientObject& client) {
  if (Slot* current = FindSlot(client.channel_id_)) {
    std::vector<PlayerId>& members = current->members;
    const auto it = std::find(members.begin(), members.end(), client.player_id);
    if (it != members.end()) {
      *it = members.back();
      members.pop_back();
    }
  }
  client.channel_id_ = kNoChannel;
}

// The span points into the slot's member vector; it stays valid until a membership changes or the
// channel is deleted.
std::span<const PlayerId> TChannels::Members(ChannelId channel) const {
  const Slot* slot = FindSlot(channel);
  if (slot == nullptr) return {};
  return slot->members;
}

int TChannels::GetPlayersInChannel(ChannelId channel) const {
  return static_cast<int>(Members(channel).size());
}

int TChannels::CheckChannelTreeForPlayers(ChannelId channel) const {
  if (GetPlayersInChannel(channel) > 0) return kChannelNotEmpty;
  const TChannelObject* record = FindChannel(channel);
  // Only a top-level channel has sub-channels to scan.
  if (record == nullptr || !record->IsTopLevel()) return 0;
  for (const TChannelObject* sub : list_) {
    if (sub->parent == channel && GetPlayersInChannel(sub->id) > 0) return kChannelNotEmpty;
  }
  return 0;
}

int TChannels::CheckChannelJoin(ChannelId channel, std::string_view password) const {
  const TChannelObject* record = FindChannel(channel);
  if (record == nullptr) return kChannelNotFound;
  // TopLevelOf finds the record here, because the record exists; the fallback only keeps guard
  // from being null.
  const TChannelObject* guard = TopLevelOf(channel);
  if (guard == nullptr) guard = record;
  if (!guard->password.empty()) {
    if (password.empty()) return kChannelPasswordNeeded;
    if (guard->password != password) return kJoinWrongPassword;
  }
  // Example: with max_users 10 and 10 members, the result is -113. A max_users of 0 refuses every
  // join.
  if (GetPlayersInChannel(channel) >= record->max_users) return kChannelFull;
  return 0;
}

std::vector<ChannelId> TChannels::ClearChannelUp(ChannelId channel) {
  std::vector<ChannelId> removed;
  // Sub-channels, registered channels and the default channel are never removed here; sub-channels
  // go only with their top-level channel.
  auto try_remove = [&](const TChannelObject* top) {
    if (top->IsTopLevel() && !top->IsRegistered() && !top->IsDefault() &&
        DeleteChannel(top->id) == 0) {
      // Copied at once, because the next DeleteChannel clears changed_ids_.
      removed.insert(removed.end(), changed_ids_.begin(), changed_ids_.end());
    }
  };
  if (channel == kNoChannel) {
    // Deleting a top-level channel removes only entries after it (its sub-channels were added
    // after it), so the walk from the back can go on at the next lower index.
    for (std::size_t i = list_.size(); i-- > 0;) {
      if (i < list_.size()) try_remove(list_[i]);
    }
  } else if (const TChannelObject* top = TopLevelOf(channel)) {
    try_remove(top);
  }
  return removed;
}

bool TChannels::LoadFromDatabase(storage::TFreeBase& db) {
  base::RecursiveMutexLock lock(db.mutex());
  const std::string base = ChannelsPath(server_id_);
  // Stored numbers are not ids: a refused or skipped record shifts the ids after it, so parents
  // are looked up by number.
  std::unordered_map<std::int32_t, ChannelId> id_of_number;
  // Numbers from 0 upward; the walk ends at the first missing record.
  for (std::int32_t number = 0; number < std::numeric_limits<std::int32_t>::max(); ++number) {
    std::optional<StoredChannel> stored = LoadChannel(db, base, number);
    if (!stored) break;
    // A skipped record never enters id_of_number, so its stored sub-channels are skipped too.
    if (!stored->in_range) continue;
    TChannelObject& channel = stored->channel;
    if (stored->parent_number == kNoChannel) {
      channel.parent = kNoChannel;
    } else {
      const auto parent = id_of_number.find(stored->parent_number);
      if (parent == id_of_number.end()) continue;  // its parent was left out
      channel.parent = parent->second;
    }
    // Add returns a negative code on refusal, and only successes get a number mapping. Example: if
    // record 0 is refused, a record 1 with Parent 0 is skipped.
    const int id = Add(std::move(channel), true);
    if (id >= 0) id_of_number[number] = id;
  }
  // Clears ids that loading collected by moving the default flag; nothing is announced for them.
  changed_ids_.clear();
  if (list_.empty()) {
    CreateDefaultChannel();
  } else if (GetDefaultChannelId() == kNoChannel) {
    // New players need a channel to land in: a store whose default channel was not kept (it was
    // unregistered, or skipped above) makes the first channel, always top-level, the default.
    list_.front()->flags |= kChannelDefault;
  }
  return !list_.empty();
}

bool TChannels::SaveToDatabase(storage::TFreeBase& db) const {
  const std::vector<const TChannelObject*> sorted = GetSortedChannels();
  if (sorted.empty()) return false;
  // One change and one flush: other threads never see, and the file never holds, half a store;
  // a flush that fails leaves the stored channels as the file has them.
  const std::string base = ChannelsPath(server_id_);
  bool ok = true;
  // All writes run inside one Change, which commits them together.
  const storage::StoreResult stored = db.Change([&] {
    // The whole node is deleted first, so channels that are gone disappear from the store and
    // numbering restarts at 0.
    db.DeleteEntry(base, storage::EntryType::kNode);
    std::int32_t counter = 0;
    std::int32_t top_number = kNoChannel;  // number of the stored top-level channel of this group
    for (const TChannelObject* channel : sorted) {
      if (channel->IsTopLevel()) {
        // Example: sorted [A registered, a1, B unregistered, b1 registered] stores A as 0 and a1
        // as 1 with Parent 0. B is skipped, leaving top_number -1, so b1 is skipped too.
        top_number = channel->IsRegistered() ? counter : kNoChannel;
        if (!channel->IsRegistered()) continue;
        // SaveChannel comes before && ok, so later channels are still written after an earlier
        // failure.
        ok = SaveChannel(db, base, counter++, *channel, kNoChannel) && ok;
      } else {
        // A registered sub-channel of an unregistered parent cannot exist without it: not stored.
        if (!channel->IsRegistered() || top_number == kNoChannel) continue;
        ok = SaveChannel(db, base, counter++, *channel, top_number) && ok;
      }
    }
    return true;
  });
  // Succeeds only when the Change is done and every record write succeeded.
  return stored == storage::StoreResult::kDone && ok;
}

}  // namespace voice
