// HttpListener: the sockets of an HTTP/1.1 server, shared by the web administration and the
// metrics endpoint. One accept thread, one thread per connection (at most a set number, and at
// most a set number per peer address; a further connection gets a short 503 and is closed), Beast
// reads and writes over non-blocking sockets, in plain HTTP or TLS, with bounded requests, a
// deadline for each request and keep-alive. Each request goes to a handler that answers without
// touching the socket. Listen, Stop and the destructor are called from one thread (the main
// thread); the handler runs on the connection threads.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

struct HttpAnswer {
  // Status and headers; the body for pages. For a HEAD answer the body is empty and the
  // Content-Length header announces what a GET would carry.
  HttpResponse response;
  // A plain file to send as the body (its length is set when it is opened).
  std::optional<std::filesystem::path> file;
  bool head_only = false;
  // The connection ends after this answer.
  bool close = false;
};

// A short plain-text refusal ("503 Service Unavailable", "431 ...", "413 ...", "400 ...") that
// closes the connection.
HttpResponse RefusalResponse(http::status status, unsigned version = 11);

class HttpListener {
 public:
  // Serves one request; `peer` is the client's address. Must not throw (an exception ends the
  // connection and is logged).
  using Handler = std::function<HttpAnswer(const HttpRequest& request, const std::string& peer)>;

  struct Limits {
    std::size_t max_connections = 250;
    // Connections from one peer address at once; 0: no bound but max_connections. A further one
    // gets the same 503.
    std::size_t max_connections_per_address = 0;
    // A larger header or body is refused (431, 413) and the connection closed.
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 1024 * 1024;
    // A request must arrive whole within this time from when the connection starts waiting for
    // it (also between keep-alive requests), and every write must make progress within it.
    std::chrono::milliseconds io_timeout{30'000};
    // The log category of the listener's own lines, and the WARNING logged once when the
    // connection limit is reached (until a connection is served again).
    std::string log_category = "WEBINTERFACE";
    std::string limit_warning;
    // Logged once when an address reaches max_connections_per_address (until a connection from
    // it is served again); "%1" stands for the address.
    std::string address_limit_warning;
    // Set on every response the listener writes, its own refusals included, replacing a field
    // of the same name that the handler set.
    std::vector<std::pair<std::string, std::string>> extra_headers;
    // PEM files of a certificate chain and its private key. Both set: the listener speaks only
    // TLS (1.2 or newer; the handshake must end within io_timeout). Both empty: plain HTTP.
    std::string tls_certificate_file;
    std::string tls_private_key_file;
  };

  HttpListener();
  // Stop().
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Listens on `address` (dotted IPv4; every local address when empty) and `port` (0: the
  // kernel picks one) and starts the accept thread. Throws (std::exception, saying why) when the
  // address or port cannot be used, only one of the TLS files is named or they do not load
  // (tls_context.h), or the listener already runs; nothing is left running then.
  void Listen(const std::string& address, std::uint16_t port, Limits limits, Handler handler);
  // Stops accepting, ends every connection and joins every thread. Idempotent; never throws.
  void Stop();

  // The port listened on after a successful Listen.
  std::uint16_t Port() const;
  // Connections being served now.
  std::size_t ActiveConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
