// Outgoing HTTP requests of the process (the web list posts and the external-address page), over
// libcurl. One client belongs to one thread. Every request has a connect and a total time-out and
// ends at once when its owner's stop is requested, so no shutdown waits on a silent peer. Only
// http and https are spoken, after redirections too, and no proxy from the environment is used:
// the process contacts only the addresses its configuration names and where they redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

namespace web {

// Sets up and tears down libcurl's process-wide state. Call InitHttpClients once at process
// start before any thread exists, CleanupHttpClients once after every client is gone.
void InitHttpClients();
void CleanupHttpClients();

// The total time-out of one request: 30 s, or CHORVALIX_HTTP_TIMEOUT_MS from the environment
// (a test setting). The connect time-out is the smaller of 10 s and the total.
std::chrono::milliseconds HttpRequestTimeout();

struct HttpResult {
  bool ok = false;    // the transfer completed and the last status was below 400
  long status = 0;    // the last HTTP status; 0 when no answer arrived
  std::string body;   // kept only by Get
  std::string error;  // why the request failed, when !ok
};

class HttpClient {
 public:
  // `bound_to_ip`: the local address outgoing connections are bound to; empty: any. `stop`
  // aborts the request under way and refuses new ones.
  HttpClient(const std::string& bound_to_ip, std::stop_token stop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as "application/x-www-form-urlencoded"; the answer is read and dropped.
  // Redirections are followed up to 15 times; on 301, 302 and 303 the request continues as a
  // GET without the body (as browsers do), on 307 and 308 as the same POST.
  HttpResult PostForm(const std::string& url, const std::string& body);
  // GETs `url` and keeps its answer; an answer longer than `max_body` bytes fails.
  HttpResult Get(const std::string& url, std::size_t max_body);

 private:
  struct Handles;
  HttpResult Perform(const std::string& url, const std::string* post_body, std::size_t max_body);

  std::unique_ptr<Handles> handles_;  // libcurl's easy and multi handles
  std::string interface_;
  std::stop_token stop_;
  std::chrono::milliseconds timeout_;
};

}  // namespace web
