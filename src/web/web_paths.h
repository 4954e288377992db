// URL and file-path rules of the web administration: percent-decoding, urlencoded parameters,
// mapping a request's document onto the document folder without ever leaving it, content types
// of plain files, and making text safe for a response header. Used by the HTTP front and its
// router. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "web/web_request.h"

namespace web {

// "%XX" (either case) becomes its byte; a '%' without two hex digits after it stays as it is.
// With `plus_is_space` (query strings and form bodies) '+' becomes a blank.
std::string PercentDecode(std::string_view text, bool plus_is_space);

// Appends the pairs of an urlencoded text ("a=1&b=x+y") to `params`, decoded, in order. A pair
// without '=' gets an empty value; empty pairs ("a=1&&b=2") are skipped.
void ParseUrlEncoded(std::string_view text, ParamList& params);

struct ResolvedPath {
  // False when the document names something outside the document folder, holds a NUL byte, or
  // cannot be mapped at all: the front answers 403 and never opens the path.
  bool inside = false;
  std::filesystem::path path;  // set when `inside`
};

// Maps a decoded document ("/img/../logo.png", "\\sub\\page.html") onto `root`, which must be a
// canonical path (std::filesystem::canonical). "/" and "\" both separate segments; "." and ".."
// are resolved, and a ".." above the root, or a symbolic link inside the root that leads out of
// it, makes the result outside. The path returned keeps the document's last segment as written
// (so "/" maps to the root itself) and is not required to exist.
ResolvedPath ResolveDocumentPath(const std::filesystem::path& root, std::string_view document);

// The content type for a plain file by its extension (ASCII case ignored):
// "application/octet-stream" for any extension the table does not know.
std::string GetMIMEType(const std::filesystem::path& path);

// `text` with every control byte (below 0x20, and 0x7F) written as "%XX", so a value can never
// end a header line or start another. Everything else, blanks included, stays as it is.
std::string SafeHeaderValue(std::string_view text);

}  // namespace web
