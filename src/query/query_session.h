// One query console connection's state (selected server, server snapshot, login), its command
// table and handlers. A session belongs to its connection's thread and has no lock of its own;
// handlers reach servers through host::ServerDirectory and accounts through the host and storage
// operations, none of which leaves a lock held, and only append the reply to a string: the
// connection writes it to the socket afterwards.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/server_directory.h"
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
  using Params = std::vector<std::string_view>;

  // `peer_address` (dotted IPv4) keys the login throttle, which must outlive the session, and
  // names the peer in the audit trail.
  QuerySession(std::string peer_address, LoginGuard& guard);

  // Handles one non-empty line and appends its reply (possibly nothing) to `out`. False when the
  // connection must close ("quit"), with nothing appended.
  bool HandleLine(std::string_view line, std::string& out);

  bool LoggedIn() const { return logged_in_; }

  // ---- The command table. A line runs the row whose word it names (MatchWord); dispatch then
  // drops what the row says, checks the login, finds the server and counts the parameters, in
  // that order, each refusal answered with its error line, before the handler runs.
  enum class Drops : unsigned char {
    kNothing,
    kLogin,      // the session is logged out first, whatever follows ("login")
    kSelection,  // the selection is dropped first ("sel")
  };
  enum class Target : unsigned char {
    kNone,
    kSelection,        // the selected server, else "no server selected"
    kSelectionOrPort,  // the selection, else the session's server on the port in parameter 0
  };
  // What a handler gets: the parameters, the reply and the server found for it.
  struct Call {
    const Params& params;
    ReplyWriter& reply;
    host::ServerKey server;
  };
  // False only when the server stopped after it was found (before anything was answered):
  // dispatch then finds it again once, which answers as for a stopped server.
  using Handler = bool (QuerySession::*)(Call& call);
  static constexpr std::size_t kAnyCount = std::numeric_limits<std::size_t>::max();
  struct CommandRow {
    std::string_view word;  // lower case
    Handler handler;
    bool needs_login;
    Target server;
    std::size_t min_params;
    std::size_t max_params;
    Drops drops;
    std::string_view help;  // the text after the word in "help"
  };
  // Every command, in the order "help" lists them.
  static std::span<const CommandRow> Commands();

 private:
  void Run(const CommandRow& row, const Params& params, ReplyWriter& reply);

  // True while `server` is the running server it was found as: a server stopped since is
  // absent; a restarted one (the same object) is present.
  bool IsListed(const host::ServerKey& server) const;
  // The selection, cleared when its server is no longer listed.
  std::optional<host::ServerKey> Selection();
  // The selection, else the snapshot entry of the port in parameter 0; sends the resolution's
  // error and returns nothing otherwise.
  std::optional<host::ServerKey> ResolveServer(const Params& params, ReplyWriter& reply);
  // The login gate ("not logged in").
  bool RequireLogin(ReplyWriter& reply);

  // The audit trail of the session's changes ("TCPQUERY", the account logged in with, the
  // peer): one line per change made, one WARNING per change refused by the account rules.
  void Audit(std::string_view change) const;
  void AuditRefusal(std::string_view attempt) const;

  // ---- Servers, players and channels (query_session_servers.cc).
  bool ServerList(Call& call);
  bool PlayerList(Call& call);
  bool ChannelList(Call& call);
  bool Version(Call& call);
  bool Select(Call& call);
  bool ServerInformation(Call& call);
  bool Message(Call& call);
  bool MessageAll(Call& call);
  bool StartServer(Call& call);
  bool StopServer(Call& call);
  bool RestartServer(Call& call);
  bool AddServer(Call& call);
  bool SetVariable(Call& call);
  bool Help(Call& call);
  bool Quit(Call& call);

  // ---- Login and accounts (query_session_accounts.cc).
  bool Login(Call& call);
  bool AddUser(Call& call);
  bool DeleteUser(Call& call);
  bool ChangeUserPassword(Call& call);
  bool ChangeUserRights(Call& call);
  bool ListUser(Call& call);

  std::string peer_address_;
  LoginGuard& guard_;
  host::ServerDirectory directory_;
  std::optional<host::ServerKey> selected_;
  // The servers running when the session began (and those it added): the ones it can name.
  std::vector<host::ServerSummary> servers_;
  bool logged_in_ = false;
  bool closing_ = false;    // "quit" was read
  std::string login_name_;  // the account logged in with, as stored; empty when not logged in
};

}  // namespace query
