// TCustomPacketBuffer: the connection layer of one virtual server, between its UDP socket and its
// listener. It keeps one TSingleConnection per client, makes command packets reliable (numbered,
// acknowledged, resent, one in flight per connection), stamps voice and control packets, answers
// keep-alive pings, measures round trips and loss, detects dead connections and hands received
// packets and connection events to the listener.
//
// Threads: the socket's receive thread calls ReceiveDatagram; the listener thread calls
// WaitForEvent, and AddConnection, RemoveConnection and SendPacket from its handlers; the sender
// threads call WaitForPacketsToSend, each for its own shard; administration threads and the
// statistics sampler read GetConnectionInfo, GetTotals, GetFigures and ConnectionCount.
//
// Shards: the connections are split among the buffer's sender threads by player id (player id
// mod the shard count, fixed for a connection's lifetime). Each shard has its own ready schedule,
// resend timers, round-robin cursor and wake event, and its sender waits on that shard only, so
// one busy server spreads its writing over several cores while every rule that holds per
// connection (order, one command in flight, acknowledgements first, commands before voice)
// still holds: a connection is only ever swept by one thread. Every operation takes the
// buffer's connection-list lock, which is innermost of all locks (docs/THREADS.md); none calls
// out while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/mutex.h"
#include "net/events.h"
#include "net/fifo_list.h"
#include "net/packets.h"
#include "net/send_schedule.h"
#include "net/single_connection.h"
#include "net/time_tools.h"

namespace net {

enum class BufferEventKind : std::uint8_t {
  kPacket = 0,      // `packet` arrived for `player_id` (0 for a login request)
  kTimedOut = 1,    // the connection of `player_id` heard nothing for its state's time-out
  kClosed = 2,      // the connection of `player_id` is closed
  kTerminated = 3,  // the buffer is terminated: the listener ends
};

struct BufferEvent {
  std::uint32_t player_id = 0;
  BufferEventKind kind = BufferEventKind::kTerminated;
  std::unique_ptr<TPacket> packet;  // kPacket only
};

struct BufferTotals {
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // Retransmissions of unacknowledged commands sent: the loss the server sees. Wraps at 32 bits.
  std::uint32_t resends = 0;
};

// What the statistics sampler reads once a second: the totals and the round-trip figures, all
// kept up to date as traffic passes, so reading them is one copy under the lock.
struct BufferFigures {
  BufferTotals totals;
  std::size_t connections = 0;
  // The sum of every connection's round-trip average: divided by `connections`, the average
  // round trip over the server's connections.
  std::int64_t round_trip_sum_ms = 0;
  // No connection, nothing queued and the listener waiting with no event in hand: nothing here
  // changes until a datagram arrives.
  bool quiet = false;
};

// What SendVoicePackets did with a batch.
struct VoiceQueueResult {
  std::size_t queued = 0;
  std::size_t not_connected = 0;  // no connection, or one that is not connected
  std::size_t queue_full = 0;     // the connection's voice queue could not take more
};

enum class BufferThread : std::uint8_t { kSender = 0, kListener = 1 };

// Most sender threads (shards) of one buffer.
inline constexpr std::size_t kMaxSenderShards = 16;
// A voice packet relayed to at least this many listeners is spread over the sender threads
// when the buffer has more than one (SendVoicePackets); smaller fan-outs are written by the
// thread serving the voice packet alone, at no wake-up and with no packet crossing cores.
// Measured on two cores (bench/README.md), spreading fan-outs of 199 and 499 raised the CPU per
// delivery and not the saturation, so only fan-outs beyond those are spread.
inline constexpr std::size_t kSpreadFanOut = 512;

// The buffer's receive queue: 512 slots at first, 512 more when full, never more than 4096.
inline constexpr long kReceiveQueueStart = 512;
inline constexpr long kReceiveQueueMax = 4096;
inline constexpr long kReceiveQueueGrowBy = 512;
// Most logins under way at once: pre-connected connections plus queued login requests. Further
// requests are dropped unanswered; a pre-connected connection lasts at most 2000 ms, so this
// still admits about a thousand logins a second.
inline constexpr std::size_t kMaxLoggingIn = 2048;
// Login requests wait in a queue of their own, served after the packets of connections: 64 slots
// at first, 64 more when full, up to the bound above.
inline constexpr long kLoginQueueStart = 64;
inline constexpr long kLoginQueueMax = static_cast<long>(kMaxLoggingIn);
inline constexpr long kLoginQueueGrowBy = 64;

class TCustomPacketBuffer {
 public:
  // The server end of the protocol. `clock` times resends and time-outs and must outlive the
  // buffer; tests pass a ManualClock. `shards`: the number of sender threads that will serve
  // it, 1 to kMaxSenderShards (a value out of that range is taken as the nearest bound).
  explicit TCustomPacketBuffer(const Clock& clock = SteadyClock(), std::size_t shards = 1);
  // Terminates the buffer if that has not happened, then frees every connection and packet.
  // Threads that use the buffer must have ended (or be ending) by then.
  ~TCustomPacketBuffer();
  TCustomPacketBuffer(const TCustomPacketBuffer&) = delete;
  TCustomPacketBuffer& operator=(const TCustomPacketBuffer&) = delete;

  // ---- Listener thread.

  // Registers the connection that a login request created: pre-connected, control packets sent
  // numbered from `control_sequence_base` + 1 and the peer's expected from base + 2 (the login
  // handler passes 1), packets going to `peer`. A connection already registered under
  // `player_id` is replaced and dropped with its queues: player ids are reused once a server is
  // empty, and a refused login's leftover connection must not capture the next player's packets
  // (nor, timing out, make the listener remove the new player).
  void AddConnection(std::uint32_t player_id, std::uint32_t connection_id,
                     std::uint32_t control_sequence_base, PeerEndpoint peer);

  // Removes and frees the connection of `player_id` with everything queued on it; unknown ids do
  // nothing. The listener calls this after a kTimedOut or kClosed event (until then the
  // connection stays and is reported again).
  void RemoveConnection(std::uint32_t player_id);

  // Queues a packet built by the caller (class, code, player id at offset 8, payload) on the
  // connection of its player id; the buffer stamps connection id, sequence or counter and
  // checksum when it leaves. Command packets are numbered and resent until acknowledged, one in
  // flight per connection; server voice packets and control packets are sent once. With
  // `close_after` the connection turns closing: the peer's next acknowledgement (or 2000 ms of
  // silence) closes it, and nothing more may be queued. No connection with that player id: the
  // packet is dropped. Raises EPacket for a packet of no class, and ECustomPacketBuffer "Sending
  // voice packet to pre connected, closing or closed connection", "Sending packet to closing or
  // closed connection", "Invalid packet on buffer" (acknowledgements, client voice), EFIFOList
  // "Can't allocate needed memory" when the connection already holds 1024 such packets; the
  // packet is freed in every case. Any thread.
  void SendPacket(std::unique_ptr<TPacket> packet, bool close_after);

  // SendPacket (without close after) for each of `packets` in order, taking the lock once per
  // kSendBatchPerLock of them and waking each shard's sender that got output once per such part:
  // a notice to every player costs a few locks, not one per player. A packet that SendPacket
  // would refuse is freed and the others still go; the first refusal is then raised (with
  // SendPacket's exceptions). Every packet is taken: `packets` holds only nulls afterwards. Any
  // thread.
  void SendPackets(std::span<std::unique_ptr<TPacket>> packets);
  // Queues one command for each player of `player_ids` that has a connection, in that order: a
  // notice to many players built once (its connection and player ids are stamped per recipient
  // when it leaves). Locks (per kShareBatchPerLock recipients), wakes and refusals as for
  // SendPackets. Any thread.
  void SendCommandTo(const SharedCommandPtr& command, std::span<const std::uint32_t> player_ids);
  // Queues `commands` in order for `player_id` under one take of the lock (a player's list of
  // players when it logs in); no such connection: they are dropped. Refusals as for SendPackets.
  // Any thread.
  void SendCommands(std::uint32_t player_id, std::span<SharedCommandPtr> commands);
  // Longest hold of the lock by SendPackets, in packets: the receive thread waits no longer.
  static constexpr std::size_t kSendBatchPerLock = 256;
  // The same for SendCommandTo, in recipients: a queue entry costs a fraction of a packet.
  static constexpr std::size_t kShareBatchPerLock = 2048;

  // Bounds the command queue of connections added from now on (kConnectionQueueMax when never
  // called; clamped to kConnectionQueueMax..kFifoMaxItemsLimit). A server for many players sets
  // it so that the notices a crowd sends one player at once (one per other player when all log
  // in together) fit. Listener thread, before connections are added.
  void SetCommandQueueMax(long max_items);

  // Frees the commands queued for `player_id` and not yet sent whose code `discard` names (the
  // one in flight stays); the rest keep their order. For a player who is leaving: notices it will
  // never act on need not wait, nor hold memory, ahead of its goodbye. Unknown ids do nothing.
  // Returns how many went. Any thread.
  std::size_t DiscardQueuedCommands(std::uint32_t player_id, bool (*discard)(std::uint16_t code));

  // Queues the relays of one voice packet (server voice packets, one per listener) under one
  // lock and wakes the sender once. A packet whose connection is missing or not connected is
  // skipped, and so is one whose connection's voice queue is full: one joining, leaving or
  // congested listener must not cut the relay short for the listeners after it. Taken packets
  // are moved out of `packets`; skipped ones stay there for the caller to free outside the lock.
  // Raises ECustomPacketBuffer "Invalid packet on buffer" for a packet that is not server voice
  // (the packets before it stay queued). With `spares`, hands over in the same lock up to as
  // many sent relays as were just queued, for the caller to build the next relays in without
  // allocating (see WaitForPacketsToSend). Any thread.
  //
  // With `send_now`, a relay whose connection has nothing queued and no resend due (so that it
  // would be the very next packet the sender takes for it) is stamped, addressed and counted
  // here as the sender would have done, and moved to `send_now` instead of being queued: the
  // caller writes those itself, saving the hop through the sender thread, while relays behind
  // other output keep their place in the queue. They count as queued in the result. Two
  // exceptions keep each connection's packets on the wire in the order they were stamped:
  //  - a relay whose connection's sender still holds earlier packets of it, not yet written, is
  //    stamped and handed to that sender, which writes it after them;
  //  - with several shards and at least kSpreadFanOut packets, the caller keeps the first share
  //    (one part in shards + 1) and the rest is handed to the senders of their shards, which
  //    write them before they sweep again: one large fan-out is written by several threads.
  // Callers with `send_now` must take turns (a server serves one voice packet at a time, under
  // its client-list lock), queue all the voice there is, and write `send_now` before the next
  // call: then nothing stamped later for those connections can overtake them.
  VoiceQueueResult SendVoicePackets(std::span<std::unique_ptr<TPacket>> packets,
                                    std::vector<std::unique_ptr<TPacket>>* spares = nullptr,
                                    std::vector<std::unique_ptr<TPacket>>* send_now = nullptr);

  // Blocks until there is something for the listener and returns it. Connection events come
  // first: a closed connection (kClosed; a closing one silent for 2000 ms is closed first) or one
  // whose time-out has run out (kTimedOut), the longest due first, each reported again until it
  // is removed, taking turns with the others due; then the oldest packet of a connection
  // (kPacket); then the oldest login request (kPacket, player id 0); kTerminated once the buffer
  // is terminated. Sleeps until the earliest time-out (woken early when one comes nearer or a
  // packet arrives), so time-outs are served without traffic and an idle buffer does not poll.
  BufferEvent WaitForEvent();
  // One pass of WaitForEvent without blocking: nullopt when there is nothing yet, and then, with
  // `wait`, how long until the earliest time-out (an hour at most).
  std::optional<BufferEvent> PollEvent(std::chrono::milliseconds* wait = nullptr);

  // The state of the connection of `player_id`, or nullopt when there is none.
  std::optional<ConnectionState> GetConnectionState(std::uint32_t player_id) const;

  // ---- Socket receive thread.

  // Takes each received datagram (bytes and source). Counts it in the totals, then refuses what
  // is not valid (EPacket "Invalid Packet": no class, bad checksum, longer than 8192 bytes) and a
  // server voice packet (ECustomPacketBuffer "S2C recv on Server"). A login request (control
  // type 3 with connection and player id 0) goes to the listener as it is, through the login
  // queue, unless kMaxLoggingIn logins are under way or a request from the same address and
  // port is still queued (the client asked again before it was served): then it is dropped. Any
  // other packet needs the connection of its player id (else it is dropped quietly) and is handled
  // there: see TSingleConnection::Receive for the rules and the exceptions. Exceptions mean "drop
  // and go on": the caller swallows them, nothing half-done stays behind.
  //
  // Returns null, or, with SetVoiceHandOff(true), a client voice packet that the caller is to
  // serve itself as the listener would (TCXUDPListener::ServeEvent), one thread hop sooner. A
  // voice packet is handed back only while the listener waits in WaitForEvent with nothing
  // queued for it: then every packet received before it has been served completely, so serving
  // it at once keeps the order the queue would have given. Otherwise it is queued as ever.
  std::unique_ptr<TPacket> ReceiveDatagram(std::unique_ptr<TPacket> packet);
  // Whether ReceiveDatagram may hand voice packets back to its caller (off at first).
  void SetVoiceHandOff(bool enabled);

  // ---- Sender thread.

  // Appends to `out` the packets of `shard` (below ShardCount()) that are due now, at most `max`,
  // stamped and addressed, all under one lock, and returns at once. Relays handed to the shard
  // by SendVoicePackets come first, already stamped; then the connections take turns round
  // robin from the shard's send cursor; within one, acknowledgements go first, then a due
  // retransmission, then a new command, then voice, then control. A call also says that the
  // caller has written every packet it took from this shard before. May raise ERangeError (see
  // TSingleConnection::NextPacket) when nothing was taken yet; one met after some packets were
  // taken is raised by the next call instead, so that neither the packets nor the error are
  // lost (the sender logs it and asks again). `sent` holds the packets the caller has written
  // since its last call: the server voice packets among them are kept (up to kMaxSparePackets)
  // for SendVoicePackets to hand out again; what is not kept stays there for the caller to free
  // outside the lock. Returns how long nothing of the shard comes due (an hour at most) when it
  // took nothing; zero otherwise, and once the buffer is terminated (then it takes nothing).
  std::chrono::milliseconds PollPacketsToSend(std::size_t shard,
                                              std::vector<std::unique_ptr<TPacket>>& out,
                                              std::size_t max,
                                              std::vector<std::unique_ptr<TPacket>>* sent = nullptr);
  // PollPacketsToSend that blocks until at least one packet is due (woken when one is queued or
  // a resend comes due); appends nothing once the buffer is terminated.
  void WaitForPacketsToSend(std::size_t shard, std::vector<std::unique_ptr<TPacket>>& out,
                            std::size_t max,
                            std::vector<std::unique_ptr<TPacket>>* sent = nullptr);
  void WaitForPacketsToSend(std::vector<std::unique_ptr<TPacket>>& out, std::size_t max,
                            std::vector<std::unique_ptr<TPacket>>* sent = nullptr) {
    WaitForPacketsToSend(0, out, max, sent);
  }
  // Sent relays kept for reuse, at most: about a second of relaying at full load.
  static constexpr std::size_t kMaxSparePackets = 4096;

  // ---- Any thread.

  // The number of shards, fixed at creation; the shard that serves `player_id`.
  std::size_t ShardCount() const { return shards_.size(); }
  std::size_t ShardOf(std::uint32_t player_id) const { return player_id % shards_.size(); }

  // Connection id 0 when there is no such connection.
  ConnectionInfo GetConnectionInfo(std::uint32_t player_id) const;
  BufferTotals GetTotals() const;
  std::size_t ConnectionCount() const;
  BufferFigures GetFigures() const;

  // For a listener and senders that run as tasks of event loops rather than threads waiting in
  // WaitForEvent and WaitForPacketsToSend: `listener` is called whenever the listener would be
  // woken, `senders[s]` whenever the sender of shard s would be (inside the buffer's lock: they
  // must only queue work). Call once, before the buffer is used; `senders` holds one per shard.
  void SetWakers(std::function<void()> listener, std::vector<std::function<void()>> senders);

  // Each thread that uses the buffer reports its start before it runs and its end as it leaves,
  // so that Terminate knows whom to wait for: one listener and any number of senders.
  void ThreadStarted(BufferThread thread);
  void ThreadFinished(BufferThread thread);

  // Marks the buffer terminated, wakes the listener and every sender and waits up to 2000 ms for
  // every started thread to report its end. Idempotent.
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

 private:
  TSingleConnection* FindLocked(std::uint32_t player_id, std::size_t* index) const REQUIRES(mutex_);
  // Brings the send schedule and the time-out bound in line with connection `index`; wakes the
  // listener when the connection's time-out comes before the check it sleeps until.
  void RefreshLocked(std::size_t index) REQUIRES(mutex_);
  // RefreshLocked, then wakes the sender when the connection has output.
  void AfterChangeLocked(std::size_t index) REQUIRES(mutex_);
  // RefreshLocked for a connection that has only had a packet queued (which changes neither its
  // state nor its timers): marks it ready when it has output to give. True when it did.
  bool MarkOutputLocked(std::size_t index) REQUIRES(mutex_);
  void RebuildIndexLocked() REQUIRES(mutex_);
  void CompactLocked() REQUIRES(mutex_);
  struct Shard {
    SendSchedule schedule;
    std::size_t cursor = 0;
    // A sweep failure held back by WaitForPacketsToSend until its packets were handed out.
    std::exception_ptr pending_error;
    // Relays stamped by SendVoicePackets for this shard's sender to write, oldest first: read
    // from `head` of a vector that keeps its storage, so steady relaying allocates nothing.
    struct Handoff {
      std::vector<std::unique_ptr<TPacket>> items;
      std::size_t head = 0;
      bool empty() const { return head == items.size(); }
      std::size_t size() const { return items.size() - head; }
      void push_back(std::unique_ptr<TPacket> packet) {
        if (head > 0 && head * 2 >= items.size()) {  // what was taken goes, in amortised O(1)
          items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
          head = 0;
        }
        items.push_back(std::move(packet));
      }
      std::unique_ptr<TPacket> pop_front() {
        std::unique_ptr<TPacket> packet = std::move(items[head++]);
        if (head == items.size()) {
          items.clear();
          head = 0;
        }
        return packet;
      }
    } handoff;
    // Every packet given to this shard's sender (swept or handed off) is numbered in the order
    // the sender takes them: handed-off relays are always the last handoff.size() numbers, and
    // a sweep runs only once the handoff is empty. `taken`: the last number the sender took;
    // `written`: the last it has written (it says so by calling again).
    std::uint64_t numbered = 0;
    std::uint64_t taken = 0;
    std::uint64_t written = 0;
    TWindowsEvent event;
  };
  Shard& ShardOfLocked(std::size_t index) REQUIRES(mutex_) {
    return *shards_[connections_[index]->PlayerId() % shards_.size()];
  }
  // Hands a stamped relay of position `index` to its shard's sender; true when the shard's
  // handoff was empty (its sender must be woken).
  bool HandOffLocked(std::size_t index, std::unique_ptr<TPacket> packet) REQUIRES(mutex_);
  // Wakes the sender of every shard whose bit is set in `shards` (kMaxSenderShards fit).
  void WakeSenders(std::uint32_t shards);
  Transmission SweepForPacketLocked(Shard& shard, std::chrono::milliseconds* wait) REQUIRES(mutex_);
  // One pass for the sender of `shard`: its handoff first (appended to `out`), then (once that is
  // empty) its sweep (appended to `swept`, to be built outside the lock), up to `max` packets in
  // all. Raises a held-back sweep failure.
  void TakeForSenderLocked(Shard& shard, std::vector<std::unique_ptr<TPacket>>& out,
                           std::vector<Transmission>& swept, std::size_t max,
                           std::chrono::milliseconds* wait) REQUIRES(mutex_);
  std::optional<BufferEvent> NextEventLocked(std::chrono::milliseconds* wait) REQUIRES(mutex_);
  std::optional<BufferEvent> SweepTimeoutsLocked(Instant now) REQUIRES(mutex_);

  const Clock& clock_;
  mutable base::Mutex mutex_;
  TFIFOList<TPacket> receive_queue_ GUARDED_BY(mutex_);
  TFIFOList<TPacket> login_queue_ GUARDED_BY(mutex_);
  // The sources (address and port) of the requests in login_queue_: a client that asks again
  // before its first request was served adds nothing (each request served makes a player).
  std::unordered_set<std::uint64_t> queued_login_sources_ GUARDED_BY(mutex_);
  // List order; a removed connection leaves a null slot until CompactLocked squeezes them out.
  std::vector<std::unique_ptr<TSingleConnection>> connections_ GUARDED_BY(mutex_);
  std::size_t empty_slots_ GUARDED_BY(mutex_) = 0;
  long command_queue_max_ GUARDED_BY(mutex_) = kConnectionQueueMax;
  static constexpr std::size_t kMinEmptySlotsToCompact = 64;
  // A player's position in connections_, in O(1): an open-addressing table, so that the relay's
  // lookup per listener touches one slot rather than a chain of nodes.
  boost::unordered_flat_map<std::uint32_t, std::size_t> index_of_player_ GUARDED_BY(mutex_);
  // Fixed at creation; each Shard's fields are guarded by mutex_ but its event.
  const std::vector<std::unique_ptr<Shard>> shards_;
  // Per position: the number (in its shard) of the last packet of the connection given to its
  // sender; above the shard's `written`, the sender holds a packet of it not yet written, and
  // the connection's next relay must go through that sender too.
  std::vector<std::uint64_t> held_until_ GUARDED_BY(mutex_);
  // Per position, a time no later than the connection's time-out (a lower bound: see
  // RefreshLocked); the listener looks at the earliest only, never at the whole list.
  TimerHeap timeouts_ GUARDED_BY(mutex_);
  // The listener's last look at the time-outs: timers up to then are due and in its hands.
  Instant last_timeout_look_ GUARDED_BY(mutex_) = Instant::min();
  // Per position: counted in logging_in_count_ (pre-connected).
  std::vector<bool> logging_in_ GUARDED_BY(mutex_);
  std::size_t logging_in_count_ GUARDED_BY(mutex_) = 0;
  // Sent server voice packets whose storage the next relays reuse: relaying allocates nothing
  // once the pool is warm.
  std::vector<std::unique_ptr<TPacket>> spare_packets_ GUARDED_BY(mutex_);
  // SendCommandTo's list of the recipients found, kept for its storage.
  std::vector<std::size_t> recipient_indexes_ GUARDED_BY(mutex_);
  BufferTotals totals_ GUARDED_BY(mutex_);
  // Kept as connections come, go and measure, so that GetFigures never walks the list.
  std::int64_t round_trip_sum_ms_ GUARDED_BY(mutex_) = 0;
  bool voice_hand_off_ GUARDED_BY(mutex_) = false;
  // The listener is inside WaitForEvent (or PollEvent) and holds no event: set on entry, cleared
  // when an event is handed out and at termination.
  bool listener_idle_ GUARDED_BY(mutex_) = false;
  std::size_t running_senders_ GUARDED_BY(mutex_) = 0;
  bool listener_running_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> terminated_{false};

  TWindowsEvent receive_event_;
  TWindowsEvent threads_finished_event_;
};

}  // namespace net
