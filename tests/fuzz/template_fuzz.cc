// Template expansion over arbitrary page text, with no server and no database. The input is the
// page; up to its first NUL byte it is also the value of every box parameter and of the box
// texts handed to DisplayError. A temp document root holds a few include files, among them one
// that includes itself, two that include each other twice, and a file just outside the root
// that no include name may reach. Checked: expansion ends, stays bounded, never shows the file
// outside the root, lands request values escaped, and no box address carries a
// control byte or a bare "&" or "#" from a value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "web/templates.h"
#include "web/web_request.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutsideSentinel = "OUTSIDE-THE-ROOT-7f3a";

const web::WebContext& Context() {
  static const web::WebContext context = [] {
    std::string pattern = (fs::temp_directory_path() / "template-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path dir = pattern;
    web::WebContext made;
    made.root = dir / "httpdocs";
    fs::create_directories(made.root / "inc");
    std::ofstream(dir / "outside.html") << kOutsideSentinel;
    std::ofstream(made.root / "head.html") << "<head>%%SERVERNAME%%</head>\n%%INCLUDE%inc/a.html%";
    std::ofstream(made.root / "inc" / "a.html") << "a\r\nb\rc\n";
    std::ofstream(made.root / "self.html") << "s%%INCLUDE%self.html%";
    std::ofstream(made.root / "ping.html") << "%%INCLUDE%pong.html%%%INCLUDE%pong.html%";
    std::ofstream(made.root / "pong.html") << "%%INCLUDE%ping.html%";
    std::ofstream(made.root / "database_client_manager_clientlist.html") << "%%CLIENT_NAME%%";
    made.root = fs::canonical(made.root);  // as the front hands it over
    made.date_time_format = "dd-mm-yyyy hh:nn:ss";
    return made;
  }();
  return context;
}

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const web::WebContext& context = Context();
  const std::string page(reinterpret_cast<const char*>(data), size);
  const std::string value = page.substr(0, page.find('\0'));

  web::WebRequest request;
  request.method = "GET";
  request.document = "/index.html";
  request.session = std::make_shared<web::Session>("fuzz");
  request.auth = web::Authorization{value, "", true};
  for (const char* name :
       {"error_title", "error_text", "error_url", "ok_text", "choice_url_yes", "client"}) {
    request.params.Add(name, value);
  }

  web::WebResponse response;
  const std::string included = web::ParseCommands(context, page);
  const std::string expanded = web::SetVariables(context, included, request, response);
  if (included.size() > page.size() + web::kMaxExpandedPageSize) std::abort();
  if (page.find(kOutsideSentinel) == std::string::npos &&
      expanded.find(kOutsideSentinel) != std::string::npos) {
    std::abort();
  }
  // A request value lands escaped, whatever it holds: no markup, quote or marker survives.
  web::WebResponse box_response;
  const std::string box =
      web::SetVariables(context, "%%ERROR_TEXT%%|%%LOGGEDINUSERNAME%%", request, box_response);
  const std::string escaped = web::HtmlEscape(value);
  if (box != escaped + "|" + escaped) std::abort();
  if (escaped.find_first_of("<>\"'%") != std::string::npos) std::abort();

  web::DisplayError(response, value, value, "index.html");
  const std::string& target = response.location;
  for (char c : target) {
    if (IsControl(c) || c == '#') std::abort();
  }
  // Exactly the two separators the box page's three fields need.
  std::size_t ampersands = 0;
  for (char c : target) ampersands += c == '&' ? 1 : 0;
  if (ampersands != 2) std::abort();
  return 0;
}
