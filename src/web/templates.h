// The page template language of the web administration: include directives, "%%NAME%%"
// variables filled from the chosen virtual server, its accounts and the request, comment
// toggles, the two generated fragments, and the redirects to the three box pages. Pages are read
// from the document folder on every request (nothing cached). Runs on the request's connection
// thread; reads servers through host::ServerDirectory, whose snapshots hold no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <optional>

#include "host/server_directory.h"
#include "web/web_request.h"

namespace web {

// What page expansion needs of the process: the document folder and the date-time format of
// the main configuration.
struct WebContext {
  std::filesystem::path root;
  std::string date_time_format = "dd-mm-yyyy hh:nn:ss";
};

// Include expansion stops (logging one ParseCommands error and leaving the rest of the page as
// it is) after this many directives or once the page grows past this size, so that a file that
// includes itself, directly or through others, cannot loop or exhaust memory.
inline constexpr std::size_t kMaxIncludeExpansions = 256;
inline constexpr std::size_t kMaxExpandedPageSize = 1 << 20;

// Reads the file at `path`, expands includes and variables, and answers with the page
// ("text/HTML"); true (and `response.handled`) when the file existed. A missing file logs
// "File not found: %1" and returns false, leaving the response as it was. A redirect that the
// expansion set (the account list's error box) stays in the response.
bool Progress_FILE(const WebContext& context, const std::filesystem::path& path,
                   WebRequest& request, WebResponse& response);

// Replaces every "%%INCLUDE%name%" by LoadFile(name), again and again until none is left, so
// included files are expanded too. A directive without its closing "%" ends the expansion with
// the rest of the text as it is.
std::string ParseCommands(const WebContext& context, std::string text);

// The file `name` of the document folder read as lines, each followed by CR LF; empty when it
// does not exist. `name` may name a subfolder ("/" or "\" separators) but never leaves the
// folder: an absolute name, a ".." segment or a NUL byte reads as a missing file.
std::string LoadFile(const WebContext& context, std::string_view name);
// Whether `name` (resolved as LoadFile does) is an existing file of the document folder.
bool FileCheck(const WebContext& context, std::string_view name);

// Replaces the toggles, fragments and variables of `text` in their fixed order. Every value
// taken from the request, the session, a server's settings or an account is HTML-escaped where
// it lands. May redirect `response` to the error box (missing account-row file).
std::string SetVariables(const WebContext& context, std::string text, const WebRequest& request,
                         WebResponse& response);

// One <option> per running server, the first one selected.
std::string CreateServerDropDownList();
// "%!SERVER_CHOICES!%": one <option> per running server in list order, valued by its UDP port
// and labelled by its name and port ("Main (port 8767)"), the one on `selected_port` selected.
// Takes the server-list lock and each server's client-list lock in turn.
std::string CreateServerChoices(std::string_view selected_port);
// "%!RECENT_AUDIT_LINES!%" (super administrators only): the process's latest audit and refusal
// lines as <li> items, newest first.
std::string CreateRecentAuditList();
// One expanded copy of "database_client_manager_clientlist.html" per account of `server_id`;
// the error box and empty text when that file is missing.
std::string CreateDataBaseClientList(const WebContext& context, std::string_view server_id,
                                     WebResponse& response);

// `text` safe inside HTML text and quoted attributes: & < > " ' become character references,
// and so does "%", so that a value can never form a template marker for a later step.
std::string HtmlEscape(std::string_view text);

// The running server the request's rights check chose (`request.auth`), or nothing. An operation
// on it through host::ServerDirectory refuses (kNoServer) when it stopped since.
std::optional<host::ServerSummary> FindChosenServer(const WebRequest& request);

// Redirects to "error_box.html", "ok_box.html" and "choice_box.html" with the values joined in
// (spaces as they are), and closes the connection after the response. Within each value "%",
// "&", "#", "+" and control bytes are percent-encoded, so that the box page receives exactly the
// text given and no value can add a parameter or break the header line.
void DisplayError(WebResponse& response, std::string_view title, std::string_view text,
                  std::string_view url);
void DisplayOk(WebResponse& response, std::string_view title, std::string_view text,
               std::string_view url);
void DisplayChoice(WebResponse& response, std::string_view title, std::string_view text,
                   std::string_view url_yes, std::string_view url_no, std::string_view yes_label,
                   std::string_view no_label);

}  // namespace web
