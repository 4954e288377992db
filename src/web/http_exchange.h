// One HTTP exchange of the web administration without a socket: a request parsed by Beast is
// turned into the router's records (session from the "IDHTTPSESSIONID" cookie, document,
// parameters from the query string and an urlencoded body), served, and the router's answer is
// turned back into an HTTP response whose headers can never be split by a value. Used by the
// front's connection threads, its tests and the fuzz target. Any thread.
#pragma once

#include <boost/beast/http.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web/session_table.h"
#include "web/web_request.h"
#include "web/web_router.h"

namespace web {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

inline constexpr std::string_view kSessionCookie = "IDHTTPSESSIONID";

// The value of the session cookie in a "Cookie" header value; empty when it is not there.
std::string SessionIdFromCookies(std::string_view cookie_header);

// The router's view of the request: the method in capitals, the path percent-decoded, the
// query string's parameters and then those of an "application/x-www-form-urlencoded" body.
// Nothing when the target does not begin with "/".
std::optional<WebRequest> ToWebRequest(const HttpRequest& request);

struct HttpAnswer {
  // Status and headers; the body for pages. For a HEAD answer the body is empty and the
  // Content-Length header announces what a GET would carry.
  HttpResponse response;
  // A plain file to send as the body (its length is set when it is opened).
  std::optional<std::filesystem::path> file;
  bool head_only = false;
  // The connection ends after this answer.
  bool close = false;
};

struct ExchangeContext {
  const RouterContext* router = nullptr;
  SessionTable* sessions = nullptr;
};

// Finds or starts the session, runs the router and builds the answer. Never throws.
HttpAnswer Serve(const ExchangeContext& context, const HttpRequest& request,
                 std::string_view peer_address);

// A short plain-text refusal ("503 Service Unavailable", "431 ...", "413 ...", "400 ...") that
// closes the connection.
HttpResponse RefusalResponse(http::status status, unsigned version = 11);

}  // namespace web
