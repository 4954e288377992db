// The web administration on the shared HTTP listener: the router behind the exchange, the
// session table and its sweep thread, and the web login throttle.
#include "web/http_front.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/login_throttle.h"
#include "base/server_functions.h"
#include "base/settings.h"
#include "web/http_exchange.h"
#include "web/http_listener.h"
#include "web/session_table.h"
#include "web/web_router.h"

namespace web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCategory = "WEBINTERFACE";

}  // namespace

struct TWebInterface::Impl {
  base::LoginGuard throttle;
  SessionTable sessions;
  RouterContext router;
  ExchangeContext exchange;
  std::chrono::milliseconds session_timeout{kSessionTimeout};
  std::jthread sweep_thread;
  // Last: its connection threads use the members above, so it stops first.
  HttpListener listener;

  void SweepLoop(const std::stop_token& stop);
};

void TWebInterface::Impl::SweepLoop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    // Ends at once on a stop request; otherwise about once a second.
    wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    if (stop.stop_requested()) return;
    try {
      sessions.RemoveIdle(session_timeout);
    } catch (const std::exception& e) {
      LogWebException("HTTPServerSessionSweep", e.what());
    }
  }
}

TWebInterface::TWebInterface() = default;

TWebInterface::~TWebInterface() { Stop(); }

bool TWebInterface::Init(std::int32_t port, const std::string& document_root) {
  init_error_.clear();
  try {
    if (impl_) throw std::logic_error("already initialised");
    if (port < 0 || port > 65535) throw std::out_of_range("port " + std::to_string(port));
    auto impl = std::make_unique<Impl>();
    const base::MainConfig& main = base::Settings().main;
    std::error_code fs_error;
    // The canonical root: every document is resolved and checked against it. A folder that does
    // not exist yet is taken as written (every page is then missing).
    fs::path root = fs::weakly_canonical(fs::absolute(document_root), fs_error);
    if (fs_error) root = fs::absolute(document_root).lexically_normal();
    impl->router.pages.root = root;
    impl->router.pages.date_time_format = main.date_time_format;
    impl->router.throttle = &impl->throttle;
    impl->router.sessions = &impl->sessions;
    impl->exchange.router = &impl->router;
    impl->exchange.sessions = &impl->sessions;
    impl->session_timeout =
        base::MillisecondsFromEnvironment("CHORVALIX_WEB_SESSION_TIMEOUT_MS", kSessionTimeout, 1);

    HttpListener::Limits limits;
    limits.max_connections = kMaxConnections;
    limits.max_header_bytes = kMaxHeaderBytes;
    limits.max_body_bytes = kMaxBodyBytes;
    limits.io_timeout =
        base::MillisecondsFromEnvironment("CHORVALIX_WEB_IO_TIMEOUT_MS", kIoTimeout, 1);
    limits.log_category = std::string(kCategory);
    limits.limit_warning =
        "TWebInterface: connection limit reached, new connections are answered 503";
    limits.max_connections_per_address = kMaxConnectionsPerAddress;
    limits.address_limit_warning =
        "TWebInterface: connection limit per address reached by %1, its new connections are "
        "answered 503";
    for (const auto& [name, value] : kSecurityHeaders) {
      limits.extra_headers.emplace_back(name, value);
    }
    if (main.http_server_certificate_file.empty() != main.http_server_private_key_file.empty()) {
      // Serving plain HTTP instead would send the passwords in the clear that the operator
      // meant to protect.
      throw std::invalid_argument(
          "HTTPS needs both HTTPServer CertificateFile and HTTPServer PrivateKeyFile; only " +
          std::string(main.http_server_certificate_file.empty() ? "HTTPServer PrivateKeyFile"
                                                                : "HTTPServer CertificateFile") +
          " is set");
    }
    limits.tls_certificate_file = main.http_server_certificate_file;
    limits.tls_private_key_file = main.http_server_private_key_file;
    impl->exchange.tls = !limits.tls_certificate_file.empty();
    Impl* raw = impl.get();
    raw->listener.Listen(main.bound_to_ip, static_cast<std::uint16_t>(port), std::move(limits),
                         [raw](const HttpRequest& request, const std::string& peer) {
                           return Serve(raw->exchange, request, peer);
                         });
    raw->sweep_thread = std::jthread([raw](std::stop_token stop) { raw->SweepLoop(stop); });
    impl_ = std::move(impl);
    return true;
  } catch (const std::exception& e) {
    init_error_ = e.what();
    LogWebException("Init", init_error_);
    return false;
  }
}

void TWebInterface::Stop() {
  if (!impl_) return;
  try {
    impl_->listener.Stop();
    impl_->sweep_thread.request_stop();
    if (impl_->sweep_thread.joinable()) impl_->sweep_thread.join();
  } catch (...) {
    // Shutdown goes on whatever happened here; the threads are joined by their destructors.
  }
  impl_.reset();
}

std::uint16_t TWebInterface::Port() const { return impl_ ? impl_->listener.Port() : 0; }

std::size_t TWebInterface::ConnectionCountForTest() const {
  return impl_ ? impl_->listener.ActiveConnections() : 0;
}

std::size_t TWebInterface::SessionCount() const { return impl_ ? impl_->sessions.Size() : 0; }

}  // namespace web
