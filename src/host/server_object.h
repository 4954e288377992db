// One virtual voice server (TServerObject) and the process-wide list of running servers
// (ServerList) through which startup and the front ends reach them. Servers are shared: a front
// end that found a server keeps it alive, and sees it as stopped once it is no longer listed.
// The list lock is re-entrant and held for each whole list operation, restarts included.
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

// Figures that the front ends report for a server.
struct ServerStatistics {
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::int64_t uptime_seconds = 0;
  std::size_t current_users = 0;
  std::size_t current_channels = 0;
  std::uint16_t max_users = 0;
};

class TServerObject : public std::enable_shared_from_this<TServerObject> {
 public:
  // Create through std::make_shared: Start lists the object by shared ownership.
  TServerObject();
  ~TServerObject();
  TServerObject(const TServerObject&) = delete;
  TServerObject& operator=(const TServerObject&) = delete;

  // Reads the server's section (from `ini`, or from the process's ini file when null), binds
  // its UDP port and starts its threads. Port -1 means 8767. False after logging one line when
  // the id is already listed, the section is invalid or the port cannot be bound; nothing is
  // left running or listed then.
  bool Start(const std::string& section_name, std::int32_t port, base::IniFile* ini);
  // Tells every client the server goes down, stops the threads, stores the channels and frees
  // what Start made. The object stays and may be started again. Safe to call twice.
  void Stop();
  // Writes the thirteen settings keys (to `ini`, or to the process's ini file when null).
  bool SaveConfig(base::IniFile* ini);

  const std::string& ServerId() const { return server_id_; }
  // True from the end of a successful Start to the beginning of Stop. Front ends check it under
  // the server-list lock before they touch the runtime parts of Info().
  bool IsRunning() const { return running_; }
  // The UDP port of the last start, readable without the client-list lock that guards the
  // settings (the port changes only by a restart). Any thread.
  std::int32_t UdpPort() const { return udp_port_; }
  voice::ServerInfo& Info() { return info_; }
  std::size_t ClientCount();
  ServerStatistics Statistics();
  // The server's figures over time; emptied at every start.
  StatsRing& Stats() { return stats_; }
  // Every sample of the ring, with those of quiet passes not yet written into it (newest
  // StatsRing::kCapacity). Takes the server-list lock.
  std::vector<StatsSample> StatsSamples();
  // The counters as of now, or nothing when the server is not running. The caller holds the
  // server-list lock (so the server cannot stop meanwhile). Takes only the packet buffer's lock
  // for one copy, never the client-list lock: the listener never waits for a reading.
  std::optional<StatsReading> ReadCounters();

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
  void ReleaseRuntime(bool store_channels);
  // Writes the cell's pending zero samples into the ring and returns the cell. Under the
  // server-list lock; does nothing without a cell.
  void ReleaseStatsCell();

  std::string server_id_;
  std::atomic<bool> running_{false};  // changed under the server-list lock
  std::atomic<std::int32_t> udp_port_{voice::kDefaultServerPort};  // written by Start
  voice::ServerInfo info_;
  StatsRing stats_;
  // This server's cell in the statistics pass's table while it runs (stats_board.h); under the
  // server-list lock.
  StatsCell* stats_cell_ = nullptr;
  std::unique_ptr<voice::TCXUDPListener> listener_;
  // One per shard of the packet buffer ("SenderThreads" in [Main Config]).
  std::vector<std::unique_ptr<net::TCXUDPSender>> senders_;
  std::unique_ptr<UdpEndpoint> udp_;
};

using ServerPtr = std::shared_ptr<TServerObject>;

// ServerList operations; each holds the list's re-entrant lock for its whole run.
bool RegisterServer(const ServerPtr& server);
void UnregisterServer(const TServerObject* server);
ServerPtr FindServerByName(std::string_view id);
ServerPtr FindServerByPort(std::int32_t port);
// Every listed server with its id, in list order.
std::vector<std::pair<std::string, ServerPtr>> ListServers();
// From the last listed server to the first: each whose id equals `id` (every one when `id` is
// empty) is stopped, unlisted and started again from its section. Ends after the first match
// when `id` is not empty.
void RestartServer(std::string_view id);
// The same walk, stopping and unlisting each matching server.
void StopServer(std::string_view id);
// The server-list lock. A front end holds it (base::RecursiveMutexLock) from finding a server to
// its last use, so that no server stops under it; the operations above take it again, which is
// why it is re-entrant (docs/THREADS.md).
base::RecursiveMutex& ServerListMutex();

}  // namespace host
