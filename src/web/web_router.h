// The request order of the web administration: login gate, rights check on every request,
// the session page, template pages, commands, plain files and the error pages; plus login,
// logout and the rights checks themselves. Works on the WebRequest/WebResponse records only, so
// it runs (and is tested) without a socket. Runs on the request's connection thread; takes the
// server-list lock (before the account store's) and the request's session lock, never both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/login_throttle.h"
#include "web/templates.h"
#include "web/web_request.h"

namespace web {

// What the router needs of the process for every request.
struct RouterContext {
  // The document folder (canonical) and the date-time format of the pages.
  WebContext pages;
  // Failed web logins per peer address; shared by every connection of the front.
  base::LoginThrottle* throttle = nullptr;
};

// Serves one request into `response`. `peer_address` is the client's address, for the login
// throttle. `request.session` must be set. Never throws: an exception is logged
// ("HTTPServerCommandGet Exception: ...") and the response is left as far as it was set.
void HandleRequest(const RouterContext& context, std::string_view peer_address, WebRequest& request,
                   WebResponse& response);

// True when the running server on the UDP port `server_port` (decimal text) admits the account
// `user_name` with `password`: a super administrator of any running server, or an account of
// that server with server administrator or super administrator. Sets the session values
// "serverid" (the server's id, else empty) and "superadmin" ("1" or "0"). The three texts are
// cut to the 29 characters an account holds; passwords compare exactly.
bool CheckRights(std::string_view user_name, std::string_view server_port,
                 std::string_view password, Session& session);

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
