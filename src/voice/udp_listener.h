// The listener of one virtual server (TCXUDPListener), a task of one of the process's event
// loops: takes one event at a time from the packet buffer, keeps the client list, runs the login handshake and dispatches every command to
// its handler. Handlers run under the server's client-list lock and then
// its channel-tree lock, held for the whole event (docs/THREADS.md); the members marked
// "locks held" may be called only there. Handlers are split by topic over udp_listener_*.cc.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "net/event_loops.h"
#include "net/packet_buffers.h"
#include "net/packets.h"
#include "net/udp_sender.h"
#include "voice/channel_object.h"
#include "voice/client_object.h"
#include "voice/commands.h"
#include "voice/info_layout.h"
#include "voice/server_info.h"

namespace voice {

// The locks every handler runs under, which ServeEvent takes for each event: the client list,
// then the channel tree. `clang++ -Wthread-safety` checks each handler's callers for them.
#define CX_EVENT_LOCKS REQUIRES(info_.clients.mutex(), info_.channels_mutex)

class TCXUDPListener {
 public:
  // Events served per pass at most; then the loop serves its other work before the next.
  static constexpr int kEventsPerPass = 64;

  // `info` must outlive the listener and hold a packet buffer and a channel tree.
  explicit TCXUDPListener(ServerInfo& info);
  // Stops the task when it was started.
  ~TCXUDPListener();
  TCXUDPListener(const TCXUDPListener&) = delete;
  TCXUDPListener& operator=(const TCXUDPListener&) = delete;

  // Makes the listener a task of `loop` and returns what the buffer is to call to wake it
  // (TCustomPacketBuffer::SetWakers). Call once, before Start.
  std::function<void()> ServeOn(net::EventLoop& loop);
  // The first pass loads the stored channels; from then on the listener serves events whenever
  // woken or a time-out comes due, until the buffer is terminated.
  void Start();
  // Lets the relays of a voice packet that nothing else waits for on their connections leave
  // from the thread serving it through `send` (the server's socket), instead of through the
  // sender; `send` is called only under the client-list lock.
  // Unset (as in tests), every relay is queued for the sender. Call before Start.
  void SetVoiceSend(net::TCXUDPSender::BatchSendFunction send) { voice_send_ = std::move(send); }
  // No pass runs once this returns. Idempotent.
  void Stop();

  // The channel tree from the database, or the "Default" channel when nothing is stored. Takes
  // the channel-tree lock itself. The thread does this first.
  void LoadChannels() EXCLUDES(info_.channels_mutex);

  // Handles one event from the buffer as the thread does: takes the client-list and then the
  // channel-tree lock for the whole event, runs the handler of a packet (by its class, a command
  // by its code) or removes the player of a timed-out or closed connection. Whatever a handler,
  // the removal or the sweep of empty channels raises is logged as "SP: <port> <name> Exception:
  // <message>" and goes no further. Each pass calls this for each event, and the socket's
  // receive handler for each voice packet the buffer hands back to it (ReceiveDatagram); the
  // client-list lock keeps the two apart. Tests and the fuzz target call it on a listener that
  // was never started.
  void ServeEvent(net::BufferEvent event) EXCLUDES(info_.clients.mutex(), info_.channels_mutex);

  // One client command: its code, its name in the log and its handler. Every handler takes the
  // player the packet came from (null when none) and the packet, with both locks held.
  using CommandHandler = void (TCXUDPListener::*)(TClientObject* client,
                                                  const net::TPacket& packet);
  struct CommandEntry {
    std::int32_t code;
    std::string_view name;
    CommandHandler handler;
  };
  // Every command the server serves, ordered by code. Codes not in it are acknowledged by the
  // buffer and otherwise ignored.
  static std::span<const CommandEntry> CommandTable();

  // Called by the stopping thread: every client is told the server goes down (reason 4, close
  // after) and removed. Takes the client-list and channel-tree locks itself.
  void RemoveAllClients() EXCLUDES(info_.clients.mutex(), info_.channels_mutex);

  // ---- Operator actions (host::ServerDirectory, for the console and the web administration).
  // Each takes the client-list and channel-tree locks itself, as an event does, and acts with
  // the server's authority (acting player 0, no rights or password checks), through the very
  // steps of the players' own command, so clients get the notices they already understand.
  enum class ActionRefusal {
    kNone,             // done
    kUnknownPlayer,    // no logged-in player of that id (or it is leaving)
    kUnknownChannel,   // no channel of that id
    kAlreadyThere,     // the player is in that channel already
    kNoDefaultChannel, // the tree has no default channel to kick into
    kFailed,           // a step raised; logged as "SP: <port> <action> Exception: ..."
  };
  // Who a server text goes to: every logged-in player, one channel's, or one player.
  struct TextRecipients {
    enum class Kind { kEveryone, kChannel, kPlayer } kind = Kind::kEveryone;
    std::int32_t id = 0;  // the channel or player id
  };
  // CMD_cs_PlayerKick: the left-scope notice (reason kicked) to the player and those who see it;
  // its connection closes after its acknowledgement.
  ActionRefusal KickFromServer(PlayerId player, std::string_view reason)
      EXCLUDES(info_.clients.mutex(), info_.channels_mutex);
  // CMD_cs_PlayerKickFromChannel: into the default channel, announced as a channel kick.
  ActionRefusal KickFromChannel(PlayerId player, std::string_view reason)
      EXCLUDES(info_.clients.mutex(), info_.channels_mutex);
  // The move of CMD_cs_PlayerChannelSwitch as an administrator makes it (no password, no limit).
  ActionRefusal MoveToChannel(PlayerId player, ChannelId channel)
      EXCLUDES(info_.clients.mutex(), info_.channels_mutex);
  // CMD_sc_NotifyTextMessage from "SERVER" (tag 255) to each logged-in recipient.
  ActionRefusal SendServerText(std::string_view text, TextRecipients to)
      EXCLUDES(info_.clients.mutex(), info_.channels_mutex);

 private:
  // One pass on the loop: the channels at the first, then up to kEventsPerPass events. Returns
  // how long until the earliest time-out (zero: more events wait).
  std::chrono::milliseconds Pass();
  void HandleEvent(net::BufferEvent& event) CX_EVENT_LOCKS;
  void HandlePacket(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  // Runs the table's handler for the packet's code under its name's guard.
  void DispatchCommand(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  // Left-scope notice with `reason`, out of the list, connection removed, empty temporary
  // channels swept. Locks held.
  void RemovePlayer(std::uint32_t player_id, std::uint16_t reason) CX_EVENT_LOCKS;

  // Runs one handler step; a failure is logged "SP: <port> <name> Exception: <message>". A
  // trampoline: the analysis checks `fn` itself, which names the locks it needs
  // (`[&]() CX_EVENT_LOCKS { ... }`).
  template <typename Fn>
  void Guard(std::string_view name, Fn&& fn) NO_THREAD_SAFETY_ANALYSIS {
    try {
      fn();
    } catch (const std::exception& e) {
      LogHandlerError(name, e.what());
    } catch (...) {
      LogHandlerError(name, "unknown error");
    }
  }
  void LogHandlerError(std::string_view name, std::string_view message);

  // ---- Sending (locks held).
  // A command packet of `size` bytes to `client`, code and identifiers filled in.
  std::unique_ptr<net::TPacket> NewCommandFor(const TClientObject& client, std::int32_t code,
                                              std::size_t size) CX_EVENT_LOCKS;
  void Send(std::unique_ptr<net::TPacket> packet, bool close_after = false) CX_EVENT_LOCKS;
  // Every packet of `packets` in order, as Send would, in a few takes of the buffer's lock; a
  // refused packet does not hold back the others, and the first refusal is raised at the end.
  void Send(std::vector<std::unique_ptr<net::TPacket>>& packets) CX_EVENT_LOCKS;
  // The command-queue bound of the buffer for this server's player limit (read under the
  // client-list lock).
  static std::int32_t CommandQueueMaxFor(ServerInfo& info);
  // The server's version as four u16 from `at` on (login reply, server information).
  void WriteServerVersion(net::TPacket& packet, std::size_t at) const CX_EVENT_LOCKS;
  // CMD_sc_ErrorPacket to the player whose command `failed` is being handled.
  void SendErrorPacket(const TClientObject& client, std::int32_t code,
                       const net::TPacket& failed) CX_EVENT_LOCKS;

  // ---- Login (udp_listener_login.cc). Locks held.
  void CMD_cs_LoginStep1(const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_LoginStep3(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_sc_LoginStep4(const TClientObject& client) CX_EVENT_LOCKS;
  void CMD_sc_LoginStep5(const TClientObject& client) CX_EVENT_LOCKS;
  void CMD_sc_LoginStep6(TClientObject& client) CX_EVENT_LOCKS;
  void CMD_cs_PlayerQuit(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  std::uint32_t GetNewConnectionID() CX_EVENT_LOCKS;
  std::uint32_t GetNewPlayerID() CX_EVENT_LOCKS;
  base::String29 GetGuestPlayerName(std::string_view name) CX_EVENT_LOCKS;

  // ---- Scope and information (udp_listener_info.cc). Locks held.
  bool CheckClientInView(const TClientObject* a, const TClientObject* b) CX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerEnteredScope(std::uint32_t player_id) CX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerLeftScope(std::uint32_t player_id, std::uint16_t reason,
                                    const base::String29& text, std::uint32_t value) CX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerSwitchedChannel(std::uint32_t player_id, ChannelId left,
                                          ChannelId entered) CX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelDestroyed(ChannelId channel, std::uint32_t acting_player) CX_EVENT_LOCKS;
  void CMD_cs_InfoRequestPlayerConnectionInfoOnId(TClientObject* client,
                                                  const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_InfoRequestServerInfo(TClientObject* client,
                                    const net::TPacket& packet) CX_EVENT_LOCKS;
  // Removes empty unregistered channels (all of them for -1) and announces each removal.
  void ClearChannelUp(ChannelId channel, std::uint32_t acting_player) CX_EVENT_LOCKS;

  // ---- Channel commands (udp_listener_channels.cc). Locks held. Every command handler ignores
  // a client that may not command (MayCommand), raises EReadError for a payload shorter than its
  // command's size, and answers a refusal with CMD_sc_ErrorPacket before changing anything.
  void CMD_cs_ChannelCreate(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelDestroy(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelChangePassword(TClientObject* client,
                                    const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeProperties(TClientObject* client,
                                      const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeName(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeTopic(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeDescription(TClientObject* client,
                                       const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeMaxUsers(TClientObject* client,
                                    const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeOrder(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_ChannelChangeAll(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  // The channel named at offset 24 when the requester has operator rights over it; otherwise
  // the refusal is sent and the result is null.
  TChannelObject* ChannelToChange(TClientObject& client, const net::TPacket& packet,
                                  std::size_t size) CX_EVENT_LOCKS;
  void ApplyChangeAll(TClientObject& client, TChannelObject& channel, const TChannelObject& sent,
                      const base::String29& password) CX_EVENT_LOCKS;
  // Clears the default flag of every channel but `keeper`; returns the ids that lost it.
  std::vector<ChannelId> TakeDefaultFlag(ChannelId keeper) CX_EVENT_LOCKS;
  // Stores the registered channels in the database at once (so a channel acknowledged as
  // registered is on disk); false when the file could not be written. True without a database.
  bool StoreChannels() CX_EVENT_LOCKS;
  // When `flags` registers or unregisters `channel`: stores the channels as they would be with
  // that change and puts the channel's flags back, so the handler then changes it as usual; false
  // (nothing changed) when the file could not be written. True, storing nothing, otherwise.
  bool StoreRegistration(TChannelObject& channel, std::uint16_t flags) CX_EVENT_LOCKS;
  // Remembers a registered player's channel privileges (with the registered mark) in its channel.
  void RememberChannelPrivileges(const TClientObject& player) CX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelCreated(const TChannelObject& channel, PlayerId creator) CX_EVENT_LOCKS;
  // To every logged-in player; in an unmoderated channel its players then lose voice requests,
  // operator and voice, each announced. Nothing for a channel that no longer exists.
  void CMD_sc_NotifyChannelPropertiesChanged(ChannelId channel,
                                             PlayerId acting_player) CX_EVENT_LOCKS;
  // These go to the players who have `actor` in view.
  void CMD_sc_NotifyChannelNameChanged(const TClientObject& actor,
                                       const TChannelObject& channel) CX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelTopicChanged(const TClientObject& actor,
                                        const TChannelObject& channel) CX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelDescriptionChanged(const TClientObject& actor,
                                              const TChannelObject& channel) CX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelMaxUsersChanged(const TClientObject& actor,
                                           const TChannelObject& channel) CX_EVENT_LOCKS;
  void CMD_sc_NotifyChannelOrderChanged(const TClientObject& actor,
                                        const TChannelObject& channel) CX_EVENT_LOCKS;
  void NotifyChannelText(std::string_view name, std::int32_t command, const TClientObject& actor,
                         const TChannelObject& channel, const base::String29& text) CX_EVENT_LOCKS;
  void NotifyChannelU16(std::string_view name, std::int32_t command, const TClientObject& actor,
                        const TChannelObject& channel, std::uint16_t value) CX_EVENT_LOCKS;

  // ---- Player commands and text messages (udp_listener_players.cc). Locks held; the handlers
  // follow the rules of the channel commands above.
  void CMD_cs_PlayerKick(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_PlayerKickFromChannel(TClientObject* client,
                                    const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_PlayerChannelSwitch(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_PlayerFlagsChanged(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_PlayerRequestVoice(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_PlayerChangeChannelPrivilege(TClientObject* client,
                                           const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_PlayerChangePrivilege(TClientObject* client,
                                    const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_PlayerRegister(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_PlayerAdminRegister(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  void CMD_cs_InfoSendText(TClientObject* client, const net::TPacket& packet) CX_EVENT_LOCKS;
  // The channel kick's steps once its target is chosen: notice to those who saw the target, into
  // the default channel, voice request dropped, the left channel swept. False (nothing changed)
  // when the tree has no default channel.
  bool KickToDefaultChannel(TClientObject& target, const base::String29& reason,
                            PlayerId acting_player) CX_EVENT_LOCKS;
  // The logged-in, not leaving player `id`, or null.
  TClientObject* ActivePlayer(PlayerId id) CX_EVENT_LOCKS;
  // Runs an operator action under both locks; a raised step is logged under `name`.
  template <typename Fn>
  ActionRefusal RunAction(std::string_view name, Fn&& fn)
      EXCLUDES(info_.clients.mutex(), info_.channels_mutex);
  // Moves `player` into `channel` as a channel switch does: flags, privileges, notices, and the
  // sweep of the channel it left.
  void MoveIntoChannel(TClientObject& player, const TChannelObject& channel) CX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerFlagsChanged(const TClientObject& player) CX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerChannelPrivilegeChanged(const TClientObject& player, std::uint8_t action,
                                                  std::uint8_t number,
                                                  PlayerId acting_player) CX_EVENT_LOCKS;
  void CMD_sc_NotifyPlayerPrivilegesChanged(const TClientObject& player, std::uint8_t action,
                                            std::uint8_t number,
                                            PlayerId acting_player) CX_EVENT_LOCKS;
  // 106 and 107: the same payload, to the players who have `player` in view.
  void NotifyPrivilege(std::string_view name, std::int32_t command, const TClientObject& player,
                       std::uint8_t action, std::uint8_t number,
                       PlayerId acting_player) CX_EVENT_LOCKS;
  // The players the mover now has in view, ten to a packet, to the mover (public servers).
  void CMD_sc_NotifyPlayersInSwitchedChannel(PlayerId mover) CX_EVENT_LOCKS;

  // ---- Addressing the notices of the channel and player commands (udp_listener_players.cc).
  // True for a player whose commands are served: logged in (step 6 sent) and not leaving.
  static bool MayCommand(const TClientObject* client);
  // Sends a copy of `prototype` addressed to `recipient`; skips a recipient that is not logged
  // in or is leaving, and logs a refused send under `name` without raising.
  void SendNotice(std::string_view name, const TClientObject& recipient,
                  const net::TPacket& prototype) CX_EVENT_LOCKS;
  void SendToEveryone(std::string_view name, const net::TPacket& prototype) CX_EVENT_LOCKS;
  void SendToViewersOf(std::string_view name, const TClientObject& subject,
                       const net::TPacket& prototype) CX_EVENT_LOCKS;
  // The logged-in player `id`, or null after sending -100.
  TClientObject* TargetPlayer(const TClientObject& client, const net::TPacket& packet,
                              PlayerId id) CX_EVENT_LOCKS;
  // The target of a command that needs operator rights over it, or null after the refusal:
  // -1007 when the requester has no operator rights at all, -100 when `id` names no logged-in
  // player, -1007 when the target is outside the requester's channel family (administrators
  // reach every family).
  TClientObject* TargetForOperator(const TClientObject& client, const net::TPacket& packet,
                                   PlayerId id) CX_EVENT_LOCKS;

  // ---- Voice forwarding (udp_listener_voice.cc). Locks held.
  // Relays one client voice packet by its target byte: 0 the speaker's channel, 2 the speaker's
  // channel with the right to speak checked against its parent, 1 a whisper list; others dropped.
  void ProgressVoiceData(TClientObject* speaker, const net::TPacket& packet) CX_EVENT_LOCKS;
  void ProgressVoiceData_SendVoiceDataToChannel(const TClientObject* speaker,
                                                const net::TPacket& packet) CX_EVENT_LOCKS;
  void ProgressVoiceData_SendVoiceDataToParentChannel(const TClientObject* speaker,
                                                      const net::TPacket& packet) CX_EVENT_LOCKS;
  void ProgressVoiceData_SendVoiceDataWhisper(const TClientObject* speaker,
                                              const net::TPacket& packet) CX_EVENT_LOCKS;
  // True when `player` may speak into `channel`: public-server reach and moderation.
  bool CheckPlayerCanSpeakToChannel(const TClientObject* player,
                                    const TChannelObject* channel) CX_EVENT_LOCKS;
  // Queues a relay for every logged-in member of `channel` but the speaker, then flushes.
  void RelayToChannelMembers(const TClientObject& speaker, const net::TPacket& packet,
                             ChannelId channel) CX_EVENT_LOCKS;
  // Adds the relay of `packet` to one listener to voice_batch_, built in a spare packet when
  // there is one. The listener's connection stamps its own connection id into it.
  void AddRelay(const net::TPacket& packet, std::size_t voice_offset, std::uint8_t target,
                PlayerId speaker, PlayerId listener) CX_EVENT_LOCKS;
  // Hands voice_batch_ to the buffer under one lock and empties it; writes the relays the buffer
  // let leave at once through voice_send_.
  void FlushVoiceBatch() CX_EVENT_LOCKS;

  ServerInfo& info_;
  net::TCustomPacketBuffer& buffer_;
  const std::int32_t port_;  // the server's UDP port, in every log line
  std::shared_ptr<net::LoopTask> task_;
  bool loaded_ = false;  // the task's passes only
  // Whichever thread serves an event (the listener, or the receive thread for a handed-back
  // voice packet) holds the client-list lock throughout, so these are never used by two threads
  // at once. The relay vectors and the whisper lists are kept between packets for their storage.
  bool disconnect_ GUARDED_BY(info_.clients.mutex()) = false;  // the event's client must go
  struct WhisperRecipient {
    std::uint32_t player_id;
    std::uint8_t kind;  // the whisper target kind through which the player was named
  };
  std::vector<std::unique_ptr<net::TPacket>> voice_batch_ GUARDED_BY(info_.clients.mutex());
  // Sent relays to build new ones in.
  std::vector<std::unique_ptr<net::TPacket>> voice_spares_ GUARDED_BY(info_.clients.mutex());
  net::TCXUDPSender::BatchSendFunction voice_send_;  // set before Start, then only called
  // Relays to write from the serving thread.
  std::vector<std::unique_ptr<net::TPacket>> voice_now_ GUARDED_BY(info_.clients.mutex());
  std::vector<net::TCXUDPSender::Datagram> voice_datagrams_ GUARDED_BY(info_.clients.mutex());
  std::vector<WhisperRecipient> whisper_recipients_ GUARDED_BY(info_.clients.mutex());
  // Channel targets already taken in.
  std::vector<ChannelId> whisper_channels_ GUARDED_BY(info_.clients.mutex());
};

}  // namespace voice
