// One HTTP exchange of the web administration without a socket: a request parsed by Beast is
// turned into the router's records (session from the "IDHTTPSESSIONID" cookie, document,
// parameters from the query string and an urlencoded body), served, and the router's answer is
// turned back into an HTTP response whose headers can never be split by a value. Used by the
// front's connection threads, its tests and the fuzz target. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http_listener.h"
#include "web/session_table.h"
#include "web/web_request.h"
#include "web/web_router.h"

namespace web {

inline constexpr std::string_view kSessionCookie = "IDHTTPSESSIONID";

// The value of the session cookie in a "Cookie" header value; empty when it is not there.
std::string SessionIdFromCookies(std::string_view cookie_header);

// The router's view of the request: the method in capitals, the path percent-decoded, the
// query string's parameters and then those of an "application/x-www-form-urlencoded" body.
// Nothing when the target does not begin with "/".
std::optional<WebRequest> ToWebRequest(const HttpRequest& request);

// Whether the document names a command (".cxcmd" anywhere, letter case ignored).
bool IsCommandDocument(std::string_view document);

// Why the request comes from another site: a "Sec-Fetch-Site" other than "same-origin" or
// "none", or an "Origin" other than the request's own scheme, "Host" and port. Empty when it
// carries neither header or they show the request's own site. `tls`: the request came over TLS.
std::string CrossSiteReason(const HttpRequest& request, bool tls);

struct ExchangeContext {
  const RouterContext* router = nullptr;
  SessionTable* sessions = nullptr;
  // The front speaks TLS: the session cookie is marked Secure and a command's Origin must be
  // "https://" and the request's own host.
  bool tls = false;
};

// Finds or starts the session, runs the router and builds the answer. Never throws.
HttpAnswer Serve(const ExchangeContext& context, const HttpRequest& request,
                 std::string_view peer_address);

}  // namespace web
