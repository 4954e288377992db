// The session's command table, dispatch, reply forms and server resolution.
#include "query/query_session.h"

#include "base/ini_file.h"
#include "base/log.h"
#include "base/login_throttle.h"

namespace query {
namespace {

// Error keeps only this many characters of a message after "ERROR, ", so a 40-character message
// loses its last 11.
constexpr std::size_t kErrorMessageLength = 29;
// The category both audit calls pass, for changes made and for changes refused.
constexpr std::string_view kAuditCategory = "TCPQUERY";

// "help" pads each command word to this width.
constexpr std::size_t kHelpWordWidth = 20;

}  // namespace

void ReplyWriter::Line(std::string_view text) {
  // Only the newly appended text is scanned, so lines already written to out_ keep their CR LF
  // endings.
  const std::size_t start = out_.size();
  out_.append(text);
  for (std::size_t i = start; i < out_.size(); ++i) {
    if (out_[i] == '\r' || out_[i] == '\n') out_[i] = '?';
  }
  out_.append("\r\n");
}

void ReplyWriter::Error(std::string_view message) {
  std::string line = "ERROR, ";
  // substr clamps, so a message shorter than the limit is kept whole.
  line.append(message.substr(0, kErrorMessageLength));
  Line(line);
}

std::span<const QuerySession::CommandRow> QuerySession::Commands() {
  using Q = QuerySession;
  constexpr Target kNone = Target::kNone;
  constexpr Target kSelected = Target::kSelection;
  constexpr Target kByPort = Target::kSelectionOrPort;
  constexpr Drops kKeep = Drops::kNothing;
  // HandleLine runs the first row whose word MatchWord accepts, and since a word must be followed
  // by a space or the line end, "msg" never takes a "msgall" line. kAnyCount as the maximum means
  // no upper bound, which leaves "login" as the only row with one, capped at exactly 2.
  static constexpr CommandRow kRows[] = {
      // word, handler, login, server, parameters (min, max), drops, help
      {"help", &Q::Help, false, kNone, 0, kAnyCount, kKeep, "this helpfile"},
      {"sl", &Q::ServerList, false, kNone, 0, kAnyCount, kKeep, "serverlist"},
      {"pl", &Q::PlayerList, false, kByPort, 0, kAnyCount, kKeep, "playerlist"},
      {"cl", &Q::ChannelList, false, kByPort, 0, kAnyCount, kKeep, "channellist"},
      {"ver", &Q::Version, false, kNone, 0, kAnyCount, kKeep, "version"},
      {"sel", &Q::Select, false, kByPort, 0, kAnyCount, Drops::kSelection, "select"},
      {"si", &Q::ServerInformation, false, kByPort, 0, kAnyCount, kKeep, "server information"},
      {"msg", &Q::Message, true, kByPort, 0, kAnyCount, kKeep, "message to server"},
      {"msgall", &Q::MessageAll, true, kNone, 0, kAnyCount, kKeep, "message to all servers"},
      {"start", &Q::StartServer, true, kByPort, 0, kAnyCount, kKeep, "start server"},
      {"stop", &Q::StopServer, true, kByPort, 0, kAnyCount, kKeep, "stop server"},
      {"restart", &Q::RestartServer, true, kByPort, 0, kAnyCount, kKeep, "restarts a server"},
      {"addserver", &Q::AddServer, true, kNone, 2, kAnyCount, kKeep, "adds a server"},
      {"set", &Q::SetVariable, true, kSelected, 2, kAnyCount, kKeep, "set a server variable"},
      {"login", &Q::Login, false, kNone, 2, 2, Drops::kLogin, "login to server"},
      {"adduser", &Q::AddUser, true, kSelected, 4, kAnyCount, kKeep, "adds a user to server"},
      {"deluser", &Q::DeleteUser, true, kSelected, 1, kAnyCount, kKeep,
       "deletes a user from server"},
      {"changeuserpw", &Q::ChangeUserPassword, true, kSelected, 3, kAnyCount, kKeep,
       "changes password of a user"},
      {"changeuserrights", &Q::ChangeUserRights, true, kSelected, 3, kAnyCount, kKeep,
       "changes rights of a user"},
      {"listuser", &Q::ListUser, true, kSelected, 0, kAnyCount, kKeep,
       "display online users of a server"},
      {"quit", &Q::Quit, false, kNone, 0, kAnyCount, kKeep, "close connection"},
  };
  return kRows;
}

// servers_ is filled from directory_, which works because directory_ is declared before servers_
// in the class, and members are initialized in declaration order.
QuerySession::QuerySession(std::string peer_address, LoginGuard& guard)
    : peer_address_(std::move(peer_address)), guard_(guard), servers_(directory_.Servers()) {}

bool QuerySession::HandleLine(std::string_view line, std::string& out) {
  ReplyWriter reply(out);
  for (const CommandRow& row : Commands()) {
    // The parameters are views into `line`, so they are valid only during this call.
    if (const std::optional<std::string_view> parameters = MatchWord(line, row.word)) {
      Run(row, SplitParameters(*parameters), reply);
      // Only "quit" sets closing_, and it appends nothing, so a false return comes with an empty
      // reply.
      return !closing_;
    }
  }
  // A line that names no command gets a plain "error" line rather than the "ERROR, " form, and the
  // connection stays open.
  reply.Line("error");
  return true;
}

void QuerySession::Run(const CommandRow& row, const Params& params, ReplyWriter& reply) {
  // Drops happen before the login check, so a failed "login" leaves the session logged out. "sel"
  // drops the selection before resolving, so its server is always taken from the port in parameter
  // 0.
  if (row.drops == Drops::kLogin) {
    logged_in_ = false;
    login_name_.clear();
  }
  if (row.drops == Drops::kSelection) selected_.reset();
  if (row.needs_login && !RequireLogin(reply)) return;
  // A second round only when the server found in the first stopped before the handler used it.
  for (int round = 0; round < 2; ++round) {
    // A second round resolves again. A stopped selection is then cleared by Selection, giving "no
    // server selected", or the port is no longer found, giving "serverport not found". If the
    // handler still returns false, the error after the loop answers.
    Call call{params, reply, {}};
    if (row.server == Target::kSelection) {
      std::optional<host::ServerKey> selected = Selection();
      if (!selected) return reply.Error("no server selected");
      call.server = std::move(*selected);
    } else if (row.server == Target::kSelectionOrPort) {
      std::optional<host::ServerKey> resolved = ResolveServer(params, reply);
      if (!resolved) return;
      call.server = std::move(*resolved);
    }
    // The count is checked after resolution, so a by-port command with a bad port answers the port
    // error first; for those commands the count includes the port parameter.
    if (params.size() < row.min_params || params.size() > row.max_params) {
      return reply.Error("paramcount invalid");
    }
    if ((this->*row.handler)(call)) return;
  }
  reply.Error("serverport not found");
}

bool QuerySession::IsListed(const host::ServerKey& server) const {
  return directory_.Find(server).has_value();
}

std::optional<host::ServerKey> QuerySession::Selection() {
  // A stale selection is cleared here, so later commands stop reaching a server that has stopped.
  if (selected_ && !IsListed(*selected_)) selected_.reset();
  return selected_;
}

std::optional<host::ServerKey> QuerySession::ResolveServer(const Params& params,
                                                           ReplyWriter& reply) {
  // A selection wins over any parameter, so with one set, parameter 0 is not read as a port.
  if (std::optional<host::ServerKey> selected = Selection()) return selected;
  if (params.empty()) {
    reply.Error("paramcount invalid");
    return std::nullopt;
  }
  std::int32_t port = 0;
  // "abc" fails to parse and answers "convert error"; "0" or "-5" parses but answers "invalid
  // server port".
  if (!base::IniFile::ParseInteger(params[0], port)) {
    reply.Error("convert error");
    return std::nullopt;
  }
  if (port <= 0) {
    reply.Error("invalid server port");
    return std::nullopt;
  }
  // The port is matched against the current snapshot, but only for instances listed in servers_. A
  // server started since the session began, and not added by it, cannot be named.
  const std::vector<host::ServerSummary> running = directory_.Servers();
  for (const host::ServerSummary& known : servers_) {
    for (const host::ServerSummary& now : running) {
      if (now.instance == known.instance && now.port == port) {
        return host::ServerKey{now.id, now.instance};
      }
    }
  }
  reply.Error("serverport not found");
  return std::nullopt;
}

bool QuerySession::RequireLogin(ReplyWriter& reply) {
  if (logged_in_) return true;
  reply.Error("not logged in");
  return false;
}

void QuerySession::Audit(std::string_view change) const {
  base::LogAudit(kAuditCategory, login_name_, peer_address_, change);
}

void QuerySession::AuditRefusal(std::string_view attempt) const {
  base::LogAuditRefusal(kAuditCategory, login_name_, peer_address_, attempt);
}

bool QuerySession::Help(Call& call) {
  call.reply.Line("command overview: ");
  for (const CommandRow& row : Commands()) {
    std::string line(row.word);
    // std::max keeps a word longer than the width whole; "sl" gets 18 spaces before ":
    // serverlist".
    line.resize(std::max(line.size(), kHelpWordWidth), ' ');
    call.reply.Line(line + ": " + std::string(row.help));
  }
  call.reply.Ok();
  return true;
}

bool QuerySession::Quit(Call& /*call*/) {
  // HandleLine sees closing_ and returns false, which closes the connection.
  closing_ = true;
  return true;
}

}  // namespace query
