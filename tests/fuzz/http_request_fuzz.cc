// Raw bytes as an HTTP request through Beast's parser (fed in pieces whose size the first byte
// picks), the session table and the router, against a small document folder. Whatever arrives:
// nothing crashes, no header of the answer holds a CR or LF, and a document the resolver admits
// lies inside the folder.
#include <stdlib.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/login_throttle.h"
#include "web/http_exchange.h"
#include "web/session_table.h"
#include "web/web_paths.h"
#include "web/web_router.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "http-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "httpdocs" / "img");
    std::ofstream(fs::path(pattern) / "httpdocs" / "login.html") << "<p>login</p>";
    std::ofstream(fs::path(pattern) / "httpdocs" / "index.html") << "<p>index</p>";
    std::ofstream(fs::path(pattern) / "httpdocs" / "img" / "logo.png") << "png";
    std::ofstream(fs::path(pattern) / "server.ini") << "[Main Config]\n";
    root = fs::canonical(fs::path(pattern) / "httpdocs");
    router.pages.root = root;
    router.throttle = &throttle;
    router.sessions = &sessions;
    exchange.router = &router;
    exchange.sessions = &sessions;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root.parent_path(), ignored);
  }
  fs::path root;
  base::LoginGuard throttle;
  web::SessionTable sessions{64};
  web::RouterContext router;
  web::ExchangeContext exchange;
};

bool Inside(const fs::path& root, const fs::path& path) {
  const std::string normal = path.lexically_normal().string();
  const std::string prefix = root.string();
  return normal == prefix || normal.starts_with(prefix + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder folder;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  std::string pending;
  boost::beast::error_code ec;
  for (std::size_t i = 0; i < input.size() && !parser.is_done(); i += piece) {
    pending.append(input.substr(i, piece));
    while (!pending.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return 0;  // refused: the front answers 400, 413 or 431 and closes
      if (parser.is_header_done() && parser.chunked()) return 0;  // refused with 411 likewise
      if (used == 0) break;
    }
  }
  if (!parser.is_done()) {
    if (!parser.got_some()) return 0;  // the peer closed before sending anything
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  const web::HttpRequest& request = parser.get();

  if (std::optional<web::WebRequest> decoded = web::ToWebRequest(request)) {
    const web::ResolvedPath resolved = web::ResolveDocumentPath(folder.root, decoded->document);
    if (resolved.inside && !Inside(folder.root, resolved.path)) std::abort();
  }

  const web::HttpAnswer answer = web::Serve(folder.exchange, request, "127.0.0.1");
  for (const auto& field : answer.response) {
    const std::string_view value(field.value().data(), field.value().size());
    if (value.find_first_of("\r\n") != std::string_view::npos) std::abort();
  }
  const unsigned status = answer.response.result_int();
  if (status < 100 || status > 599) std::abort();
  return 0;
}
