// The web administration's view of one HTTP exchange, independent of the HTTP library: the
// request as the page and command code reads it (document, parameters, session) and the response
// it fills in. The HTTP front (http_front) builds a WebRequest from each parsed request and turns
// the WebResponse into bytes; templates and admin_commands only read and fill these records, so
// they can be tested and fuzzed without a socket. A WebRequest and WebResponse belong to one
// connection thread; a Session is shared by every connection of one browser and locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace web {

// Name=value pairs in the order given; names compare without regard to ASCII case. Used for the
// request's parameters (query string and form body) and for a session's values.
class ParamList {
 public:
  // The first value of `name`; empty text when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces the first value of `name`, or appends the pair when there is none.
  void Set(std::string_view name, std::string value);
  // Appends a pair even when the name exists (a query string may repeat a name).
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  void Clear() { entries_.clear(); }
  std::size_t Size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// One browser's session: its id (the value of the "IDHTTPSESSIONID" cookie) and its values.
// Every access takes the session's own lock, so concurrent requests of one browser never see a
// half-made login; Update runs several changes as one step under that lock.
class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& Id() const { return id_; }
  std::string Value(std::string_view name) const EXCLUDES(mutex_);
  void SetValue(std::string_view name, std::string value) EXCLUDES(mutex_);
  // Calls `change(values)` with the lock held. `change` must not call back into this session.
  template <typename Change>
  void Update(Change&& change) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    change(values_);
  }
  // A copy of every value, in the order they were first set.
  ParamList Snapshot() const EXCLUDES(mutex_);

  // The session's last request, for the idle sweep. Any thread.
  void Touch(std::chrono::steady_clock::time_point now) EXCLUDES(mutex_);
  std::chrono::steady_clock::time_point LastUsed() const EXCLUDES(mutex_);

 private:
  const std::string id_;
  mutable base::Mutex mutex_;
  ParamList values_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point last_used_ GUARDED_BY(mutex_){};
};

// Logs one failure of the web administration: "<operation> Exception: <message>", type ERROR,
// depth All, category "WEBINTERFACE". Any thread.
void LogWebException(std::string_view operation, std::string_view message);

// Whom a request acts for: set by the rights check of this request alone, from the login the
// session holds, and read by the pages and commands instead of any session value, so nothing a
// request can write (session page, form fields, a parallel request of the same browser) moves a
// command to another server or gives it other rights.
struct Authorization {
  std::string user_name;  // the logged-in account's login name
  std::string server_id;  // the chosen server, running when the check passed
  bool super_admin = false;
};

// What the login page shows once after a failed login: why it failed (a text of the server's
// own, never one a request could supply) and what was typed, the password excepted.
struct LoginNotice {
  std::string failure;
  std::string user_name;
  std::string server_port;
};

struct WebRequest {
  std::string method;    // "GET", "POST", "HEAD", ... as sent, in capitals
  std::string document;  // the path, percent-decoded, beginning with "/", without the query
  ParamList params;      // query string, then an urlencoded form body, in that order
  // The browser's session; the front always sets one before the page and command code runs.
  std::shared_ptr<Session> session;
  // Set by the session page's "close" action: the front removes the session from its table.
  bool destroy_session = false;
  // The client's address, for the login throttle and the audit trail.
  std::string peer_address;
  // Set by the rights check of a logged-in session; empty before it and when it failed.
  std::optional<Authorization> auth;
  // Set for the login page after a failed login (taken from the session, shown once).
  std::optional<LoginNotice> login_notice;
  // Login and logout gave the browser a new session (`session` is it now): the front sends its
  // cookie.
  bool session_renewed = false;
};

struct WebResponse {
  int status = 200;
  std::string content_type;  // empty: none sent
  std::string body;
  // A redirect: status 302 with this "Location". Set through Redirect().
  std::string location;
  // A plain file to send as it is (the front reads it); body is then unused.
  std::optional<std::filesystem::path> file;
  // Further headers (name, value), for example "Cache-Control"; names are the code's own.
  std::vector<std::pair<std::string, std::string>> headers;
  // HEAD of a plain file: the length announced without a body.
  std::optional<std::uint64_t> content_length;
  // The connection closes after this response (redirect boxes, login, logout, 403).
  bool close_connection = false;
  // Whether a page or command produced this response (step 5/6 of the request order); the front
  // falls through to plain files and the 404 page while it is false.
  bool handled = false;

  void Redirect(std::string target) {
    status = 302;
    location = std::move(target);
    close_connection = true;
  }
};

}  // namespace web
