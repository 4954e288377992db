// One virtual voice server (TServerObject) and the process-wide list of running servers
// (ServerList). Inside host only: the front ends reach servers through ServerDirectory
// (server_directory.h). Servers are shared: whoever found a server keeps it alive, and sees it
// as stopped once it is no longer listed. The list lock (server_list.h) is held for each whole
// list operation, restarts included; the *Locked functions expect it held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "host/server_list.h"
#include "host/server_stats.h"
#include "voice/server_info.h"

namespace base {
class IniFile;
}
namespace net {
class TCXUDPSender;
}
namespace voice {
class TCXUDPListener;
}

namespace host {

class UdpEndpoint;
struct StatsCell;

class TServerObject : public std::enable_shared_from_this<TServerObject> {
 public:
  // Create through std::make_shared: Start lists the object by shared ownership.
  TServerObject();
  ~TServerObject();
  TServerObject(const TServerObject&) = delete;
  TServerObject& operator=(const TServerObject&) = delete;

  // Reads the server's section (from `ini`, or from the process's ini file when null), writes
  // its settings keys back (into `ini`, which the caller flushes; into the process's ini file
  // at once when null), binds its UDP port and starts its work on the process's event loops. Port -1 means 8767. False after logging one line when
  // the id is already listed, the section is invalid or the port cannot be bound; nothing is
  // left running or listed then.
  bool Start(const std::string& section_name, std::int32_t port, base::IniFile* ini)
      EXCLUDES(g_server_list_mutex);
  bool StartLocked(const std::string& section_name, std::int32_t port, base::IniFile* ini)
      REQUIRES(g_server_list_mutex);
  // Tells every client the server goes down, stops the threads, stores the channels and frees
  // what Start made. The object stays and may be started again. Safe to call twice.
  void Stop() EXCLUDES(g_server_list_mutex);
  void StopLocked() REQUIRES(g_server_list_mutex);
  // Writes the thirteen settings keys (to `ini`, or to the process's ini file when null).
  bool SaveConfig(base::IniFile* ini) REQUIRES(g_server_list_mutex);

  // The section name of the last start; it changes only by a start, under the list lock.
  // Tells this object from any other server object of the process's life (ServerSummary).
  std::uint64_t Instance() const { return instance_; }
  const std::string& ServerId() const REQUIRES(g_server_list_mutex) { return server_id_; }
  // True from the end of a successful Start to the beginning of Stop; changed under the list
  // lock, so a holder of it sees the server keep its state.
  bool IsRunning() const { return running_; }
  // The UDP port of the last start, readable without the client-list lock that guards the
  // settings (the port changes only by a restart). Any thread.
  std::int32_t UdpPort() const { return udp_port_; }
  // The settings, clients and channels. The runtime parts (packet buffer) exist while the server
  // runs, that is for a holder of the list lock that saw IsRunning().
  voice::ServerInfo& Info() { return info_; }
  // The listener of a running server (null otherwise), for the operator actions.
  voice::TCXUDPListener* Listener() REQUIRES(g_server_list_mutex) { return listener_.get(); }
  // Settings' player limit and the counts and counters as of now; zeros for a stopped server's
  // runtime parts.
  ServerStatistics Statistics() REQUIRES(g_server_list_mutex);
  // The server's figures over time; emptied at every start.
  StatsRing& Stats() { return stats_; }
  // Every sample of the ring, with those of quiet passes not yet written into it (newest
  // StatsRing::kCapacity).
  std::vector<StatsSample> StatsSamples() EXCLUDES(g_server_list_mutex);
  std::vector<StatsSample> StatsSamplesLocked() REQUIRES(g_server_list_mutex);
  // The counters as of now, or nothing when the server is not running. The list lock keeps the
  // server from stopping meanwhile. Takes only the packet buffer's lock for one copy, never the
  // client-list lock: the listener never waits for a reading.
  std::optional<StatsReading> ReadCounters() REQUIRES(g_server_list_mutex);

  // Reads the thirteen keys into `settings` (its values are the defaults). False, with
  // `error` set, when "ServerMaxUsers" lies outside 0..65535.
  static bool ReadSettings(const base::IniFile& ini, const std::string& section,
                           voice::ServerSettings& settings, std::string& error);
  static void WriteSettings(base::IniFile& ini, const std::string& section,
                            const voice::ServerSettings& settings);
  // The default codec of new channels: the last allowed of CELP 5.1, Windows CELP 5.2,
  // CELP 6.3, GSM 14.8, GSM 16.4; -1 when none is allowed.
  static int DefaultCodec(const voice::ServerSettings& settings);

 private:
  // Ends and frees what Start made, in one order for a failed start and a stop: the socket stops
  // receiving, the buffer is terminated and the listener and sender threads joined, the buffer
  // and socket freed, then (under the client-list and channel-tree locks) the channel tree,
  // stored first when `store_channels`, and the clients.
  void ReleaseRuntime(bool store_channels) REQUIRES(g_server_list_mutex);
  // Writes the cell's pending zero samples into the ring and returns the cell. Does nothing
  // without a cell.
  void ReleaseStatsCell() REQUIRES(g_server_list_mutex);

  const std::uint64_t instance_;
  std::string server_id_ GUARDED_BY(g_server_list_mutex);
  std::atomic<bool> running_{false};  // changed under the server-list lock
  std::atomic<std::int32_t> udp_port_{voice::kDefaultServerPort};  // written by Start
  voice::ServerInfo info_;
  StatsRing stats_;
  // This server's cell in the statistics pass's table while it runs (stats_board.h).
  StatsCell* stats_cell_ GUARDED_BY(g_server_list_mutex) = nullptr;
  std::unique_ptr<voice::TCXUDPListener> listener_ GUARDED_BY(g_server_list_mutex);
  // One per shard of the packet buffer ("SenderThreads" in [Main Config]).
  std::vector<std::unique_ptr<net::TCXUDPSender>> senders_ GUARDED_BY(g_server_list_mutex);
  std::unique_ptr<UdpEndpoint> udp_ GUARDED_BY(g_server_list_mutex);
};

using ServerPtr = std::shared_ptr<TServerObject>;

// ServerList operations. The plain ones take the list lock for their whole run; the *Locked
// ones expect it held.
bool RegisterServerLocked(const ServerPtr& server) REQUIRES(g_server_list_mutex);
void UnregisterServerLocked(const TServerObject* server) REQUIRES(g_server_list_mutex);
ServerPtr FindServerByNameLocked(std::string_view id) REQUIRES(g_server_list_mutex);
ServerPtr FindServerByPortLocked(std::int32_t port) REQUIRES(g_server_list_mutex);
// Every listed server, in list order.
const std::vector<ServerPtr>& ListedServersLocked() REQUIRES(g_server_list_mutex);
ServerPtr FindServerByName(std::string_view id) EXCLUDES(g_server_list_mutex);
ServerPtr FindServerByPort(std::int32_t port) EXCLUDES(g_server_list_mutex);
// Every listed server with its id, in list order.
std::vector<std::pair<std::string, ServerPtr>> ListServers() EXCLUDES(g_server_list_mutex);
// From the last listed server to the first: each whose id equals `id` (every one when `id` is
// empty) is stopped, unlisted and started again from its section. Ends after the first match
// when `id` is not empty.
void RestartServerLocked(std::string_view id) REQUIRES(g_server_list_mutex);
void RestartServer(std::string_view id) EXCLUDES(g_server_list_mutex);
// The same walk, stopping and unlisting each matching server.
void StopServerLocked(std::string_view id) REQUIRES(g_server_list_mutex);
void StopServer(std::string_view id) EXCLUDES(g_server_list_mutex);

}  // namespace host
