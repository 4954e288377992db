// Each call takes the server-list lock for its whole run and a server's own locks inside it, in
// the written order (server list, client list, channel tree, packet buffer), copies what it
// needs and lets everything go before it returns.
#include "host/server_directory.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/settings.h"
#include "host/server_list.h"
#include "host/server_object.h"
#include "net/packet_buffers.h"
#include "voice/channel_object.h"
#include "voice/udp_listener.h"

namespace host {
namespace {

using base::MessageDepth;
using base::MessageType;

constexpr std::string_view kServersSection = "Servers";
constexpr std::string_view kNewSectionPrefix = "server_cfg ";

DirectoryResult Done() { return {}; }

DirectoryResult Refused(Refusal refusal, std::string reason) {
  return DirectoryResult{refusal, std::move(reason)};
}

// Every setting the settings section holds, compared.
bool SameSettings(const ServerSettings& a, const ServerSettings& b) {
  return a.server_name.view() == b.server_name.view() &&
         a.server_welcome_message.view() == b.server_welcome_message.view() &&
         a.server_password.view() == b.server_password.view() &&
         a.server_max_users == b.server_max_users && a.server_type == b.server_type &&
         a.server_flags == b.server_flags && a.allow_codec_celp51 == b.allow_codec_celp51 &&
         a.allow_codec_celp63 == b.allow_codec_celp63 &&
         a.allow_codec_gsm148 == b.allow_codec_gsm148 &&
         a.allow_codec_gsm164 == b.allow_codec_gsm164 &&
         a.allow_codec_windows_celp52 == b.allow_codec_windows_celp52 &&
         a.web_post_link_url.view() == b.web_post_link_url.view() &&
         a.server_udp_port == b.server_udp_port && a.platform.view() == b.platform.view() &&
         a.version_major == b.version_major && a.version_minor == b.version_minor &&
         a.version_release == b.version_release && a.version_build == b.version_build;
}

DirectoryResult NoServer() { return Refused(Refusal::kNoServer, "the server is not running"); }

ServerPtr FindLocked(const ServerKey& key) REQUIRES(g_server_list_mutex) {
  ServerPtr server = FindServerByNameLocked(key.id);
  if (!server || !server->IsRunning()) return nullptr;
  if (key.instance != 0 && server->Instance() != key.instance) return nullptr;
  return server;
}

// Whether `after` differs from `before` only in the settings a running server gives its next
// logins: the name and welcome message of the login reply, the password and the player limit.
bool OnlyLiveSettingsDiffer(const ServerSettings& before, const ServerSettings& after) {
  ServerSettings rest = after;
  rest.server_name = before.server_name;
  rest.server_welcome_message = before.server_welcome_message;
  rest.server_password = before.server_password;
  rest.server_max_users = before.server_max_users;
  return SameSettings(rest, before);
}

// Runs `edit` on the server's settings under its client-list lock and saves its section. With
// `live_only`, an edit that changes more than the live settings is refused whole (anything else
// waits for a restart). When the save fails the old settings are put back: a restart would read
// the old section back, and a live change would be lost at the next start, while the operator was
// told it was made. False, with `change.result` saying why, when nothing changed.
bool EditAndSaveSettings(TServerObject& server, const std::function<void(ServerSettings&)>& edit,
                         bool live_only, SettingsChange& change) REQUIRES(g_server_list_mutex) {
  voice::ServerInfo& info = server.Info();
  {
    base::MutexLock clients_lock(info.clients.mutex());
    change.before = info.settings;
    change.after = info.settings;
    edit(change.after);
    if (live_only && !OnlyLiveSettingsDiffer(change.before, change.after)) {
      change.after = change.before;
      change.result = Refused(Refusal::kNeedsRestart,
                              "the server type, registration, codecs and link address take effect "
                              "only with a restart");
      return false;
    }
    info.settings = change.after;
  }
  if (!server.SaveConfig(nullptr)) {
    base::MutexLock clients_lock(info.clients.mutex());
    info.settings = change.before;
    change.result = Refused(Refusal::kNotSaved, "server.ini could not be saved");
    return false;
  }
  return true;
}

ServerSummary SummaryOf(TServerObject& server) REQUIRES(g_server_list_mutex) {
  ServerSummary summary;
  summary.id = server.ServerId();
  summary.instance = server.Instance();
  voice::ServerInfo& info = server.Info();
  base::MutexLock clients_lock(info.clients.mutex());
  summary.name = info.settings.server_name.str();
  summary.port = info.settings.server_udp_port;
  return summary;
}

// The values of [Servers] "0", "1", ... up to the first empty one: what the start sequence
// starts.
std::vector<std::string> ListedSections(const base::IniFile& ini) {
  std::vector<std::string> sections;
  for (int key = 0;; ++key) {
    std::string value = ini.ReadString(std::string(kServersSection), std::to_string(key), "");
    if (value.empty()) break;
    sections.push_back(std::move(value));
  }
  return sections;
}

void WriteSections(base::IniFile& ini, const std::vector<std::string>& sections,
                   std::size_t old_count) {
  const std::string section(kServersSection);
  for (std::size_t key = 0; key < sections.size(); ++key) {
    ini.WriteString(section, std::to_string(key), sections[key]);
  }
  // An emptied key ends the list where the start sequence stops reading it.
  for (std::size_t key = sections.size(); key < old_count; ++key) {
    ini.DeleteKey(section, std::to_string(key));
  }
}

void LogConfigError(const std::string& path) {
  base::LogFmt(MessageType::kError, MessageDepth::kAll, "SERVER",
               "Start_Chorvalix_Server: unable to open server config file: %1 ", {path});
}

// Lists `section` in [Servers] of server.ini under the first free key, unless it is listed
// already (a second entry would only make the next start log "unable to register server").
bool ListInConfiguration(const std::string& section) {
  const std::string& path = base::Settings().ini_path;
  base::IniFile ini;
  bool saved = ini.Open(path);
  if (saved) {
    std::vector<std::string> sections = ListedSections(ini);
    if (std::find(sections.begin(), sections.end(), section) == sections.end()) {
      ini.WriteString(std::string(kServersSection), std::to_string(sections.size()), section);
    }
    saved = ini.Flush();
  }
  if (!saved) LogConfigError(path);
  return saved;
}

// Takes `section` out of [Servers], the entries after it moving up one key.
bool UnlistInConfiguration(const std::string& section) {
  const std::string& path = base::Settings().ini_path;
  base::IniFile ini;
  bool saved = ini.Open(path);
  if (saved) {
    std::vector<std::string> sections = ListedSections(ini);
    const std::size_t old_count = sections.size();
    std::erase(sections, section);
    WriteSections(ini, sections, old_count);
    saved = ini.Flush();
  }
  if (!saved) LogConfigError(path);
  return saved;
}

// A section name goes into server.ini between brackets and into the database as a path
// component: a bracket, '=', a backslash or a control character would make either unreadable.
bool IsValidSectionWord(std::string_view word) {
  return std::none_of(word.begin(), word.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '[' || c == ']' || c == '=' || c == '\\';
  });
}

DirectoryResult FromListener(voice::TCXUDPListener::ActionRefusal refusal) {
  using Listener = voice::TCXUDPListener::ActionRefusal;
  switch (refusal) {
    case Listener::kNone:
      return Done();
    case Listener::kUnknownPlayer:
      return Refused(Refusal::kNoPlayer, "the player is not on the server");
    case Listener::kUnknownChannel:
      return Refused(Refusal::kNoChannel, "the channel does not exist");
    case Listener::kAlreadyThere:
      return Refused(Refusal::kAlreadyThere, "the player is in that channel already");
    case Listener::kNoDefaultChannel:
      return Refused(Refusal::kNoDefaultChannel, "the server has no default channel");
    case Listener::kFailed:
      break;
  }
  return Refused(Refusal::kFailed, "the action failed, see the log");
}

// Runs `action` on the listener of the running server `key`.
template <typename Action>
DirectoryResult OnListener(const ServerKey& key, Action action) {
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindLocked(key);
  voice::TCXUDPListener* listener = server ? server->Listener() : nullptr;
  if (listener == nullptr) return NoServer();
  return FromListener(action(*listener));
}

}  // namespace

std::vector<ServerSummary> ServerDirectory::Servers() const {
  base::MutexLock list_lock(g_server_list_mutex);
  std::vector<ServerSummary> servers;
  for (const ServerPtr& server : ListedServersLocked()) {
    if (server->IsRunning()) servers.push_back(SummaryOf(*server));
  }
  return servers;
}

std::vector<ServerSummary> ServerDirectory::ServersWithStopped() const {
  std::vector<ServerSummary> servers = Servers();
  base::IniFile ini;
  if (!ini.Open(base::Settings().ini_path)) return servers;
  for (const std::string& id : ListedSections(ini)) {
    const bool running = std::any_of(servers.begin(), servers.end(),
                                     [&](const ServerSummary& s) { return s.id == id; });
    if (running) continue;
    ServerSettings settings;
    std::string error;
    TServerObject::ReadSettings(ini, id, settings, error);
    servers.push_back(ServerSummary{id, 0, settings.server_name.str(), settings.server_udp_port,
                                    ServerState::kStopped});
  }
  return servers;
}

std::optional<ServerSummary> ServerDirectory::Find(const ServerKey& key) const {
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindLocked(key);
  if (!server) return std::nullopt;
  return SummaryOf(*server);
}

std::optional<ServerSummary> ServerDirectory::FindByPort(std::int32_t port) const {
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindServerByPortLocked(port);
  if (!server || !server->IsRunning()) return std::nullopt;
  return SummaryOf(*server);
}

std::optional<ServerDetails> ServerDirectory::Details(const ServerKey& key) const {
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindLocked(key);
  if (!server) return std::nullopt;
  ServerDetails details;
  details.summary = SummaryOf(*server);
  details.started = server->Info().start_time;  // written by a start, under the list lock
  {
    base::MutexLock clients_lock(server->Info().clients.mutex());
    details.settings = server->Info().settings;
  }
  details.figures = server->Statistics();
  return details;
}

std::optional<std::vector<PlayerView>> ServerDirectory::Players(const ServerKey& key) const {
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindLocked(key);
  if (!server) return std::nullopt;
  voice::ServerInfo& info = server->Info();
  const base::DateTime now = base::Now();
  std::vector<PlayerView> players;
  base::MutexLock clients_lock(info.clients.mutex());
  base::MutexLock channels_lock(info.channels_mutex);
  players.reserve(info.clients.size());
  for (const auto& client : info.clients.InOrder()) {
    net::ConnectionInfo connection;
    if (info.packet_buffer) connection = info.packet_buffer->GetConnectionInfo(client->player_id);
    PlayerView& p = players.emplace_back();
    p.player_id = client->player_id;
    p.nick_name = client->nick_name.str();
    p.login_name = client->login_name.str();
    p.channel_id = client->channel_id();
    if (info.channels) {
      if (const voice::TChannelObject* channel = info.channels->FindChannel(p.channel_id)) {
        p.channel_name = channel->name.str();
      }
    }
    p.server_privileges = client->server_privileges;
    p.channel_privileges = client->channel_privileges;
    p.player_flags = client->player_flags;
    p.logged_in = client->logged_in;
    p.leaving = client->left;
    p.address = connection.peer_address;
    p.peer_port = connection.peer_port;
    p.connected_since = client->login_time;
    p.connected_seconds = base::SecondsBetween(client->login_time, now);
    p.idle_seconds = base::SecondsBetween(client->last_activity, now);
    p.round_trip_ms = std::clamp<std::int32_t>(connection.ping, 0, 65535);
    p.loss = std::clamp<std::int32_t>(connection.loss, 0, 10000);
    p.packets_sent = connection.packets_sent;
    p.bytes_sent = connection.bytes_sent;
    p.packets_received = connection.packets_received;
    p.bytes_received = connection.bytes_received;
  }
  return players;
}

std::optional<std::vector<ChannelView>> ServerDirectory::Channels(const ServerKey& key) const {
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindLocked(key);
  if (!server) return std::nullopt;
  voice::ServerInfo& info = server->Info();
  std::vector<ChannelView> channels;
  // Channel records and memberships only: the tree's lock alone, as the listener takes it
  // second and never waits for a reader of players.
  base::MutexLock channels_lock(info.channels_mutex);
  if (!info.channels) return channels;
  for (const voice::TChannelObject* channel : info.channels->List()) {
    ChannelView& c = channels.emplace_back();
    c.id = channel->id;
    c.parent = channel->parent;
    c.codec = channel->codec;
    c.order = channel->order;
    c.max_users = channel->max_users;
    c.flags = channel->flags;
    c.name = channel->name.str();
    c.topic = channel->topic.str();
    c.registered = channel->IsRegistered();
    c.moderated = (channel->flags & voice::kChannelModerated) != 0;
    c.has_password = !channel->password.empty();
    c.is_default = channel->IsDefault();
    const std::span<const voice::PlayerId> members = info.channels->Members(channel->id);
    c.players.assign(members.begin(), members.end());
  }
  return channels;
}

std::optional<ServerFigures> ServerDirectory::Figures(const ServerKey& key,
                                                      bool with_samples) const {
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindLocked(key);
  if (!server) return std::nullopt;
  const std::optional<StatsReading> reading = server->ReadCounters();
  if (!reading) return std::nullopt;
  ServerFigures figures;
  figures.id = server->ServerId();
  figures.port = server->UdpPort();
  figures.now_ms = reading->wall_ms;
  figures.players = reading->players;
  figures.round_trip_ms = reading->round_trip_ms;
  figures.totals = server->Stats().Totals(&*reading);
  if (with_samples) figures.samples = server->StatsSamplesLocked();
  return figures;
}

std::vector<ServerFigures> ServerDirectory::AllFigures() const {
  base::MutexLock list_lock(g_server_list_mutex);
  std::vector<ServerFigures> all;
  for (const ServerPtr& server : ListedServersLocked()) {
    const std::optional<StatsReading> reading = server->ReadCounters();
    if (!reading) continue;
    ServerFigures& figures = all.emplace_back();
    figures.id = server->ServerId();
    figures.port = server->UdpPort();
    figures.now_ms = reading->wall_ms;
    figures.players = reading->players;
    figures.round_trip_ms = reading->round_trip_ms;
    figures.totals = server->Stats().Totals(&*reading);
  }
  return all;
}

DirectoryResult ServerDirectory::StartServer(const std::string& id, std::int32_t port,
                                             base::IniFile* ini) {
  base::MutexLock list_lock(g_server_list_mutex);
  auto server = std::make_shared<TServerObject>();
  bool started = false;
  try {
    // A second start of a listed id is refused (and logged) by the start itself.
    started = server->StartLocked(id, port, ini);
  } catch (const std::exception&) {
    // Start reports its own failures; whatever it left listed is taken down below.
  }
  if (started) return Done();
  const ServerPtr listed = FindServerByNameLocked(id);
  if (listed == server) StopServerLocked(id);
  if (listed && listed != server) {
    return Refused(Refusal::kAlreadyRunning, "a server of that id runs already");
  }
  return Refused(Refusal::kStartFailed, "the server could not be started, see the log");
}

DirectoryResult ServerDirectory::StopServer(const ServerKey& key) {
  base::MutexLock list_lock(g_server_list_mutex);
  if (!FindLocked(key)) return NoServer();
  StopServerLocked(key.id);
  return Done();
}

void ServerDirectory::StopAll() {
  base::MutexLock list_lock(g_server_list_mutex);
  StopServerLocked("");
}

DirectoryResult ServerDirectory::RestartServer(const ServerKey& key) {
  base::MutexLock list_lock(g_server_list_mutex);
  if (!FindLocked(key)) return NoServer();
  RestartServerLocked(key.id);
  if (!FindLocked(ServerKey{key.id, 0})) {
    return Refused(Refusal::kStartFailed, "the server stopped but did not start again, see the log");
  }
  return Done();
}

AddedServer ServerDirectory::AddServer(std::string_view name, std::int32_t port) {
  AddedServer added;
  // Port 0 would bind a port of the kernel's choosing that no console or client could name.
  if (port <= 0 || port > 65535 || !IsValidSectionWord(name)) {
    added.result = Refused(Refusal::kInvalid, "the name or the port cannot be a server's");
    return added;
  }
  const std::string section = std::string(kNewSectionPrefix) + std::string(name);
  base::MutexLock list_lock(g_server_list_mutex);
  if (FindServerByPortLocked(port)) {
    added.result = Refused(Refusal::kPortInUse, "a server runs on that port already");
    return added;
  }
  auto server = std::make_shared<TServerObject>();
  bool started = false;
  try {
    started = server->StartLocked(section, port, nullptr);
  } catch (const std::exception&) {
    // Start reports its own failures; whatever it left listed is taken down below.
  }
  if (!started) {
    if (FindServerByNameLocked(section) == server) StopServerLocked(section);
    added.result = Refused(Refusal::kStartFailed, "the server could not be started, see the log");
    return added;
  }
  // Start wrote the section, but a start does not care whether that reached the disk. A server
  // that server.ini does not hold would be gone after the next start, while the operator was
  // told it was added: the section and its listing are saved here, and on failure the server is
  // taken down again.
  if (!server->SaveConfig(nullptr) || !ListInConfiguration(section)) {
    StopServerLocked(section);
    added.result = Refused(Refusal::kNotSaved, "server.ini could not be saved");
    return added;
  }
  added.server = SummaryOf(*server);
  return added;
}

DirectoryResult ServerDirectory::DeleteServer(const ServerKey& key) {
  base::MutexLock list_lock(g_server_list_mutex);
  if (!FindLocked(key)) return NoServer();
  if (!UnlistInConfiguration(key.id)) {
    return Refused(Refusal::kNotSaved, "server.ini could not be saved");
  }
  StopServerLocked(key.id);
  return Done();
}

SettingsChange ServerDirectory::ApplySettings(const ServerKey& key,
                                              const std::function<void(ServerSettings&)>& edit) {
  SettingsChange change;
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindLocked(key);
  if (!server) {
    change.result = NoServer();
    return change;
  }
  if (!EditAndSaveSettings(*server, edit, /*live_only=*/false, change)) return change;
  const std::string id = server->ServerId();
  RestartServerLocked(id);
  if (!FindLocked(ServerKey{id, 0})) {
    change.result = Refused(Refusal::kStartFailed,
                            "the settings were saved, but the server did not start again");
  }
  return change;
}

SettingsChange ServerDirectory::ApplyLiveSettings(
    const ServerKey& key, const std::function<void(ServerSettings&)>& edit) {
  SettingsChange change;
  base::MutexLock list_lock(g_server_list_mutex);
  const ServerPtr server = FindLocked(key);
  if (!server) {
    change.result = NoServer();
    return change;
  }
  EditAndSaveSettings(*server, edit, /*live_only=*/true, change);
  return change;
}

DirectoryResult ServerDirectory::SendMessage(const ServerKey& key, std::string_view text,
                                             TextTarget to) {
  using Recipients = voice::TCXUDPListener::TextRecipients;
  Recipients recipients{Recipients::Kind::kEveryone, to.id};
  switch (to.kind) {
    case TextTarget::Kind::kEveryone:
      break;
    case TextTarget::Kind::kChannel:
      recipients.kind = Recipients::Kind::kChannel;
      break;
    case TextTarget::Kind::kPlayer:
      recipients.kind = Recipients::Kind::kPlayer;
      break;
  }
  return OnListener(key, [&](voice::TCXUDPListener& listener) {
    return listener.SendServerText(text, recipients);
  });
}

DirectoryResult ServerDirectory::KickFromServer(const ServerKey& key, std::uint32_t player,
                                                std::string_view reason) {
  return OnListener(key, [&](voice::TCXUDPListener& listener) {
    return listener.KickFromServer(player, reason);
  });
}

DirectoryResult ServerDirectory::KickFromChannel(const ServerKey& key, std::uint32_t player,
                                                 std::string_view reason) {
  return OnListener(key, [&](voice::TCXUDPListener& listener) {
    return listener.KickFromChannel(player, reason);
  });
}

DirectoryResult ServerDirectory::MoveToChannel(const ServerKey& key, std::uint32_t player,
                                               std::int32_t channel) {
  return OnListener(key, [&](voice::TCXUDPListener& listener) {
    return listener.MoveToChannel(player, channel);
  });
}

}  // namespace host
