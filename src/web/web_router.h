// The request order of the web administration: login gate, rights check on every request,
// the session page, template pages, commands, plain files and the error pages; plus login,
// logout and the rights checks themselves. Works on the WebRequest/WebResponse records only, so
// it runs (and is tested) without a socket. Runs on the request's connection thread; reads servers
// through host::ServerDirectory and takes the request's session lock, never with another held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/login_throttle.h"
#include "web/session_table.h"
#include "web/templates.h"
#include "web/web_request.h"

namespace web {

// What the router needs of the process for every request.
struct RouterContext {
  // The document folder (canonical) and the date-time format of the pages.
  WebContext pages;
  // Failed web logins per peer address and per account; shared by every connection.
  base::LoginGuard* throttle = nullptr;
  // The front's sessions: login and logout give the browser a new session from it. Without a
  // table (tests of the router alone) the request's session is kept.
  SessionTable* sessions = nullptr;
};

// Serves one request into `response`. `peer_address` is the client's address, for the login
// throttle and the audit trail. `request.session` must be set. Login, logout and the login page
// come before the rights check, so a session that lost its rights can always leave and log in
// again. Never throws: an exception is logged ("HTTPServerCommandGet Exception: ...") and the
// response is left as far as it was set.
void HandleRequest(const RouterContext& context, std::string_view peer_address, WebRequest& request,
                   WebResponse& response);

// Whom the request acts for when the running server on the UDP port `server_port` (decimal text)
// admits the account `user_name` with `password`: a super administrator of any running server,
// or an account of that server with server administrator or super administrator; nothing
// otherwise. Also shows the outcome in the session values "serverid" (the server's id, else
// empty) and "superadmin" ("1" or "0"), which nothing reads back. The three texts are cut to the
// 29 characters an account holds; passwords compare exactly.
std::optional<Authorization> CheckRights(std::string_view user_name, std::string_view server_port,
                                         std::string_view password, Session& session);

// Session values that the server itself keeps and reads (the login, its view count, the account
// awaiting deletion): the session page shows them and never sets them.
bool IsServerSessionValue(std::string_view name);

// Whether the account `user_name` with `password` may administer the server `server_id`: a
// super administrator of any running server, or an account of that server with server
// administrator or super administrator. Nothing when it may not; else whether it is a super
// administrator. Touches no session. The texts are cut as in CheckRights.
std::optional<bool> Admission(std::string_view user_name, std::string_view password,
                              std::string_view server_id);

// True when some running server holds an account `user_name` with exactly `password` and the
// super administrator privilege.
bool IsSuperAdmin(std::string_view user_name, std::string_view password);

// The 403 page; the connection closes after it.
void SendAccessDenied(WebResponse& response);

}  // namespace web
