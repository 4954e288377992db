#include "web/http_exchange.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/server_functions.h"
#include "web/web_paths.h"

namespace web {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsFormBody(const HttpRequest& request) {
  const auto type = request.find(http::field::content_type);
  if (type == request.end()) return false;
  std::string_view value(type->value().data(), type->value().size());
  value = TrimBlanks(value.substr(0, value.find(';')));
  return base::SameText(value, "application/x-www-form-urlencoded");
}

// The status as Beast takes it: a code outside what HTTP allows becomes 500.
unsigned StatusCode(int status) {
  return status >= 100 && status <= 599 ? static_cast<unsigned>(status) : 500u;
}

std::string HeaderValue(const HttpRequest& request, std::string_view name) {
  const auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return {};
  return std::string(it->value().data(), it->value().size());
}

// "scheme://host[:port]" in small letters, without the scheme's default port, so that an origin
// that names it and one that leaves it out compare equal.
std::string NormalOrigin(std::string_view scheme, std::string_view host) {
  std::string origin = base::LowerCase(std::string(scheme) + "://" + std::string(TrimBlanks(host)));
  const std::string_view default_port = scheme == "https" ? ":443" : ":80";
  if (origin.ends_with(default_port)) origin.resize(origin.size() - default_port.size());
  return origin;
}

}  // namespace

bool IsCommandDocument(std::string_view document) {
  return base::LowerCase(document).find(".cxcmd") != std::string::npos;
}

std::string CrossSiteReason(const HttpRequest& request, bool tls) {
  if (request.find("Sec-Fetch-Site") != request.end()) {
    const std::string site = base::LowerCase(TrimBlanks(HeaderValue(request, "Sec-Fetch-Site")));
    if (site != "same-origin" && site != "none") return "Sec-Fetch-Site: " + site;
  }
  if (request.find(http::field::origin) != request.end()) {
    const std::string origin = HeaderValue(request, "Origin");
    const std::string_view scheme = tls ? "https" : "http";
    const std::string own = NormalOrigin(scheme, HeaderValue(request, "Host"));
    const std::size_t colon = origin.find("://");
    const std::string given =
        colon == std::string::npos
            ? base::LowerCase(origin)
            : NormalOrigin(base::LowerCase(origin.substr(0, colon)), origin.substr(colon + 3));
    if (request.find(http::field::host) == request.end() || given != own) {
      return "Origin: " + origin;
    }
  }
  return {};
}

std::string SessionIdFromCookies(std::string_view cookie_header) {
  while (!cookie_header.empty()) {
    const std::size_t semicolon = cookie_header.find(';');
    const std::string_view pair = TrimBlanks(cookie_header.substr(0, semicolon));
    cookie_header = semicolon == std::string_view::npos ? std::string_view()
                                                        : cookie_header.substr(semicolon + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimBlanks(pair.substr(0, eq)) == kSessionCookie) {
      std::string_view value = TrimBlanks(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

std::optional<WebRequest> ToWebRequest(const HttpRequest& request) {
  const std::string_view target(request.target().data(), request.target().size());
  if (target.empty() || target.front() != '/') return std::nullopt;
  WebRequest out;
  out.method = base::UpperCase(
      std::string_view(request.method_string().data(), request.method_string().size()));
  const std::size_t question = target.find('?');
  out.document = PercentDecode(target.substr(0, question), false);
  if (question != std::string_view::npos) ParseUrlEncoded(target.substr(question + 1), out.params);
  if (IsFormBody(request)) ParseUrlEncoded(request.body(), out.params);
  return out;
}

HttpAnswer Serve(const ExchangeContext& context, const HttpRequest& request,
                 std::string_view peer_address) {
  HttpAnswer answer;
  try {
    std::optional<WebRequest> web_request = ToWebRequest(request);
    if (!web_request) {
      answer.response = RefusalResponse(http::status::bad_request, request.version());
      answer.close = true;
      return answer;
    }
    std::string cookie_id;
    if (auto cookie = request.find(http::field::cookie); cookie != request.end()) {
      cookie_id =
          SessionIdFromCookies(std::string_view(cookie->value().data(), cookie->value().size()));
    }
    WebResponse web_response;
    bool created = false;
    web_request->peer_address = std::string(peer_address);
    // A command that another site made the browser send is refused before it can touch a
    // session: no login, no logout, no change. Scripts and tools send neither header.
    if (const std::string reason = CrossSiteReason(request, context.tls);
        !reason.empty() && IsCommandDocument(web_request->document)) {
      std::shared_ptr<Session> known = context.sessions->Find(cookie_id);
      base::LogAuditRefusal("WEBINTERFACE", known ? known->Value("username") : std::string(),
                            peer_address,
                            "cross-site command " + base::PrintableForLog(web_request->document, 80) +
                                " (" + base::PrintableForLog(reason, 120) + ")");
      SendAccessDenied(web_response);
    } else {
      web_request->session = context.sessions->FindOrCreate(cookie_id, created);
      HandleRequest(*context.router, peer_address, *web_request, web_response);
      if (web_request->destroy_session) context.sessions->Remove(web_request->session->Id());
    }

    HttpResponse& response = answer.response;
    response.version(request.version());
    response.result(StatusCode(web_response.status));
    if (!web_response.content_type.empty()) {
      response.set(http::field::content_type, SafeHeaderValue(web_response.content_type));
    }
    for (const auto& [name, value] : web_response.headers) {
      response.set(name, SafeHeaderValue(value));
    }
    if (!web_response.location.empty()) {
      response.set(http::field::location, SafeHeaderValue(web_response.location));
    }
    if (web_request->session && (created || web_request->session_renewed)) {
      response.set(http::field::set_cookie,
                   std::string(kSessionCookie) + "=" + web_request->session->Id() +
                       "; Path=/; HttpOnly; SameSite=Strict" + (context.tls ? "; Secure" : ""));
    }
    answer.close = web_response.close_connection || !request.keep_alive();
    response.keep_alive(!answer.close);
    answer.head_only = web_request->method == "HEAD";
    if (web_response.file && !answer.head_only) {
      answer.file = std::move(web_response.file);
    } else if (answer.head_only) {
      response.content_length(web_response.content_length.value_or(web_response.body.size()));
    } else {
      response.body() = std::move(web_response.body);
      response.prepare_payload();
    }
  } catch (const std::exception& e) {
    LogWebException("HTTPServerCommandGet", e.what());
    answer = HttpAnswer{};
    answer.response = RefusalResponse(http::status::internal_server_error, request.version());
    answer.close = true;
  }
  return answer;
}

}  // namespace web
