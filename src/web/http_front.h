// TWebInterface: the web administration's HTTP/1.1 server on the shared listener
// (http_listener.h), in plain HTTP or, when the main configuration names a certificate and key,
// only TLS: one accept thread, one thread per connection (at most kMaxConnections, at most
// kMaxConnectionsPerAddress from one address; a further connection gets a short 503 and is
// closed), and one thread that drops sessions idle for an hour. Requests go through the router
// (web_router.h); every response carries kSecurityHeaders.
// Created and initialised by startup when the main configuration enables it, destroyed at
// shutdown, which ends and joins every thread. Init, Stop and the destructor are called from one
// thread (the main thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace web {

class TWebInterface {
 public:
  static constexpr std::size_t kMaxConnections = 250;
  // One address cannot take every connection: a browser opens a handful, so this leaves room for
  // the administrator however many idle connections one other host holds open.
  static constexpr std::size_t kMaxConnectionsPerAddress = 32;
  // On every response: no guessing of content types, no address of ours sent to other sites,
  // and no page of ours inside another site's frame (clickjacking of the commands).
  static constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"X-Frame-Options", "DENY"},
  };
  // Request bounds: a larger header or body is refused (431, 413) and the connection closed.
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  // A request must arrive whole within this time from when the connection starts waiting for it
  // (also between keep-alive requests), and every write must make progress within it: a client
  // that trickles bytes or stops reading is dropped. CHORVALIX_WEB_IO_TIMEOUT_MS (milliseconds)
  // shortens it for tests.
  static constexpr std::chrono::milliseconds kIoTimeout{30'000};
  // Sessions unused this long are dropped. CHORVALIX_WEB_SESSION_TIMEOUT_MS (milliseconds)
  // shortens it for tests.
  static constexpr std::chrono::milliseconds kSessionTimeout{3'600'000};

  TWebInterface();
  // Stop().
  ~TWebInterface();
  TWebInterface(const TWebInterface&) = delete;
  TWebInterface& operator=(const TWebInterface&) = delete;

  // Listens on `port` (0: the kernel picks one) of the main configuration's "BoundToIp" (every
  // local address when empty) and serves the pages of `document_root`, over TLS when "HTTPServer
  // CertificateFile" and "HTTPServer PrivateKeyFile" are set (the session cookie is then Secure).
  // False, after logging "Init Exception: <reason>" under "WEBINTERFACE", when the address or
  // port cannot be used, only one of the two files is named or they do not load, or Init already
  // ran; nothing is left running then, and InitError() holds the reason.
  bool Init(std::int32_t port, const std::string& document_root);
  // Why the last Init failed; empty after a successful one.
  const std::string& InitError() const { return init_error_; }
  // Stops accepting, ends every connection and joins every thread. Idempotent; never throws.
  void Stop();

  // The port listened on after a successful Init.
  std::uint16_t Port() const;
  // Connections being served now (for tests).
  std::size_t ConnectionCountForTest() const;
  // Sessions held now (logged in or not). Any thread.
  std::size_t SessionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string init_error_;
};

}  // namespace web
