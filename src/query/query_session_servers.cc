// Handlers that list, inspect, message, start, stop, add and configure virtual servers. Each
// holds the server-list lock while it resolves and uses a server, so that no server stops under
// it; a server's client-list and channel-tree locks are taken inside, in that order.
#include <algorithm>
#include <exception>
#include <string>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/server_functions.h"
#include "base/settings.h"
#include "net/packet_buffers.h"
#include "query/query_session.h"
#include "voice/channel_object.h"
#include "voice/udp_listener.h"

namespace query {
namespace {

using base::MessageDepth;
using base::MessageType;

// The text message notice: header, message String[255] at 24, the u32 a player's request would
// pass on at 280, the sender's name String[29] at 284.
constexpr std::size_t kTextMessageSize = 314;
constexpr std::size_t kTextMessageTextOffset = 24;
constexpr std::size_t kTextMessageValueOffset = 280;
constexpr std::size_t kTextMessageSenderOffset = 284;
constexpr std::uint32_t kTextMessageValue = 255;
constexpr std::string_view kTextMessageSender = "SERVER";

constexpr std::int32_t kMaxUsersLimit = 65535;
// How much of a message text or a set value the audit trail keeps.
constexpr std::size_t kAuditTextLength = 80;

std::int32_t PortOf(host::TServerObject& server) {
  base::MutexLock clients_lock(server.Info().clients.mutex());
  return server.Info().settings.server_udp_port;
}

// Appends each field followed by one TAB.
class Row {
 public:
  template <typename T>
  Row& operator<<(const T& number) {
    text_ += std::to_string(number);
    text_ += '\t';
    return *this;
  }
  Row& operator<<(std::string_view text) {
    text_ += text;
    text_ += '\t';
    return *this;
  }
  // The last field of a channel row goes without a TAB.
  Row& Last(std::string_view text) {
    text_ += text;
    return *this;
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

std::string JoinWords(const std::vector<std::string_view>& words, std::size_t first,
                      bool leading_space) {
  std::string text;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (leading_space || i > first) text += ' ';
    text += words[i];
  }
  return text;
}

// Queues the notice from "SERVER" for every logged-in player of a running server. Requires
// the server-list lock (the buffer exists while the server is listed); takes the client-list
// lock, and the buffer takes its own inside.
void SendTextMessage(host::TServerObject& server, const base::String255& text) {
  voice::ServerInfo& info = server.Info();
  base::MutexLock clients_lock(info.clients.mutex());
  if (!info.packet_buffer) return;
  const base::String29 sender(kTextMessageSender);
  for (const auto& client : info.clients.InOrder()) {
    // A player still in its login handshake has no channel or player list yet to place a
    // message in; it is not a player of the server until its login completes.
    if (!client->logged_in || client->left) continue;
    auto packet = net::NewCommandPacket(voice::code::CMD_sc_NotifyTextMessage,
                                        client->connection_id, client->player_id, kTextMessageSize);
    packet->WriteText(kTextMessageTextOffset, text);
    packet->WriteU32(kTextMessageValueOffset, kTextMessageValue);
    packet->WriteText(kTextMessageSenderOffset, sender);
    try {
      info.packet_buffer->SendPacket(std::move(packet), false);
    } catch (const std::exception&) {
      // A closing connection refuses new packets; the other players still get theirs.
    }
  }
}

// Peer text quoted in an audit line: cut short, control bytes as '?'.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"" + base::PrintableForLog(text, kAuditTextLength);
  if (text.size() > kAuditTextLength) quoted += "...";
  return quoted + "\"";
}

// A section name goes into server.ini between brackets and into the database as a path
// component: a bracket, '=', a backslash or a control character would make either unreadable.
bool IsValidSectionWord(std::string_view word) {
  return std::none_of(word.begin(), word.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '[' || c == ']' || c == '=' || c == '\\';
  });
}

// Lists `section` in [Servers] of server.ini under the first free key, unless it is listed
// already (a second entry would only make the next start log "unable to register server").
bool ListInConfiguration(const std::string& section) {
  const std::string& path = base::Settings().ini_path;
  base::IniFile ini;
  bool saved = ini.Open(path);
  if (saved) {
    int key = 0;
    bool listed = false;
    for (;; ++key) {
      std::string value = ini.ReadString("Servers", std::to_string(key), "");
      if (value.empty()) break;
      if (value == section) listed = true;
    }
    if (!listed) ini.WriteString("Servers", std::to_string(key), section);
    saved = ini.Flush();
  }
  if (!saved) {
    base::LogFmt(MessageType::kError, MessageDepth::kAll, "SERVER",
                 "Start_Chorvalix_Server: unable to open server config file: %1 ", {path});
  }
  return saved;
}

}  // namespace

void QuerySession::ServerList(ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  for (const auto& [id, server] : servers_) {
    if (IsListed(server)) reply.Line(std::to_string(PortOf(*server)));
  }
  reply.Ok();
}

void QuerySession::PlayerList(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr server = ResolveServer(params, reply);
  if (!server) return;
  voice::ServerInfo& info = server->Info();
  const base::DateTime now = base::Now();
  base::MutexLock clients_lock(info.clients.mutex());
  for (const auto& client : info.clients.InOrder()) {
    net::ConnectionInfo connection;
    if (info.packet_buffer) connection = info.packet_buffer->GetConnectionInfo(client->player_id);
    const auto loss = std::clamp<std::int32_t>(connection.loss, 0, 10000);
    const auto ping =
        static_cast<std::uint16_t>(std::clamp<std::int32_t>(connection.ping, 0, 65535));
    std::string_view address = "0.0.0.0";
    if (logged_in_ && !connection.peer_address.empty()) address = connection.peer_address;
    Row row;
    row << client->player_id << client->channel_id() << connection.packets_sent
        << connection.bytes_sent << connection.packets_received << connection.bytes_received << loss
        << ping << base::SecondsBetween(client->login_time, now)
        << base::SecondsBetween(client->last_activity, now) << client->channel_privileges
        << client->server_privileges << client->player_flags << address << client->nick_name.view()
        << client->login_name.view();
    reply.Line(row.Text());
  }
  reply.Ok();
}

void QuerySession::ChannelList(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr server = ResolveServer(params, reply);
  if (!server) return;
  voice::ServerInfo& info = server->Info();
  base::MutexLock channels_lock(info.channels_mutex);
  if (info.channels) {
    for (const voice::TChannelObject* channel : info.channels->List()) {
      Row row;
      row << channel->id << channel->codec << channel->parent << channel->order
          << channel->max_users << channel->name.view() << channel->flags
          << std::string_view(channel->password.empty() ? "0" : "1");
      reply.Line(row.Last(channel->topic.view()).Text());
    }
  }
  reply.Ok();
}

void QuerySession::Version(ReplyWriter& reply) {
  reply.Line(base::VersionText() + " " + std::string(base::kPlatformName));
  reply.Ok();
}

void QuerySession::Select(const Params& params, ReplyWriter& reply) {
  selected_server_.reset();
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr server = ResolveServer(params, reply);
  if (!server) return;
  selected_server_ = std::move(server);
  reply.Ok();
}

void QuerySession::ServerInformation(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr server = ResolveServer(params, reply);
  if (!server) return;
  const host::ServerStatistics stats = server->Statistics();
  voice::ServerSettings settings;
  {
    base::MutexLock clients_lock(server->Info().clients.mutex());
    settings = server->Info().settings;
  }
  auto codec = [](bool allowed) { return allowed ? "-1" : "0"; };
  reply.Line("server_id=" + server->ServerId());
  reply.Line("server_name=" + settings.server_name.str());
  reply.Line("server_platform=" + settings.platform.str());
  reply.Line("server_welcomemessage=" + settings.server_welcome_message.str());
  reply.Line("server_webpost_linkurl=" + settings.web_post_link_url.str());
  reply.Line(settings.server_password.empty() ? "server_password=0" : "server_password=1");
  reply.Line("server_udpport=" + std::to_string(settings.server_udp_port));
  reply.Line("server_maxusers=" + std::to_string(settings.server_max_users));
  reply.Line(std::string("server_codeccelp51=") + codec(settings.allow_codec_celp51));
  reply.Line(std::string("server_codeccelp63=") + codec(settings.allow_codec_celp63));
  reply.Line(std::string("server_codecgsm148=") + codec(settings.allow_codec_gsm148));
  reply.Line(std::string("server_codecgsm164=") + codec(settings.allow_codec_gsm164));
  reply.Line(std::string("server_codecwindowscelp52=") +
             codec(settings.allow_codec_windows_celp52));
  reply.Line("server_packetssend=" + std::to_string(stats.packets_sent));
  reply.Line("server_bytessend=" + std::to_string(stats.bytes_sent));
  reply.Line("server_packetsreceived=" + std::to_string(stats.packets_received));
  reply.Line("server_bytesreceived=" + std::to_string(stats.bytes_received));
  reply.Line("server_uptime=" + std::to_string(stats.uptime_seconds));
  reply.Line("server_currentusers=" + std::to_string(stats.current_users));
  reply.Line("server_currentchannels=" + std::to_string(stats.current_channels));
  reply.Ok();
}

void QuerySession::Message(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr server = ResolveServer(params, reply);
  if (!server) return;
  const std::string text = JoinWords(params, 0, false);
  SendTextMessage(*server, base::String255(text));
  Audit("message to the players of " + server->ServerId() + ": " + Quoted(text));
  reply.Ok();
}

// The text goes to every listed server in the session's snapshot, each answered "OK" as a
// message to it alone would be, then one "OK" for the whole.
void QuerySession::MessageAll(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  const std::string text = JoinWords(params, 0, false);
  for (const auto& [id, server] : servers_) {
    if (!IsListed(server)) continue;
    SendTextMessage(*server, base::String255(text));
    reply.Ok();
  }
  Audit("message to the players of all servers: " + Quoted(text));
  reply.Ok();
}

void QuerySession::StartServer(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  // A server that resolves is running already: nothing to start.
  host::ServerPtr server = ResolveServer(params, reply);
  if (!server) return;
  Audit("start of server " + server->ServerId() + " (running already)");
  reply.Ok();
}

void QuerySession::StopServer(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr server = ResolveServer(params, reply);
  if (!server) return;
  host::StopServer(server->ServerId());
  Audit("server " + server->ServerId() + " stopped");
  reply.Ok();
}

void QuerySession::RestartServer(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr server = ResolveServer(params, reply);
  if (!server) return;
  host::RestartServer(server->ServerId());
  Audit("server " + server->ServerId() + " restarted");
  reply.Ok();
}

void QuerySession::AddServer(const Params& params, ReplyWriter& reply) {
  if (params.size() < 2) return reply.Error("paramcount invalid");
  std::int32_t port = 0;
  // Port 0 would bind a port of the kernel's choosing that no console or client could name.
  if (!base::IniFile::ParseInteger(params[1], port) || port <= 0 || port > 65535 ||
      !IsValidSectionWord(params[0])) {
    return reply.Error("parameters invalid");
  }
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  if (host::FindServerByPort(port)) return reply.Error("serverport already running");

  const std::string section = "server_cfg " + std::string(params[0]);
  auto server = std::make_shared<host::TServerObject>();
  bool started = false;
  try {
    started = server->Start(section, port, nullptr);
  } catch (const std::exception&) {
    // Start reports its own failures; whatever it left listed is taken down below.
  }
  if (!started) {
    if (IsListed(server)) host::StopServer(section);
    return reply.Error("unable to initialize server");
  }
  // Start wrote the section, but a start does not care whether that reached the disk. A server
  // that server.ini does not hold would be gone after the next start, while the console had
  // acknowledged it: the section and its listing are saved here, and on failure the server is
  // taken down again.
  if (!server->SaveConfig(nullptr) || !ListInConfiguration(section)) {
    host::StopServer(section);
    return reply.Error("unable to save server");
  }
  Audit("server " + section + " added on UDP port " + std::to_string(port));
  servers_ = host::ListServers();
  selected_server_ = std::move(server);
  reply.Ok();
}

void QuerySession::SetVariable(const Params& params, ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr server = RequireSelection(reply);
  if (!server) return;
  if (params.size() < 2) return reply.Error("paramcount invalid");
  const std::string name = base::LowerCase(params[0]);

  voice::ServerInfo& info = server->Info();
  voice::ServerSettings before;
  std::string change;  // for the audit trail: the new value, never a password
  {
    base::MutexLock clients_lock(info.clients.mutex());
    before = info.settings;
    voice::ServerSettings& settings = info.settings;
    if (name == "maxuser") {
      std::int32_t max_users = 0;
      if (!base::IniFile::ParseInteger(params[1], max_users) || max_users < 0 ||
          max_users > kMaxUsersLimit) {
        return reply.Error("convert error");
      }
      settings.server_max_users = static_cast<std::uint16_t>(max_users);
      change = "set to " + std::to_string(max_users);
    } else if (name == "serverpassword") {
      const bool clear = params[1] == "#CLEAR#";
      settings.server_password = clear ? std::string_view() : params[1];
      change = clear ? "cleared" : "changed";
    } else if (name == "servername") {
      settings.server_name = JoinWords(params, 1, true);
      change = "set to " + Quoted(settings.server_name.view());
    } else if (name == "serverwelcomemsg") {
      settings.server_welcome_message = JoinWords(params, 1, true);
      change = "set to " + Quoted(settings.server_welcome_message.view());
    } else if (name == "webpostlinkurl") {
      settings.web_post_link_url = params[1];
      change = "set to " + Quoted(settings.web_post_link_url.view());
    } else {
      return;  // an unknown variable changes nothing and is not answered
    }
  }
  if (!server->SaveConfig(nullptr)) {
    // The restart would read the old section back: the change would be lost while the console
    // reported success. Undo it and say so instead.
    base::MutexLock clients_lock(info.clients.mutex());
    info.settings = before;
    return reply.Error("unable to save server");
  }
  host::RestartServer(server->ServerId());
  Audit(name + " of server " + server->ServerId() + " " + change);
  reply.Ok();
}

}  // namespace query
