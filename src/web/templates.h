// The page template language of the web administration: include directives, "%%NAME%%"
// variables filled from the chosen virtual server, its accounts and the request, comment
// toggles, the two generated fragments, and the redirects to the three box pages. Pages are read
// from the document folder on every request (nothing cached). Runs on the request's connection
// thread; takes the server-list lock and a server's client-list lock while it reads them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "web/web_request.h"

namespace web {

// What page expansion needs of the process: the document folder and the date-time format of
// the main configuration.
struct WebContext {
  std::filesystem::path root;
  std::string date_time_format = "dd-mm-yyyy hh:nn:ss";
};

// Reads the file at `path`, expands includes and variables, and answers with the page
// ("text/HTML"); true (and `response.handled`) when the file existed. A missing file logs
// "File not found: %1" and returns false, leaving the response as it was.
bool Progress_FILE(const WebContext& context, const std::filesystem::path& path,
                   WebRequest& request, WebResponse& response);

// Redirects to "error_box.html", "ok_box.html" and "choice_box.html" with the values joined in
// unescaped, and closes the connection after the response.
void DisplayError(WebResponse& response, std::string_view title, std::string_view text,
                  std::string_view url);
void DisplayOk(WebResponse& response, std::string_view title, std::string_view text,
               std::string_view url);
void DisplayChoice(WebResponse& response, std::string_view title, std::string_view text,
                   std::string_view url_yes, std::string_view url_no, std::string_view yes_label,
                   std::string_view no_label);

}  // namespace web
