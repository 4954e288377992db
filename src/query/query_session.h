// One query console connection's state (selected server, server snapshot, login) and its command
// handlers. A session belongs to its connection's thread and has no lock of its own; handlers
// reach servers, players, channels and accounts through the host and storage operations under
// their owners' locks, and only append the reply to a string: the connection writes it to the
// socket after the handler has returned and released every lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/server_object.h"
#include "query/query_line.h"

namespace base {
class LoginGuard;
}

namespace query {

using base::LoginGuard;

// Builds a reply: every line goes out followed by CR LF. CR and LF inside a text (a player's
// nick name, say) become '?', so that no peer-supplied text can end a reply early or forge an
// "OK" line for a script that reads the console.
class ReplyWriter {
 public:
  explicit ReplyWriter(std::string& out) : out_(out) {}
  void Line(std::string_view text);
  void Ok() { Line("OK"); }
  // "ERROR, " and the message (held in at most 29 characters).
  void Error(std::string_view message);

 private:
  std::string& out_;
};

class QuerySession {
 public:
  // `peer_address` (dotted IPv4) keys the login throttle, which must outlive the session, and
  // names the peer in the audit trail.
  QuerySession(std::string peer_address, LoginGuard& guard);

  // Handles one non-empty line and appends its reply (possibly nothing) to `out`. False when the
  // connection must close ("quit"), with nothing appended.
  bool HandleLine(std::string_view line, std::string& out);

  bool LoggedIn() const { return logged_in_; }

 private:
  using Params = std::vector<std::string_view>;
  using Snapshot = std::vector<std::pair<std::string, host::ServerPtr>>;

  void Dispatch(Command command, const Params& params, ReplyWriter& reply);

  // Requires the server-list lock. True while `server` is the listed server of its id: a server
  // stopped since it was found is absent; a restarted one (the same object) is present.
  static bool IsListed(const host::ServerPtr& server);
  // The selection, cleared when its server is no longer listed. Requires the server-list lock.
  host::ServerPtr Selection();
  // The server a command acts on: the selection, else the snapshot entry of the port in
  // parameter 0; sends the resolution's error and returns null otherwise. Requires the
  // server-list lock, which the caller keeps while it uses the server.
  host::ServerPtr ResolveServer(const Params& params, ReplyWriter& reply);
  // The login gate ("not logged in"), then the selection test ("no server selected").
  bool RequireLogin(ReplyWriter& reply);
  host::ServerPtr RequireSelection(ReplyWriter& reply);
  // RequireSelection under the server-list lock, which it releases again: the account commands
  // need only the server's id, and the store's operations (a flush of the whole database) must
  // not hold up other front ends waiting for the server list.
  std::optional<std::string> SelectedServerId(ReplyWriter& reply);

  // The audit trail of the session's changes ("TCPQUERY", the account logged in with, the
  // peer): one line per change made, one WARNING per change refused by the account rules.
  void Audit(std::string_view change) const;
  void AuditRefusal(std::string_view attempt) const;

  // ---- Servers, players and channels (query_session_servers.cc).
  void ServerList(ReplyWriter& reply);
  void PlayerList(const Params& params, ReplyWriter& reply);
  void ChannelList(const Params& params, ReplyWriter& reply);
  void Version(ReplyWriter& reply);
  void Select(const Params& params, ReplyWriter& reply);
  void ServerInformation(const Params& params, ReplyWriter& reply);
  void Message(const Params& params, ReplyWriter& reply);
  void MessageAll(const Params& params, ReplyWriter& reply);
  void StartServer(const Params& params, ReplyWriter& reply);
  void StopServer(const Params& params, ReplyWriter& reply);
  void RestartServer(const Params& params, ReplyWriter& reply);
  void AddServer(const Params& params, ReplyWriter& reply);
  void SetVariable(const Params& params, ReplyWriter& reply);
  void Help(ReplyWriter& reply);

  // ---- Login and accounts (query_session_accounts.cc).
  void Login(const Params& params, ReplyWriter& reply);
  void AddUser(const Params& params, ReplyWriter& reply);
  void DeleteUser(const Params& params, ReplyWriter& reply);
  void ChangeUserPassword(const Params& params, ReplyWriter& reply);
  void ChangeUserRights(const Params& params, ReplyWriter& reply);
  void ListUser(ReplyWriter& reply);

  std::string peer_address_;
  LoginGuard& guard_;
  host::ServerPtr selected_server_;
  Snapshot servers_;
  bool logged_in_ = false;
  std::string login_name_;  // the account logged in with, as stored; empty when not logged in
};

}  // namespace query
