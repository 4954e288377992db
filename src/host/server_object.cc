#include "host/server_object.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/settings.h"
#include "host/stats_board.h"
#include "host/udp_endpoint.h"
#include "net/event_loops.h"
#include "net/packet_buffers.h"
#include "net/udp_sender.h"
#include "storage/free_base.h"
#include "voice/channel_object.h"
#include "voice/udp_listener.h"

namespace host {
namespace {

using base::MessageDepth;
using base::MessageType;

std::vector<ServerPtr> g_servers GUARDED_BY(g_server_list_mutex);

void LogServerError(std::string_view message) {
  base::Log(MessageType::kError, MessageDepth::kAll, "SERVER", message);
}

std::uint64_t NextInstance() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Polls of 1 ms while the stopping server's clients acknowledge their goodbye.
constexpr int kStopDrainPolls = 350;

}  // namespace

TServerObject::TServerObject() : instance_(NextInstance()) {}

// A running server is listed, so its last owner lets go of it only after its stop; this stop is
// for a server that outlived the list (at process exit). It must not take the list lock when
// not needed: the last owner may be a list operation that holds it.
TServerObject::~TServerObject() {
  if (running_) Stop();
}

bool TServerObject::ReadSettings(const base::IniFile& ini, const std::string& section,
                                 voice::ServerSettings& s, std::string& error) {
  s.server_name = ini.ReadString(section, "ServerName", s.server_name.view());
  s.server_type = static_cast<std::uint16_t>(ini.ReadInteger(section, "ServerType", s.server_type));
  s.server_welcome_message =
      ini.ReadString(section, "ServerWelcomeMessage", s.server_welcome_message.view());
  std::int32_t max_users = ini.ReadInteger(section, "ServerMaxUsers", s.server_max_users);
  if (max_users < 0 || max_users > 65535) {
    // A truncated limit would admit a different number of players than the operator set.
    error = "[" + section + "] ServerMaxUsers=" + std::to_string(max_users) +
            " is outside 0 to 65535";
    return false;
  }
  s.server_max_users = static_cast<std::uint16_t>(max_users);
  s.server_udp_port = ini.ReadInteger(section, "ServerUDPPort", s.server_udp_port);
  s.server_password = ini.ReadString(section, "ServerPassword", s.server_password.view());
  s.server_flags =
      static_cast<std::uint16_t>(ini.ReadInteger(section, "ServerFlags", s.server_flags));
  s.allow_codec_celp51 = ini.ReadBool(section, "AllowCodecCelp51", s.allow_codec_celp51);
  s.allow_codec_celp63 = ini.ReadBool(section, "AllowCodecCelp63", s.allow_codec_celp63);
  s.allow_codec_gsm148 = ini.ReadBool(section, "AllowCodecGSM148", s.allow_codec_gsm148);
  s.allow_codec_gsm164 = ini.ReadBool(section, "AllowCodecGSM164", s.allow_codec_gsm164);
  s.allow_codec_windows_celp52 =
      ini.ReadBool(section, "AllowCodecWindowsCELP52", s.allow_codec_windows_celp52);
  s.web_post_link_url = ini.ReadString(section, "WebPost_LinkURL", s.web_post_link_url.view());
  return true;
}

void TServerObject::WriteSettings(base::IniFile& ini, const std::string& section,
                                  const voice::ServerSettings& s) {
  ini.WriteString(section, "ServerName", s.server_name.view());
  ini.WriteInteger(section, "ServerType", s.server_type);
  ini.WriteString(section, "ServerWelcomeMessage", s.server_welcome_message.view());
  ini.WriteInteger(section, "ServerMaxUsers", s.server_max_users);
  ini.WriteInteger(section, "ServerUDPPort", s.server_udp_port);
  ini.WriteString(section, "ServerPassword", s.server_password.view());
  ini.WriteInteger(section, "ServerFlags", s.server_flags);
  ini.WriteBool(section, "AllowCodecCelp51", s.allow_codec_celp51);
  ini.WriteBool(section, "AllowCodecCelp63", s.allow_codec_celp63);
  ini.WriteBool(section, "AllowCodecGSM148", s.allow_codec_gsm148);
  ini.WriteBool(section, "AllowCodecGSM164", s.allow_codec_gsm164);
  ini.WriteBool(section, "AllowCodecWindowsCELP52", s.allow_codec_windows_celp52);
  ini.WriteString(section, "WebPost_LinkURL", s.web_post_link_url.view());
}

int TServerObject::DefaultCodec(const voice::ServerSettings& s) {
  int codec = -1;
  const std::pair<bool, int> order[] = {
      {s.allow_codec_celp51, voice::kCodecCelp51},
      {s.allow_codec_windows_celp52, voice::kCodecWindowsCelp52},
      {s.allow_codec_celp63, voice::kCodecCelp63},
      {s.allow_codec_gsm148, voice::kCodecGsm148},
      {s.allow_codec_gsm164, voice::kCodecGsm164},
  };
  for (const auto& [allowed, number] : order) {
    if (allowed) codec = number;
  }
  return codec;
}

bool TServerObject::SaveConfig(base::IniFile* ini) {
  base::IniFile own;
  if (!ini) {
    const std::string& path = base::Settings().ini_path;
    if (!own.Open(path)) {
      LogServerError("unable to open server config file : " + path);
      return false;
    }
    ini = &own;
  }
  {
    base::MutexLock clients_lock(info_.clients.mutex());
    WriteSettings(*ini, server_id_, info_.settings);
  }
  return ini->Flush();
}

bool TServerObject::Start(const std::string& section_name, std::int32_t port,
                          base::IniFile* ini) {
  base::MutexLock list_lock(g_server_list_mutex);
  return StartLocked(section_name, port, ini);
}

bool TServerObject::StartLocked(const std::string& section_name, std::int32_t port,
                                base::IniFile* ini) {
  // The list lock is held for the whole start, so a front end that finds the server listed
  // never sees it half made.
  if (running_) return false;
  server_id_ = section_name;
  if (!RegisterServerLocked(shared_from_this())) {
    LogServerError("unable to register server");
    return false;
  }
  base::IniFile own;
  if (!ini) {
    const std::string& path = base::Settings().ini_path;
    if (!own.Open(path)) {
      LogServerError("unable to open server config file : " + path);
      UnregisterServerLocked(this);
      return false;
    }
    ini = &own;
  }
  info_.next_player_id = 1;
  info_.start_time = base::Now();
  stats_.Reset(ZeroReadingNow());
  info_.section_name = section_name;
  voice::ServerSettings settings;
  settings.server_udp_port = port == -1 ? voice::kDefaultServerPort : port;
  std::string error;
  if (!ReadSettings(*ini, section_name, settings, error)) {
    LogServerError(error);
    UnregisterServerLocked(this);
    return false;
  }
  base::LogFmt(MessageType::kAll, MessageDepth::kInfo, "server", "Starting server with port: %1",
               {settings.server_udp_port});
  {
    base::MutexLock clients_lock(info_.clients.mutex());
    info_.settings = settings;
  }
  if (ini == &own) {
    SaveConfig(ini);
  } else {
    // The caller's file, flushed by the caller once every server it starts has written its
    // keys: a start of many servers writes the file once, not once per server.
    base::MutexLock clients_lock(info_.clients.mutex());
    WriteSettings(*ini, server_id_, info_.settings);
  }
  // The running server is always freeware; the file keeps what the operator wrote.
  settings.server_type = static_cast<std::uint16_t>(
      (settings.server_type & ~voice::kServerTypeCommercial) | voice::kServerTypeFreeware);
  {
    base::MutexLock clients_lock(info_.clients.mutex());
    info_.settings.server_type = settings.server_type;
  }

  {
    base::MutexLock channels_lock(info_.channels_mutex);
    info_.channels = std::make_unique<voice::TChannels>(server_id_);
    if (int codec = DefaultCodec(settings); codec >= 0) {
      info_.channels->set_default_codec(static_cast<std::uint16_t>(codec));
    }
  }
  // The server's work runs on the process's event loops: its socket on one, its listener on the
  // next and its senders (connections split among them by player id, so that one busy server is
  // not held to one core for its writing) on the loops after that.
  net::EventLoopPool& loops = net::SharedEventLoops();
  const std::size_t home = loops.NextIndex();
  info_.packet_buffer = std::make_unique<net::TCustomPacketBuffer>(
      net::SteadyClock(), base::SenderThreadCount(base::Settings().main));
  udp_ = std::make_unique<UdpEndpoint>();
  listener_ = std::make_unique<voice::TCXUDPListener>(info_);
  // Every packet due at once leaves in one sendmmsg; each function keeps its vector, used by
  // its own task only.
  const auto batch_writer = [udp = udp_.get()] {
    return [udp, out = std::vector<UdpEndpoint::OutDatagram>()](
               std::span<const net::TCXUDPSender::Datagram> datagrams) mutable {
      out.clear();
      for (const auto& d : datagrams) out.push_back({d.bytes, d.ipv4_be, d.port});
      udp->SendBatch(out);
    };
  };
  std::vector<std::function<void()>> sender_wakers;
  for (std::size_t shard = 0; shard < info_.packet_buffer->ShardCount(); ++shard) {
    senders_.push_back(std::make_unique<net::TCXUDPSender>(
        *info_.packet_buffer, batch_writer(), shard, loops.Loop(home + 2 + shard)));
    sender_wakers.push_back(senders_.back()->Waker());
  }
  // Relays that nothing waits ahead of on their connections leave from the task that serves
  // the voice packet, one hop sooner than through a sender. It holds the client-list lock while
  // it writes, so the function's vector is never used by two threads at once.
  listener_->SetVoiceSend(batch_writer());
  info_.packet_buffer->SetWakers(listener_->ServeOn(loops.Loop(home + 1)),
                                 std::move(sender_wakers));
  listener_->Start();
  for (const auto& sender : senders_) sender->Start();

  // A voice packet that arrives while the listener waits with nothing queued is served by the
  // socket's handler, under the listener's locks: received, relayed and written in one go.
  info_.packet_buffer->SetVoiceHandOff(true);

  const std::int32_t udp_port = settings.server_udp_port;
  udp_port_ = udp_port;
  net::TCustomPacketBuffer* buffer = info_.packet_buffer.get();
  UdpEndpoint* endpoint = udp_.get();
  voice::TCXUDPListener* listener = listener_.get();
  stats_cell_ = LeaseStatsCell(*this);
  StatsCell* cell = stats_cell_;
  const auto on_datagram = [buffer, endpoint, listener, cell](
                               std::span<const std::uint8_t> bytes, std::uint32_t ipv4_be,
                               std::uint16_t from_port) {
    if (buffer->Terminated() || !endpoint->IsActive()) return;
    std::unique_ptr<net::TPacket> voice;
    try {
      voice = buffer->ReceiveDatagram(
          std::make_unique<net::TPacket>(bytes, net::PeerEndpoint{ipv4_be, from_port}));
    } catch (...) {
      // A refused datagram is lost; the totals have counted it.
    }
    // After the buffer has it, so that a statistics pass that sees the flag reads the counters
    // with it. Written once a pass at most.
    if (!cell->traffic.load(std::memory_order_relaxed)) {
      cell->traffic.store(true, std::memory_order_release);
    }
    if (voice) {
      // Logs and swallows whatever the relay raises, as for the listener's own.
      const std::uint32_t player_id = voice->PlayerId();
      listener->ServeEvent(
          net::BufferEvent{player_id, net::BufferEventKind::kPacket, std::move(voice)});
    }
  };
  const bool opened =
      udp_port >= 0 && udp_port <= 65535 &&
      udp_->Open(loops.Loop(home), base::Settings().main.bound_to_ip,
                 static_cast<std::uint16_t>(udp_port), on_datagram);
  if (!opened) {
    LogServerError("can not initialise udp communication with port " + std::to_string(udp_port));
    ReleaseRuntime(false);
    UnregisterServerLocked(this);
    return false;
  }
  running_ = true;
  return true;
}

void TServerObject::ReleaseRuntime(bool store_channels) {
  // No datagram may reach a buffer that goes; then the listener and senders stop, each waiting
  // for a pass under way on its loop. None of them takes the server-list lock, which the caller
  // holds (docs/THREADS.md).
  if (udp_) udp_->StopReceiving();
  if (info_.packet_buffer) info_.packet_buffer->Terminate();
  if (listener_) listener_->Stop();
  for (const auto& sender : senders_) sender->Stop();
  listener_.reset();
  senders_.clear();
  if (udp_) udp_->Close();
  udp_.reset();
  info_.packet_buffer.reset();
  ReleaseStatsCell();
  base::MutexLock clients_lock(info_.clients.mutex());
  base::MutexLock channels_lock(info_.channels_mutex);
  if (store_channels && info_.channels) {
    if (std::shared_ptr<storage::TFreeBase> db = storage::Database()) {
      info_.channels->SaveToDatabase(*db);
    }
  }
  info_.channels.reset();
  info_.clients.Clear();
}

void TServerObject::Stop() {
  base::MutexLock list_lock(g_server_list_mutex);
  StopLocked();
}

void TServerObject::StopLocked() {
  if (!running_) return;
  running_ = false;
  try {
    listener_->RemoveAllClients();
    // The clients' goodbyes leave while their connections close (each after its
    // acknowledgement), for at most a third of a second.
    for (int i = 0; i < kStopDrainPolls && info_.packet_buffer->ConnectionCount() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ReleaseRuntime(true);
  } catch (const std::exception& e) {
    LogServerError("TServerObject.Stop(" + server_id_ + ") Exception: " + e.what());
  }
  // Whatever failed above, the statistics pass must not visit this object again.
  ReleaseStatsCell();
}

void TServerObject::ReleaseStatsCell() {
  if (stats_cell_ == nullptr) return;
  stats_.RecordQuiet(stats_cell_->run);
  ReturnStatsCell(stats_cell_);
  stats_cell_ = nullptr;
}

ServerStatistics TServerObject::Statistics() {
  ServerStatistics stats;
  base::MutexLock lock(info_.clients.mutex());
  stats.current_users = info_.clients.size();
  stats.max_users = info_.settings.server_max_users;
  stats.uptime_seconds = base::SecondsBetween(info_.start_time, base::Now());
  {
    base::MutexLock channels_lock(info_.channels_mutex);
    if (info_.channels) stats.current_channels = info_.channels->Count();
  }
  if (info_.packet_buffer) {
    net::BufferTotals totals = info_.packet_buffer->GetTotals();
    stats.packets_sent = totals.packets_sent;
    stats.packets_received = totals.packets_received;
    stats.bytes_sent = totals.bytes_sent;
    stats.bytes_received = totals.bytes_received;
  }
  return stats;
}

std::vector<StatsSample> TServerObject::StatsSamples() {
  base::MutexLock lock(g_server_list_mutex);
  return StatsSamplesLocked();
}

std::vector<StatsSample> TServerObject::StatsSamplesLocked() {
  return stats_.Samples(stats_cell_ != nullptr ? stats_cell_->run : QuietRun{});
}

std::optional<StatsReading> TServerObject::ReadCounters() {
  if (!running_ || !info_.packet_buffer) return std::nullopt;
  const net::BufferFigures figures = info_.packet_buffer->GetFigures();
  StatsReading reading = ZeroReadingNow();
  reading.players = static_cast<std::uint32_t>(info_.clients.CountWithoutLock());
  reading.packets_sent = figures.totals.packets_sent;
  reading.packets_received = figures.totals.packets_received;
  reading.bytes_sent = figures.totals.bytes_sent;
  reading.bytes_received = figures.totals.bytes_received;
  reading.resends = figures.totals.resends;
  reading.quiet = figures.quiet && reading.players == 0;
  if (figures.connections > 0) {
    reading.round_trip_ms = static_cast<std::int32_t>(std::llround(
        static_cast<double>(figures.round_trip_sum_ms) / static_cast<double>(figures.connections)));
  }
  return reading;
}

bool RegisterServerLocked(const ServerPtr& server) {
  for (const ServerPtr& s : g_servers) {
    if (s->ServerId() == server->ServerId()) return false;
  }
  g_servers.push_back(server);
  return true;
}

void UnregisterServerLocked(const TServerObject* server) {
  std::erase_if(g_servers, [&](const ServerPtr& s) { return s.get() == server; });
}

ServerPtr FindServerByNameLocked(std::string_view id) {
  for (const ServerPtr& s : g_servers) {
    if (s->ServerId() == id) return s;
  }
  return nullptr;
}

ServerPtr FindServerByPortLocked(std::int32_t port) {
  for (const ServerPtr& s : g_servers) {
    voice::ServerInfo& info = s->Info();
    base::MutexLock clients_lock(info.clients.mutex());
    if (info.settings.server_udp_port == port) return s;
  }
  return nullptr;
}

const std::vector<ServerPtr>& ListedServersLocked() { return g_servers; }

ServerPtr FindServerByName(std::string_view id) {
  base::MutexLock lock(g_server_list_mutex);
  return FindServerByNameLocked(id);
}

ServerPtr FindServerByPort(std::int32_t port) {
  base::MutexLock lock(g_server_list_mutex);
  return FindServerByPortLocked(port);
}

std::vector<std::pair<std::string, ServerPtr>> ListServers() {
  base::MutexLock lock(g_server_list_mutex);
  std::vector<std::pair<std::string, ServerPtr>> list;
  for (const ServerPtr& s : g_servers) list.emplace_back(s->ServerId(), s);
  return list;
}

namespace {

// From the last listed server to the first: stops each whose id equals `id` (every one when `id`
// is empty), unlists it and, when `start_again`, starts it anew from its section. A non-empty id
// ends the walk at its first match.
void StopMatching(std::string_view id, bool start_again) REQUIRES(g_server_list_mutex) {
  for (std::size_t i = g_servers.size(); i-- > 0;) {
    if (i >= g_servers.size()) continue;
    ServerPtr server = g_servers[i];
    if (!id.empty() && server->ServerId() != id) continue;
    // A copy: `id` may be a view of the server's own id, which the start below rewrites.
    const std::string server_id = server->ServerId();
    server->StopLocked();
    UnregisterServerLocked(server.get());
    if (start_again) server->StartLocked(server_id, -1, nullptr);
    if (!id.empty()) return;
  }
}

}  // namespace

void RestartServerLocked(std::string_view id) { StopMatching(id, true); }

void StopServerLocked(std::string_view id) { StopMatching(id, false); }

void RestartServer(std::string_view id) {
  base::MutexLock lock(g_server_list_mutex);
  RestartServerLocked(id);
}

void StopServer(std::string_view id) {
  base::MutexLock lock(g_server_list_mutex);
  StopServerLocked(id);
}

}  // namespace host
