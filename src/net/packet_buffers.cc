#include "net/packet_buffers.h"

#include <algorithm>
#include <utility>

namespace net {
namespace {

using std::chrono::milliseconds;
using wire::PacketClass;

// Threads sleep until their next due time (a resend, a time-out); with nothing due they sleep
// until woken, waking on their own only this rarely: an idle server costs no CPU.
constexpr milliseconds kMaxWait{std::chrono::hours(1)};
// Added to every wait so that a timer due exactly at the end of it has passed on waking.
constexpr milliseconds kWaitSlack{2};
constexpr milliseconds kThreadsFinishedWait{2000};

milliseconds WaitUntil(Instant now, Instant when) {
  if (when <= now) return milliseconds{0};
  if (when - now >= kMaxWait) return kMaxWait;
  return std::chrono::ceil<milliseconds>(when - now);
}

std::uint64_t SourceKey(const PeerEndpoint& peer) {
  return (std::uint64_t{peer.ipv4_be} << 16) | peer.port;
}

bool IsLoginRequest(const TPacket& packet) {
  return packet.IsControlPacket() &&
         packet.ReadU16(wire::kControlTypeOffset) ==
             static_cast<std::uint16_t>(wire::ControlType::kLoginRequest) &&
         packet.ConnectionId() == 0 && packet.PlayerId() == 0;
}

}  // namespace

TCustomPacketBuffer::TCustomPacketBuffer(const Clock& clock, std::size_t shards)
    : clock_(clock),
      receive_queue_(kReceiveQueueStart, kReceiveQueueMax, kReceiveQueueGrowBy),
      login_queue_(kLoginQueueStart, kLoginQueueMax, kLoginQueueGrowBy),
      shards_([shards] {
        std::vector<std::unique_ptr<Shard>> made(
            std::clamp<std::size_t>(shards, 1, kMaxSenderShards));
        for (auto& shard : made) shard = std::make_unique<Shard>();
        return made;
      }()) {}

TCustomPacketBuffer::~TCustomPacketBuffer() {
  if (!Terminated()) Terminate();
}

// ------------------------------------------------------------------------------ connections

TSingleConnection* TCustomPacketBuffer::FindLocked(std::uint32_t player_id,
                                                   std::size_t* index) const {
  const auto it = index_of_player_.find(player_id);
  if (it == index_of_player_.end()) return nullptr;
  *index = it->second;
  return connections_[it->second].get();
}

void TCustomPacketBuffer::AddConnection(std::uint32_t player_id, std::uint32_t connection_id,
                                        std::uint32_t control_sequence_base, PeerEndpoint peer) {
  long command_queue_max = kConnectionQueueMax;
  {
    base::MutexLock lock(mutex_);
    command_queue_max = command_queue_max_;
  }
  auto connection = std::make_unique<TSingleConnection>(player_id, connection_id, peer, clock_,
                                                        command_queue_max);
  connection->SetControlSequenceBase(control_sequence_base);
  base::MutexLock lock(mutex_);
  round_trip_sum_ms_ += connection->RoundTripAverage();
  std::size_t index = 0;
  if (const TSingleConnection* replaced = FindLocked(player_id, &index)) {
    round_trip_sum_ms_ -= replaced->RoundTripAverage();
    connections_[index] = std::move(connection);
  } else {
    index = connections_.size();
    connections_.push_back(std::move(connection));
    index_of_player_[player_id] = index;
    for (const auto& shard : shards_) shard->schedule.Grow(connections_.size());
    timeouts_.Grow(connections_.size());
    logging_in_.push_back(false);
    held_until_.push_back(0);
  }
  AfterChangeLocked(index);
}

void TCustomPacketBuffer::RemoveConnection(std::uint32_t player_id) {
  std::unique_ptr<TSingleConnection> removed;  // freed after the lock is released
  base::MutexLock lock(mutex_);
  std::size_t index = 0;
  if (FindLocked(player_id, &index) == nullptr) return;
  // The slot stays empty so that no other position moves: removing is O(1) however many
  // connections there are (a flood of refused logins removes thousands per second). Empty
  // slots are squeezed out once they make up half of the list.
  Shard& shard = ShardOfLocked(index);
  removed = std::move(connections_[index]);
  round_trip_sum_ms_ -= removed->RoundTripAverage();
  index_of_player_.erase(player_id);
  shard.schedule.ClearReady(index);
  shard.schedule.DisarmTimer(index);
  timeouts_.Disarm(index);
  if (logging_in_[index]) {
    logging_in_[index] = false;
    --logging_in_count_;
  }
  ++empty_slots_;
  if (empty_slots_ > kMinEmptySlotsToCompact && empty_slots_ * 2 > connections_.size()) {
    CompactLocked();
  }
}

void TCustomPacketBuffer::CompactLocked() {
  // Each send cursor keeps pointing at the same connection (or the next one) after the squeeze;
  // what a sender holds unwritten stays with its connection.
  std::vector<std::size_t> cursors(shards_.size(), 0);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    for (std::size_t s = 0; s < shards_.size(); ++s) {
      if (i == shards_[s]->cursor) cursors[s] = kept;
    }
    if (!connections_[i]) continue;
    if (i != kept) {
      connections_[kept] = std::move(connections_[i]);
      held_until_[kept] = held_until_[i];
    }
    ++kept;
  }
  connections_.resize(kept);
  held_until_.resize(kept);
  for (std::size_t s = 0; s < shards_.size(); ++s) shards_[s]->cursor = cursors[s];
  empty_slots_ = 0;
  RebuildIndexLocked();
}

void TCustomPacketBuffer::RebuildIndexLocked() {
  index_of_player_.clear();
  for (const auto& shard : shards_) shard->schedule.Reset(connections_.size());
  timeouts_.Reset(connections_.size());
  logging_in_.assign(connections_.size(), false);
  logging_in_count_ = 0;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    index_of_player_[connections_[i]->PlayerId()] = i;
    RefreshLocked(i);
  }
}

void TCustomPacketBuffer::RefreshLocked(std::size_t index) {
  const TSingleConnection& connection = *connections_[index];
  const bool logging_in = connection.State() == ConnectionState::kPreConnected;
  if (logging_in != logging_in_[index]) {
    logging_in_[index] = logging_in;
    logging_in ? ++logging_in_count_ : --logging_in_count_;
  }
  // A time-out only moves later as packets arrive: the armed one stays as a lower bound, and the
  // listener re-arms it when it comes due (about once per time-out span, not once per packet). An
  // earlier one (a change of state) is armed at once, unless the armed one is due already; and
  // the listener, which sleeps until the earliest, is woken when that comes nearer.
  const Instant timeout = connection.TimeoutAt();
  const std::optional<Instant> armed = timeouts_.When(index);
  if (!armed || (timeout < *armed && *armed > last_timeout_look_)) {
    const std::optional<TimerHeap::Due> earliest = timeouts_.Earliest();
    timeouts_.Arm(index, timeout);
    if (!earliest || timeout < earliest->when) receive_event_.Set();
  }
  SendSchedule& schedule = ShardOfLocked(index).schedule;
  if (connection.State() == ConnectionState::kClosed) {
    schedule.ClearReady(index);
    schedule.DisarmTimer(index);
    return;
  }
  if (connection.HasQueuedOutput()) {
    schedule.MarkReady(index);
  } else {
    schedule.ClearReady(index);
  }
  if (const auto due = connection.ResendDueAt()) {
    schedule.ArmTimer(index, *due);
  } else {
    schedule.DisarmTimer(index);
  }
}

bool TCustomPacketBuffer::MarkOutputLocked(std::size_t index) {
  if (!connections_[index]->HasQueuedOutput()) return false;
  ShardOfLocked(index).schedule.MarkReady(index);
  return true;
}

void TCustomPacketBuffer::AfterChangeLocked(std::size_t index) {
  RefreshLocked(index);
  Shard& shard = ShardOfLocked(index);
  if (shard.schedule.IsReady(index)) shard.event.Set();
}

std::optional<ConnectionState> TCustomPacketBuffer::GetConnectionState(
    std::uint32_t player_id) const {
  base::MutexLock lock(mutex_);
  std::size_t index = 0;
  const TSingleConnection* connection = FindLocked(player_id, &index);
  if (connection == nullptr) return std::nullopt;
  return connection->State();
}

// ---------------------------------------------------------------------------------- sending

void TCustomPacketBuffer::SendPacket(std::unique_ptr<TPacket> packet, bool close_after) {
  const std::uint32_t player_id = packet->PlayerId();
  base::MutexLock lock(mutex_);
  std::size_t index = 0;
  TSingleConnection* connection = FindLocked(player_id, &index);
  if (connection == nullptr) return;
  connection->Queue(std::move(packet));
  if (close_after) connection->SetState(ConnectionState::kClosing);
  AfterChangeLocked(index);
}

void TCustomPacketBuffer::SendPackets(std::span<std::unique_ptr<TPacket>> packets) {
  std::exception_ptr first_refusal;
  for (std::size_t from = 0; from < packets.size(); from += kSendBatchPerLock) {
    const std::span<std::unique_ptr<TPacket>> part =
        packets.subspan(from, std::min(kSendBatchPerLock, packets.size() - from));
    std::uint32_t wake = 0;  // shards whose sender has new output, one bit each
    base::MutexLock lock(mutex_);
    for (std::unique_ptr<TPacket>& packet : part) {
      if (!packet) continue;
      std::size_t index = 0;
      const std::uint32_t player_id = packet->PlayerId();
      TSingleConnection* connection = FindLocked(player_id, &index);
      if (connection == nullptr) {
        packet.reset();
        continue;
      }
      const std::size_t packet_shard = ShardOf(player_id);
      try {
        connection->Queue(std::move(packet));
      } catch (...) {
        if (!first_refusal) first_refusal = std::current_exception();
        continue;
      }
      if (MarkOutputLocked(index)) wake |= 1u << packet_shard;
    }
    WakeSenders(wake);
  }
  if (first_refusal) std::rethrow_exception(first_refusal);
}

void TCustomPacketBuffer::SendCommandTo(const SharedCommandPtr& command,
                                        std::span<const std::uint32_t> player_ids) {
  // Each recipient's queue is written once per notice, thousands of queues apart: the fields and
  // slots of the queues a few recipients ahead are fetched while this one is written, so that the
  // misses overlap instead of following one another.
  constexpr std::size_t kAhead = 8;
  std::exception_ptr first_refusal;
  for (std::size_t from = 0; from < player_ids.size(); from += kShareBatchPerLock) {
    const std::span<const std::uint32_t> part =
        player_ids.subspan(from, std::min(kShareBatchPerLock, player_ids.size() - from));
    std::uint32_t wake = 0;  // shards whose sender has new output, one bit each
    base::MutexLock lock(mutex_);
    std::vector<std::size_t>& found = recipient_indexes_;
    found.clear();
    for (const std::uint32_t player_id : part) {
      std::size_t index = 0;
      if (FindLocked(player_id, &index) != nullptr) found.push_back(index);
    }
    for (std::size_t i = 0; i < found.size() && i < 2 * kAhead; ++i) {
      connections_[found[i]]->PrefetchForCommand();
    }
    // One atomic step for every queue of this part rather than one each, which would also hold
    // up every write before it. A queue that refuses lets go of its share.
    command->AddHolders(static_cast<std::uint32_t>(found.size()));
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i + 2 * kAhead < found.size()) connections_[found[i + 2 * kAhead]]->PrefetchForCommand();
      if (i + kAhead < found.size()) connections_[found[i + kAhead]]->PrefetchCommandSlot();
      const std::size_t index = found[i];
      TSingleConnection& connection = *connections_[index];
      try {
        connection.QueueCommand(SharedCommandPtr(command.get(), false));
      } catch (...) {
        if (!first_refusal) first_refusal = std::current_exception();
        continue;
      }
      if (MarkOutputLocked(index)) wake |= 1u << ShardOf(connection.PlayerId());
    }
    WakeSenders(wake);
  }
  if (first_refusal) std::rethrow_exception(first_refusal);
}

void TCustomPacketBuffer::SendCommands(std::uint32_t player_id,
                                       std::span<SharedCommandPtr> commands) {
  std::exception_ptr first_refusal;
  {
    base::MutexLock lock(mutex_);
    std::size_t index = 0;
    TSingleConnection* connection = FindLocked(player_id, &index);
    if (connection == nullptr) return;
    for (SharedCommandPtr& command : commands) {
      try {
        connection->QueueCommand(std::move(command));
      } catch (...) {
        if (!first_refusal) first_refusal = std::current_exception();
      }
    }
    if (MarkOutputLocked(index)) ShardOfLocked(index).event.Set();
  }
  if (first_refusal) std::rethrow_exception(first_refusal);
}

void TCustomPacketBuffer::SetCommandQueueMax(long max_items) {
  base::MutexLock lock(mutex_);
  command_queue_max_ = max_items;  // each connection clamps it to its queue's limits
}

std::size_t TCustomPacketBuffer::DiscardQueuedCommands(std::uint32_t player_id,
                                                       bool (*discard)(std::uint16_t code)) {
  base::MutexLock lock(mutex_);
  std::size_t index = 0;
  TSingleConnection* connection = FindLocked(player_id, &index);
  if (connection == nullptr) return 0;
  const std::size_t removed = connection->DiscardQueuedCommands(discard);
  RefreshLocked(index);
  return removed;
}

VoiceQueueResult TCustomPacketBuffer::SendVoicePackets(
    std::span<std::unique_ptr<TPacket>> packets, std::vector<std::unique_ptr<TPacket>>* spares,
    std::vector<std::unique_ptr<TPacket>>* send_now) {
  VoiceQueueResult result;
  std::size_t for_senders = 0;  // queued or handed off: the senders will give them back
  std::uint32_t wake = 0;       // shards whose sender has new work, one bit each
  base::MutexLock lock(mutex_);
  const Instant now = send_now != nullptr ? clock_.Now() : Instant::min();
  // A large fan-out is spread: the caller writes the first share, the senders the rest.
  const std::size_t own_share = shards_.size() > 1 && packets.size() >= kSpreadFanOut
                                    ? packets.size() / (shards_.size() + 1)
                                    : packets.size();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::unique_ptr<TPacket>& packet = packets[i];
    if (!packet) continue;
    if (!packet->IsServerVoicePacket()) {
      WakeSenders(wake);
      throw ECustomPacketBuffer("Invalid packet on buffer");
    }
    std::size_t index = 0;
    TSingleConnection* connection = FindLocked(packet->PlayerId(), &index);
    if (connection == nullptr) {
      ++result.not_connected;
      continue;
    }
    if (send_now != nullptr && connection->CanSendVoiceNow(now)) {
      connection->SendVoiceNow(*packet);
      ++result.queued;
      ++totals_.packets_sent;
      totals_.bytes_sent += packet->Size();
      if (i < own_share && held_until_[index] <= ShardOfLocked(index).written) {
        send_now->push_back(std::move(packet));
      } else {
        ++for_senders;
        if (HandOffLocked(index, std::move(packet))) wake |= 1u << ShardOf(connection->PlayerId());
      }
      continue;
    }
    switch (connection->TryQueueVoice(packet)) {
      case VoiceQueueOutcome::kQueued:
        ++result.queued;
        ++for_senders;
        // Queued voice changes neither the resend timer nor the time-out: marking the
        // connection ready is all the schedule needs.
        ShardOfLocked(index).schedule.MarkReady(index);
        wake |= 1u << ShardOf(connection->PlayerId());
        break;
      case VoiceQueueOutcome::kNotConnected:
        ++result.not_connected;
        break;
      case VoiceQueueOutcome::kQueueFull:
        ++result.queue_full;
        break;
    }
  }
  WakeSenders(wake);
  if (spares != nullptr) {
    for (std::size_t i = 0; i < for_senders && !spare_packets_.empty(); ++i) {
      spares->push_back(std::move(spare_packets_.back()));
      spare_packets_.pop_back();
    }
  }
  return result;
}

void TCustomPacketBuffer::WakeSenders(std::uint32_t shards) {
  for (std::size_t s = 0; shards != 0; ++s, shards >>= 1) {
    if (shards & 1u) shards_[s]->event.Set();
  }
}

bool TCustomPacketBuffer::HandOffLocked(std::size_t index, std::unique_ptr<TPacket> packet) {
  Shard& shard = ShardOfLocked(index);
  held_until_[index] = ++shard.numbered;
  shard.handoff.push_back(std::move(packet));
  return shard.handoff.size() == 1;
}

milliseconds TCustomPacketBuffer::PollPacketsToSend(std::size_t shard_index,
                                                   std::vector<std::unique_ptr<TPacket>>& out,
                                                   std::size_t max,
                                                   std::vector<std::unique_ptr<TPacket>>* sent) {
  Shard& shard = *shards_.at(shard_index);
  // What a sweep chose, built after the lock is let go: copying and signing a command is the
  // larger part of sending it, and the receive thread and the listener need not wait for it.
  // Each sending thread keeps its own storage.
  thread_local std::vector<Transmission> swept;
  swept.clear();
  milliseconds wait{0};
  {
    base::MutexLock lock(mutex_);
    if (sent != nullptr) {
      for (std::unique_ptr<TPacket>& packet : *sent) {
        if (spare_packets_.size() >= kMaxSparePackets) break;
        if (packet && packet->IsServerVoicePacket()) spare_packets_.push_back(std::move(packet));
      }
    }
    if (Terminated() || max == 0) return milliseconds{0};
    const std::size_t before = out.size();
    TakeForSenderLocked(shard, out, swept, max, &wait);
    if (out.size() > before || !swept.empty()) wait = milliseconds{0};
  }
  for (Transmission& transmission : swept) out.push_back(std::move(transmission).Build());
  swept.clear();
  return wait;
}

void TCustomPacketBuffer::WaitForPacketsToSend(std::size_t shard_index,
                                               std::vector<std::unique_ptr<TPacket>>& out,
                                               std::size_t max,
                                               std::vector<std::unique_ptr<TPacket>>* sent) {
  Shard& shard = *shards_.at(shard_index);
  const std::size_t before = out.size();
  while (true) {
    const milliseconds wait = PollPacketsToSend(shard_index, out, max, sent);
    sent = nullptr;  // handed back once
    if (out.size() > before || Terminated() || max == 0) return;
    shard.event.WaitFor(wait + kWaitSlack);
  }
}

void TCustomPacketBuffer::TakeForSenderLocked(Shard& shard,
                                              std::vector<std::unique_ptr<TPacket>>& out,
                                              std::vector<Transmission>& swept, std::size_t max,
                                              milliseconds* wait) {
  // The sender is back: whatever it took before has been written.
  shard.written = shard.taken;
  *wait = kMaxWait;
  if (shard.pending_error) std::rethrow_exception(std::exchange(shard.pending_error, nullptr));
  std::size_t taken = 0;
  // Handed-off relays were stamped before anything the sweep could give their connections.
  while (!shard.handoff.empty() && taken < max) {
    out.push_back(shard.handoff.pop_front());
    ++taken;
  }
  if (shard.handoff.empty()) {
    try {
      while (taken < max) {
        Transmission transmission = SweepForPacketLocked(shard, wait);
        if (!transmission) break;
        swept.push_back(std::move(transmission));
        ++taken;
      }
    } catch (...) {
      shard.taken = shard.numbered - shard.handoff.size();
      if (taken == 0) throw;
      shard.pending_error = std::current_exception();
    }
  }
  shard.taken = shard.numbered - shard.handoff.size();
}

Transmission TCustomPacketBuffer::SweepForPacketLocked(Shard& shard, milliseconds* wait) {
  *wait = kMaxWait;
  const std::size_t count = connections_.size();
  if (count == 0) return {};
  SendSchedule& schedule = shard.schedule;
  if (shard.cursor >= count) shard.cursor = 0;
  const TPerformanceTime now(clock_);
  schedule.PromoteExpired(now.StartTime());

  // Only connections marked ready are visited, in list order from the cursor; one that turns
  // out to have nothing loses its mark, so each is visited at most once per sweep.
  std::optional<std::size_t> index = schedule.NextReady(shard.cursor);
  for (std::size_t visits = 0; index && visits < count; ++visits) {
    TSingleConnection& connection = *connections_[*index];
    Transmission transmission;
    if (connection.State() != ConnectionState::kClosed) {
      try {
        transmission = connection.NextTransmission(now);
      } catch (...) {
        shard.cursor = (*index + 1) % count;
        AfterChangeLocked(*index);
        throw;
      }
    }
    RefreshLocked(*index);
    if (transmission) {
      shard.cursor = (*index + 1) % count;
      held_until_[*index] = ++shard.numbered;
      ++totals_.packets_sent;
      totals_.bytes_sent += transmission.Size();
      if (transmission.IsResentCommand()) ++totals_.resends;
      return transmission;
    }
    index = schedule.NextReady(*index);
  }
  if (const auto earliest = schedule.EarliestTimer()) {
    *wait = WaitUntil(now.StartTime(), *earliest);
  }
  return {};
}

// -------------------------------------------------------------------------------- receiving

void TCustomPacketBuffer::SetVoiceHandOff(bool enabled) {
  base::MutexLock lock(mutex_);
  voice_hand_off_ = enabled;
}

std::unique_ptr<TPacket> TCustomPacketBuffer::ReceiveDatagram(std::unique_ptr<TPacket> packet) {
  base::MutexLock lock(mutex_);
  ++totals_.packets_received;
  totals_.bytes_received += packet->Size();
  if (packet->Size() > wire::kMaxDatagramSize || !packet->IsValid()) throw EPacket();
  if (packet->IsServerVoicePacket()) throw ECustomPacketBuffer("S2C recv on Server");

  if (IsLoginRequest(*packet)) {
    // Under a flood of login requests the connections already logged in keep their service:
    // requests beyond the bound are dropped here, before they cost the listener anything (a
    // client asks again after a while).
    if (logging_in_count_ + login_queue_.Count() >= kMaxLoggingIn) return nullptr;
    // A repeat of a request still waiting would make a second player for the same client, left
    // behind until its time-out (and announced as leaving to everyone): a client asks again
    // after a second, and in a join storm requests can wait that long.
    const std::uint64_t source = SourceKey(packet->Peer());
    if (!queued_login_sources_.insert(source).second) return nullptr;
    try {
      login_queue_.Push(std::move(packet));
    } catch (...) {
      queued_login_sources_.erase(source);
      throw;
    }
    receive_event_.Set();
    return nullptr;
  }

  std::size_t index = 0;
  TSingleConnection* connection = FindLocked(packet->PlayerId(), &index);
  if (connection == nullptr) return nullptr;
  std::unique_ptr<TPacket> for_listener;
  // Acknowledgements and keep-alive replies move the connection's round-trip average.
  const std::int32_t round_trip_before = connection->RoundTripAverage();
  try {
    for_listener = connection->Receive(std::move(packet), receive_queue_.Full());
  } catch (...) {
    round_trip_sum_ms_ += connection->RoundTripAverage() - round_trip_before;
    AfterChangeLocked(index);  // an acknowledgement may be queued, a state may have changed
    throw;
  }
  round_trip_sum_ms_ += connection->RoundTripAverage() - round_trip_before;
  AfterChangeLocked(index);
  if (!for_listener) return nullptr;
  if (voice_hand_off_ && listener_idle_ && receive_queue_.Empty() &&
      for_listener->IsClientVoicePacket()) {
    return for_listener;
  }
  receive_queue_.Push(std::move(for_listener));
  connection->QueuedForListener();
  receive_event_.Set();
  return nullptr;
}

BufferEvent TCustomPacketBuffer::WaitForEvent() {
  while (true) {
    milliseconds wait{0};
    {
      base::MutexLock lock(mutex_);
      if (Terminated()) return BufferEvent{};
      receive_event_.Reset();
      listener_idle_ = true;
      if (auto event = NextEventLocked(&wait)) return std::move(*event);
    }
    receive_event_.WaitFor(wait + kWaitSlack);
  }
}

std::optional<BufferEvent> TCustomPacketBuffer::PollEvent(milliseconds* wait) {
  base::MutexLock lock(mutex_);
  if (Terminated()) return BufferEvent{};
  listener_idle_ = true;
  milliseconds until{0};
  std::optional<BufferEvent> event = NextEventLocked(&until);
  if (wait != nullptr) *wait = event ? milliseconds{0} : until;
  return event;
}

void TCustomPacketBuffer::SetWakers(std::function<void()> listener,
                                    std::vector<std::function<void()>> senders) {
  receive_event_.SetHook(std::move(listener));
  for (std::size_t s = 0; s < shards_.size() && s < senders.size(); ++s) {
    shards_[s]->event.SetHook(std::move(senders[s]));
  }
}

std::optional<BufferEvent> TCustomPacketBuffer::NextEventLocked(milliseconds* wait) {
  const Instant now = clock_.Now();
  if (auto event = SweepTimeoutsLocked(now)) {
    listener_idle_ = false;
    return event;
  }
  // Packets of connections come before new login requests.
  if (std::unique_ptr<TPacket> packet = receive_queue_.Pop()) {
    listener_idle_ = false;
    const std::uint32_t player_id = packet->PlayerId();
    std::size_t index = 0;
    // Packets of a connection that was replaced since (a reused player id) find the new one,
    // whose count stays at 0.
    if (TSingleConnection* connection = FindLocked(player_id, &index)) {
      connection->TakenByListener();
      RefreshLocked(index);
    }
    return BufferEvent{player_id, BufferEventKind::kPacket, std::move(packet)};
  }
  if (std::unique_ptr<TPacket> request = login_queue_.Pop()) {
    listener_idle_ = false;
    queued_login_sources_.erase(SourceKey(request->Peer()));
    return BufferEvent{0, BufferEventKind::kPacket, std::move(request)};
  }
  const std::optional<TimerHeap::Due> earliest = timeouts_.Earliest();
  *wait = earliest ? WaitUntil(now, earliest->when) : kMaxWait;
  return std::nullopt;
}

std::optional<BufferEvent> TCustomPacketBuffer::SweepTimeoutsLocked(Instant now) {
  last_timeout_look_ = now;
  // Each pass either reports a connection or moves one timer past `now`: bounded by the count.
  for (std::size_t step = 0; step <= connections_.size(); ++step) {
    const std::optional<TimerHeap::Due> due = timeouts_.Earliest();
    if (!due || due->when > now) return std::nullopt;
    TSingleConnection& connection = *connections_[due->index];
    if (connection.State() == ConnectionState::kClosing && now >= connection.TimeoutAt()) {
      connection.SetState(ConnectionState::kClosed);
      RefreshLocked(due->index);
    }
    const bool closed = connection.State() == ConnectionState::kClosed;
    if (!closed && connection.WaitingForListener() > 0) {
      // Not silent, only not served yet: looked at again one time-out after now, by when the
      // listener has taken its packets (each restarts the time-out) or it is still behind.
      timeouts_.Arm(due->index, now + connection.TimeoutSpan());
      continue;
    }
    const Instant timeout = connection.TimeoutAt();
    if (closed || now >= timeout) {
      // The connection stays until the listener removes it and is reported again on every pass
      // until then, taking turns with the others due: its timer goes behind theirs.
      timeouts_.Arm(due->index, now);
      return BufferEvent{connection.PlayerId(),
                         closed ? BufferEventKind::kClosed : BufferEventKind::kTimedOut, nullptr};
    }
    timeouts_.Arm(due->index, timeout);  // packets came since it was armed
  }
  return std::nullopt;
}

// ------------------------------------------------------------------------ figures, lifecycle

ConnectionInfo TCustomPacketBuffer::GetConnectionInfo(std::uint32_t player_id) const {
  base::MutexLock lock(mutex_);
  std::size_t index = 0;
  const TSingleConnection* connection = FindLocked(player_id, &index);
  return connection == nullptr ? ConnectionInfo{} : connection->Info();
}

BufferTotals TCustomPacketBuffer::GetTotals() const {
  base::MutexLock lock(mutex_);
  return totals_;
}

std::size_t TCustomPacketBuffer::ConnectionCount() const {
  base::MutexLock lock(mutex_);
  return connections_.size() - empty_slots_;
}

BufferFigures TCustomPacketBuffer::GetFigures() const {
  base::MutexLock lock(mutex_);
  const std::size_t connections = connections_.size() - empty_slots_;
  return BufferFigures{totals_, connections, round_trip_sum_ms_,
                       connections == 0 && receive_queue_.Count() == 0 &&
                           login_queue_.Count() == 0 && listener_idle_};
}

void TCustomPacketBuffer::ThreadStarted(BufferThread thread) {
  base::MutexLock lock(mutex_);
  if (thread == BufferThread::kSender) {
    ++running_senders_;
  } else {
    listener_running_ = true;
  }
}

void TCustomPacketBuffer::ThreadFinished(BufferThread thread) {
  base::MutexLock lock(mutex_);
  if (thread == BufferThread::kSender) {
    if (running_senders_ > 0) --running_senders_;
  } else {
    listener_running_ = false;
  }
  if (running_senders_ == 0 && !listener_running_) threads_finished_event_.Set();
}

void TCustomPacketBuffer::Terminate() {
  bool running = false;
  {
    base::MutexLock lock(mutex_);
    terminated_.store(true, std::memory_order_release);
    listener_idle_ = false;
    running = running_senders_ > 0 || listener_running_;
  }
  receive_event_.Set();
  for (const auto& shard : shards_) shard->event.Set();
  if (running) threads_finished_event_.WaitFor(kThreadsFinishedWait);
}

}  // namespace net
