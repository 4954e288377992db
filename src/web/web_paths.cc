#include "web/web_paths.h"

#include <array>
#include <utility>
#include <vector>

#include "base/server_functions.h"

namespace web {
namespace {

namespace fs = std::filesystem;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `path` is `root` or lies below it; both are canonical, so a component-wise prefix
// test is exact (a plain string prefix would take "/srv/docs2" for a part of "/srv/docs").
bool IsWithin(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a root written with a trailing "/"
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMimeTypes = {{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain"},
    {".woff2", "font/woff2"},
    {".xml", "application/xml"},
}};

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void ParseUrlEncoded(std::string_view text, ParamList& params) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params.Add(PercentDecode(pair, true), "");
    } else {
      params.Add(PercentDecode(pair.substr(0, eq), true), PercentDecode(pair.substr(eq + 1), true));
    }
  }
}

ResolvedPath ResolveDocumentPath(const fs::path& root, std::string_view document) {
  if (document.find('\0') != std::string_view::npos) return {};
  std::vector<std::string_view> segments;
  std::size_t begin = 0;
  while (begin <= document.size()) {
    std::size_t end = document.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = document.size();
    const std::string_view segment = document.substr(begin, end - begin);
    if (segment == "..") {
      if (segments.empty()) return {};  // above the root
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    begin = end + 1;
  }
  fs::path joined = root;
  for (std::string_view segment : segments) joined /= fs::path(std::string(segment));
  // Symbolic links inside the folder are followed: the place they lead to must lie inside too.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(joined, ec);
  if (ec || !IsWithin(root, real)) return {};
  return {true, std::move(joined)};
}

std::string GetMIMEType(const fs::path& path) {
  const std::string extension = base::LowerCase(path.extension().string());
  for (const auto& [known, type] : kMimeTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

std::string SafeHeaderValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace web
