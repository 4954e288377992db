// The session's dispatch, reply forms, server resolution and the gates every handler shares.
#include "query/query_session.h"

#include <array>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/login_throttle.h"

namespace query {
namespace {

constexpr std::size_t kErrorMessageLength = 29;
constexpr std::string_view kAuditCategory = "TCPQUERY";

// The help text: each command word padded to 20 characters; the first line ends with a space.
constexpr std::array<std::string_view, 22> kHelpText = {
    "command overview: ",
    "help                : this helpfile",
    "sl                  : serverlist",
    "pl                  : playerlist",
    "cl                  : channellist",
    "ver                 : version",
    "sel                 : select",
    "si                  : server information",
    "msg                 : message to server",
    "msgall              : message to all servers",
    "start               : start server",
    "stop                : stop server",
    "restart             : restarts a server",
    "addserver           : adds a server",
    "set                 : set a server variable",
    "login               : login to server",
    "adduser             : adds a user to server",
    "deluser             : deletes a user from server",
    "changeuserpw        : changes password of a user",
    "changeuserrights    : changes rights of a user",
    "listuser            : display online users of a server",
    "quit                : close connection",
};

}  // namespace

void ReplyWriter::Line(std::string_view text) {
  const std::size_t start = out_.size();
  out_.append(text);
  for (std::size_t i = start; i < out_.size(); ++i) {
    if (out_[i] == '\r' || out_[i] == '\n') out_[i] = '?';
  }
  out_.append("\r\n");
}

void ReplyWriter::Error(std::string_view message) {
  std::string line = "ERROR, ";
  line.append(message.substr(0, kErrorMessageLength));
  Line(line);
}

QuerySession::QuerySession(std::string peer_address, LoginGuard& guard)
    : peer_address_(std::move(peer_address)), guard_(guard), servers_(host::ListServers()) {}

bool QuerySession::HandleLine(std::string_view line, std::string& out) {
  ReplyWriter reply(out);
  std::optional<MatchedCommand> matched = MatchCommand(line);
  if (!matched) {
    reply.Line("error");
    return true;
  }
  if (matched->entry->command == Command::kQuit) return false;
  const Params params = SplitParameters(matched->parameters);
  if (matched->entry->needs_login && !RequireLogin(reply)) return true;
  Dispatch(matched->entry->command, params, reply);
  return true;
}

void QuerySession::Dispatch(Command command, const Params& params, ReplyWriter& reply) {
  switch (command) {
    case Command::kServerList:
      return ServerList(reply);
    case Command::kPlayerList:
      return PlayerList(params, reply);
    case Command::kChannelList:
      return ChannelList(params, reply);
    case Command::kVersion:
      return Version(reply);
    case Command::kSelect:
      return Select(params, reply);
    case Command::kServerInfo:
      return ServerInformation(params, reply);
    case Command::kMessage:
      return Message(params, reply);
    case Command::kMessageAll:
      return MessageAll(params, reply);
    case Command::kStart:
      return StartServer(params, reply);
    case Command::kStop:
      return StopServer(params, reply);
    case Command::kRestart:
      return RestartServer(params, reply);
    case Command::kAddServer:
      return AddServer(params, reply);
    case Command::kSet:
      return SetVariable(params, reply);
    case Command::kLogin:
      return Login(params, reply);
    case Command::kAddUser:
      return AddUser(params, reply);
    case Command::kDeleteUser:
      return DeleteUser(params, reply);
    case Command::kChangeUserPassword:
      return ChangeUserPassword(params, reply);
    case Command::kChangeUserRights:
      return ChangeUserRights(params, reply);
    case Command::kListUser:
      return ListUser(reply);
    case Command::kHelp:
      return Help(reply);
    case Command::kQuit:
      return;
  }
}

bool QuerySession::IsListed(const host::ServerPtr& server) {
  return server && server->IsRunning() && host::FindServerByName(server->ServerId()) == server;
}

host::ServerPtr QuerySession::Selection() {
  if (selected_server_ && !IsListed(selected_server_)) selected_server_.reset();
  return selected_server_;
}

host::ServerPtr QuerySession::ResolveServer(const Params& params, ReplyWriter& reply) {
  if (host::ServerPtr selected = Selection()) return selected;
  if (params.empty()) {
    reply.Error("paramcount invalid");
    return nullptr;
  }
  std::int32_t port = 0;
  if (!base::IniFile::ParseInteger(params[0], port)) {
    reply.Error("convert error");
    return nullptr;
  }
  if (port <= 0) {
    reply.Error("invalid server port");
    return nullptr;
  }
  for (const auto& [id, server] : servers_) {
    if (!IsListed(server)) continue;
    std::int32_t server_port = 0;
    {
      base::MutexLock clients_lock(server->Info().clients.mutex());
      server_port = server->Info().settings.server_udp_port;
    }
    if (server_port == port) return server;
  }
  reply.Error("serverport not found");
  return nullptr;
}

bool QuerySession::RequireLogin(ReplyWriter& reply) {
  if (logged_in_) return true;
  reply.Error("not logged in");
  return false;
}

host::ServerPtr QuerySession::RequireSelection(ReplyWriter& reply) {
  host::ServerPtr selected = Selection();
  if (!selected) reply.Error("no server selected");
  return selected;
}

std::optional<std::string> QuerySession::SelectedServerId(ReplyWriter& reply) {
  base::RecursiveMutexLock list_lock(host::ServerListMutex());
  host::ServerPtr selected = RequireSelection(reply);
  if (!selected) return std::nullopt;
  return selected->ServerId();
}

void QuerySession::Audit(std::string_view change) const {
  base::LogAudit(kAuditCategory, login_name_, peer_address_, change);
}

void QuerySession::AuditRefusal(std::string_view attempt) const {
  base::LogAuditRefusal(kAuditCategory, login_name_, peer_address_, attempt);
}

void QuerySession::Help(ReplyWriter& reply) {
  for (std::string_view line : kHelpText) reply.Line(line);
  reply.Ok();
}

}  // namespace query
