#include "web/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>

#include "base/server_functions.h"

namespace web {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr long kMaxRedirects = 15;
// How long one wait for socket activity may last before the loop looks again; a stop request
// wakes it at once anyway.
constexpr int kPollSliceMs = 1000;

struct AnswerSink {
  std::string* body = nullptr;  // null: the answer is dropped
  std::size_t max_body = 0;
};

std::size_t WriteAnswer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body == nullptr) return bytes;
  // Returning less than offered makes libcurl end the transfer with a write error.
  if (bytes > sink->max_body - std::min(sink->max_body, sink->body->size())) return 0;
  sink->body->append(data, bytes);
  return bytes;
}

int AbortOnStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

template <typename T>
void SetOption(CURL* easy, CURLoption option, T value) {
  if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
    throw std::runtime_error(std::string("HTTP client option: ") + curl_easy_strerror(code));
  }
}

}  // namespace

void InitHttpClients() { curl_global_init(CURL_GLOBAL_DEFAULT); }
void CleanupHttpClients() { curl_global_cleanup(); }

std::chrono::milliseconds HttpRequestTimeout() {
  // Zero would mean "no time-out" to libcurl.
  return base::MillisecondsFromEnvironment("CHORVALIX_HTTP_TIMEOUT_MS", kDefaultTimeout, 1);
}

struct HttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

HttpClient::HttpClient(const std::string& bound_to_ip, std::stop_token stop)
    : handles_(std::make_unique<Handles>()),
      // "host!" makes libcurl take the text as an address, never as an interface name.
      interface_(bound_to_ip.empty() ? "" : "host!" + bound_to_ip),
      stop_(std::move(stop)),
      timeout_(HttpRequestTimeout()) {
  handles_->easy = curl_easy_init();
  handles_->multi = curl_multi_init();
  if (!handles_->easy || !handles_->multi) {
    throw std::runtime_error("HTTP client: out of memory");
  }
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::PostForm(const std::string& url, const std::string& body) {
  return Perform(url, &body, 0);
}

HttpResult HttpClient::Get(const std::string& url, std::size_t max_body) {
  return Perform(url, nullptr, max_body);
}

HttpResult HttpClient::Perform(const std::string& url, const std::string* post_body,
                               std::size_t max_body) {
  HttpResult result;
  if (stop_.stop_requested()) {
    result.error = "stopped";
    return result;
  }
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  AnswerSink sink;
  if (post_body == nullptr) sink = AnswerSink{&result.body, max_body};

  // Each request starts from a clean handle; the connection cache survives the reset.
  curl_easy_reset(easy);
  SetOption(easy, CURLOPT_URL, url.c_str());
  SetOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetOption(easy, CURLOPT_PROXY, "");  // never a proxy named only by the environment
  SetOption(easy, CURLOPT_NOSIGNAL, 1L);
  SetOption(easy, CURLOPT_FOLLOWLOCATION, 1L);
  SetOption(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  SetOption(easy, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::min(timeout_, kConnectTimeout).count()));
  SetOption(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  SetOption(easy, CURLOPT_USERAGENT, ("Chorvalix/" + base::VersionText()).c_str());
  SetOption(easy, CURLOPT_WRITEFUNCTION, &WriteAnswer);
  SetOption(easy, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  SetOption(easy, CURLOPT_NOPROGRESS, 0L);
  SetOption(easy, CURLOPT_XFERINFOFUNCTION, &AbortOnStop);
  SetOption(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&stop_));
  if (!interface_.empty()) SetOption(easy, CURLOPT_INTERFACE, interface_.c_str());
  // libcurl would send "Expect: 100-continue" before a larger body and wait for a server that
  // may never answer it. The list lives in the handles until the next request.
  curl_slist_free_all(handles_->headers);
  handles_->headers = curl_slist_append(nullptr, "Expect:");
  if (post_body != nullptr && handles_->headers != nullptr) {
    SetOption(easy, CURLOPT_POST, 1L);
    SetOption(easy, CURLOPT_POSTFIELDS, post_body->c_str());
    SetOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    // Named explicitly, so the type stays the same whatever libcurl's default becomes.
    curl_slist* with_type =
        curl_slist_append(handles_->headers, "Content-Type: application/x-www-form-urlencoded");
    if (with_type == nullptr) curl_slist_free_all(handles_->headers);
    handles_->headers = with_type;
  }
  if (handles_->headers == nullptr) throw std::runtime_error("HTTP client: out of memory");
  SetOption(easy, CURLOPT_HTTPHEADER, handles_->headers);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    result.error = "cannot start the request";
    return result;
  }
  // The stop request interrupts the wait for the socket at once; the progress callback then
  // ends the transfer, and the loop below leaves even before libcurl calls it.
  std::stop_callback wake(stop_, [multi] { curl_multi_wakeup(multi); });
  CURLcode done = CURLE_OK;
  bool finished = false;
  int running = 1;
  while (!finished) {
    if (stop_.stop_requested()) {
      done = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      done = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (running == 0) {  // libcurl always reports the end; this only guards against a loop
      done = CURLE_FAILED_INIT;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
      done = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl_multi_remove_handle(multi, easy);

  if (done != CURLE_OK) {
    result.error = curl_easy_strerror(done);
  } else if (result.status >= 400) {
    result.error = "HTTP status " + std::to_string(result.status);
  } else {
    result.ok = true;
  }
  return result;
}

}  // namespace web
