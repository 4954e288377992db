// The front ends' one way to the virtual servers: value snapshots of the server list, of one
// server's settings and figures, its players and its channel tree, each copied under the locks
// that guard it; and the operations (start, stop, restart, add, delete, apply settings, server
// texts, the operator's player actions), each answering with a result and its reason. The query
// console, the web administration and the process's start and shutdown use it. Nothing is held
// once a call returns, so a caller may go on to the account store or a socket. Stateless: any
// number of instances, any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/server_functions.h"
#include "host/server_stats.h"
#include "voice/server_info.h"

namespace base {
class IniFile;
}

namespace host {

// The plain records and bits of a server's settings, as the front ends fill and show them.
using voice::kServerFlagAnyoneRegisters;
using voice::kServerFlagAnyoneRegistersChannels;
using voice::kServerTypeClan;
using voice::kServerTypeFreeware;
using voice::kServerTypePublic;
using voice::ServerSettings;

enum class ServerState {
  kRunning,  // listed and serving its port
  kStopped,  // named in [Servers] of server.ini but not running (its start failed, or stopped)
};

// One server of the list.
struct ServerSummary {
  std::string id;  // its section in server.ini, "server_cfg Default"
  // The server object: the same across restarts, never given to another one. Tells a server
  // found earlier from a new one started under the same id since. 0 for a stopped server.
  std::uint64_t instance = 0;
  std::string name;
  std::int32_t port = 0;
  ServerState state = ServerState::kRunning;
};

// Names a server in a call: by its id, and when `instance` is not 0 only while the server of that
// id is still that object.
struct ServerKey {
  std::string id;
  std::uint64_t instance = 0;
};

struct ServerDetails {
  ServerSummary summary;
  base::DateTime started = 0;  // the last start
  ServerSettings settings;  // as running: the type always carries the freeware bit
  ServerStatistics figures;
};

// One player of a server, logged in or still logging in.
struct PlayerView {
  std::uint32_t player_id = 0;
  std::string nick_name;
  std::string login_name;  // empty for a guest
  std::int32_t channel_id = 0;
  std::string channel_name;  // empty while the player has no channel yet
  std::uint16_t server_privileges = 0;
  std::uint16_t channel_privileges = 0;
  std::uint32_t player_flags = 0;
  bool logged_in = false;  // its login has completed
  bool leaving = false;    // its leave notice has gone out
  std::string address;     // dotted IPv4; empty when its connection is gone
  std::uint16_t peer_port = 0;
  base::DateTime connected_since = 0;
  std::int64_t connected_seconds = 0;
  std::int64_t idle_seconds = 0;
  std::int32_t round_trip_ms = 0;  // 0 to 65535
  std::int32_t loss = 0;           // hundredths of a percent, 0 to 10000
  std::uint32_t packets_sent = 0;
  std::uint32_t bytes_sent = 0;  // the low 32 bits
  std::uint32_t packets_received = 0;
  std::uint32_t bytes_received = 0;
};

// One channel of a server's tree, with the ids of the players in it.
struct ChannelView {
  std::int32_t id = 0;
  std::int32_t parent = -1;  // -1 for a top-level channel
  std::uint16_t codec = 0;
  std::uint16_t order = 0;
  std::uint16_t max_users = 0;
  std::uint16_t flags = 0;
  std::string name;
  std::string topic;
  bool registered = false;
  bool moderated = false;
  bool has_password = false;
  bool is_default = false;
  std::vector<std::uint32_t> players;
};

// A server's figures for the live graphs and the metrics endpoint.
struct ServerFigures {
  std::string id;
  std::int32_t port = 0;
  std::int64_t now_ms = 0;  // the reading's wall clock
  std::uint32_t players = 0;
  std::int32_t round_trip_ms = 0;
  StatsTotals totals;
  std::vector<StatsSample> samples;  // oldest first; only when asked for
};

// Why an operation was refused.
enum class Refusal {
  kNone,              // done
  kNoServer,          // no running server of that key
  kAlreadyRunning,    // a server of that id runs already
  kPortInUse,         // a running server serves that port
  kInvalid,           // a name or port that cannot be a server's
  kStartFailed,       // the start failed (its reason is in the log)
  kNotSaved,          // server.ini could not be written; nothing changed
  kNoPlayer,          // no logged-in player of that id
  kNoChannel,         // no channel of that id
  kAlreadyThere,      // the player is in that channel already
  kNoDefaultChannel,  // the tree has no default channel
  kNeedsRestart,      // a setting that the running server takes only with a restart
  kFailed,            // a step raised; the log has it
};

// What an operation did: done, or why not, with a short English sentence for the operator.
struct DirectoryResult {
  Refusal refusal = Refusal::kNone;
  std::string reason;
  bool done() const { return refusal == Refusal::kNone; }
  explicit operator bool() const { return done(); }
};

// The outcome of an added server: its summary when it runs.
struct AddedServer {
  DirectoryResult result;
  std::optional<ServerSummary> server;
};

// The settings before and after a change, for the audit trail.
struct SettingsChange {
  DirectoryResult result;
  ServerSettings before;
  ServerSettings after;
};

// Whom a server text goes to.
struct TextTarget {
  enum class Kind { kEveryone, kChannel, kPlayer } kind = Kind::kEveryone;
  std::int32_t id = 0;  // the channel or player
};

class ServerDirectory {
 public:
  // ---- Snapshots.
  // Every running server, in list order.
  std::vector<ServerSummary> Servers() const;
  // The running servers, then those named in [Servers] of server.ini that are not running.
  std::vector<ServerSummary> ServersWithStopped() const;
  std::optional<ServerSummary> Find(const ServerKey& key) const;
  std::optional<ServerSummary> FindByPort(std::int32_t port) const;
  std::optional<ServerDetails> Details(const ServerKey& key) const;
  // Every player in list order; nothing when the server is not running.
  std::optional<std::vector<PlayerView>> Players(const ServerKey& key) const;
  // Every channel in the tree's order; nothing when the server is not running.
  std::optional<std::vector<ChannelView>> Channels(const ServerKey& key) const;
  std::optional<ServerFigures> Figures(const ServerKey& key, bool with_samples) const;
  // Every running server's figures, without samples.
  std::vector<ServerFigures> AllFigures() const;

  // ---- Servers.
  // Starts the section `id` (port -1: its own ServerUDPPort, else 8767) from `ini`, or from the
  // process's ini file when null. Refused when a server of that id runs, or the start failed.
  DirectoryResult StartServer(const std::string& id, std::int32_t port = -1,
                              base::IniFile* ini = nullptr);
  DirectoryResult StopServer(const ServerKey& key);
  // Stops every server, last listed first (shutdown).
  void StopAll();
  DirectoryResult RestartServer(const ServerKey& key);
  // Starts the new section "server_cfg <name>" on `port`, then saves its settings and its entry
  // in [Servers]; when the save fails the server is stopped again, so nothing runs that a
  // restart of the process would not bring back. Refused for a port already served.
  AddedServer AddServer(std::string_view name, std::int32_t port);
  // Stops the server and takes it out of [Servers] (its section, accounts and channels stay, so
  // adding it again brings them back). Refused when [Servers] cannot be written; the server is
  // then left running.
  DirectoryResult DeleteServer(const ServerKey& key);
  // Runs `edit` on the server's settings under its client-list lock (it must only change the
  // value; what it raises goes to the caller with nothing changed), saves them and restarts the
  // server. When the save fails the settings are put back and the server keeps running.
  SettingsChange ApplySettings(const ServerKey& key,
                               const std::function<void(ServerSettings&)>& edit);
  // The same without the restart, for the settings a running server gives its next logins: the
  // name and welcome message of the login reply, the password and the player limit checked at
  // login. Nobody is disconnected. Refused (kNeedsRestart, nothing changed) when `edit` changes
  // any other setting; when the save fails the settings are put back.
  SettingsChange ApplyLiveSettings(const ServerKey& key,
                                   const std::function<void(ServerSettings&)>& edit);

  // ---- Texts and player actions, with the effect of the players' own commands.
  // CMD_sc_NotifyTextMessage from "SERVER".
  DirectoryResult SendMessage(const ServerKey& key, std::string_view text, TextTarget to = {});
  DirectoryResult KickFromServer(const ServerKey& key, std::uint32_t player,
                                 std::string_view reason);
  // Into the default channel.
  DirectoryResult KickFromChannel(const ServerKey& key, std::uint32_t player,
                                  std::string_view reason);
  DirectoryResult MoveToChannel(const ServerKey& key, std::uint32_t player, std::int32_t channel);
};

}  // namespace host
