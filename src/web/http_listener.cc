#include "web/http_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <exception>
#include <iterator>
#include <list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "web/tls_context.h"

// Every socket is non-blocking. A connection's waits are polls in short slices that also watch
// its thread's stop token and the request's deadline, so shutdown never waits on a peer and a
// slow peer cannot hold a thread; the accept thread sleeps in its poll until a peer connects, a
// connection finishes or a stop is asked (an eventfd). The thread that accepts a socket hands it to
// the connection thread, which alone uses and closes it. Under TLS the same stream carries the
// encrypted bytes: OpenSSL's side of the connection reads and writes through it, so every wait
// of the handshake and of the requests keeps the same deadlines.
namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::MessageDepth;
using base::MessageType;
using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 128;
// How often a blocked wait looks at its stop token.
constexpr std::chrono::milliseconds kPollSlice{250};
// After an accept error (out of descriptors, say) the acceptor pauses instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// Bytes read beyond one request: Beast reads in chunks of this size.
constexpr std::size_t kReadChunk = 64 * 1024;
// A closing connection reads what the peer still sends for at most this long (and this much),
// so that unread input does not turn the close into a reset that destroys the last answer.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Waits until `fd` is ready for `events`, in slices that watch `stop` and `deadline`.
bool WaitReady(int fd, short events, const std::stop_token& stop, Clock::time_point deadline,
               beast::error_code& ec) {
  for (;;) {
    if (stop.stop_requested()) {
      ec = asio::error::operation_aborted;
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      ec = beast::error::timeout;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd item{fd, events, 0};
    const int ready = ::poll(&item, 1, static_cast<int>(std::min(left, kPollSlice).count()) + 1);
    if (ready > 0) return true;  // readable, writable, or an error the next call reports
    if (ready < 0 && errno != EINTR) {
      ec = beast::error_code(errno, beast::system_category());
      return false;
    }
  }
}

// A synchronous stream for Beast over a non-blocking socket: reads end at the request's
// deadline, each write must make progress within the time-out (and end by the write cap when
// one is set), and both end on a stop request. It is also the next layer of a TLS stream, which
// asks it for its executor and socket.
class DeadlineStream {
 public:
  using lowest_layer_type = tcp::socket;
  using executor_type = tcp::socket::executor_type;

  DeadlineStream(tcp::socket& socket, std::stop_token stop, std::chrono::milliseconds timeout)
      : socket_(socket), stop_(std::move(stop)), timeout_(timeout) {}

  void SetReadDeadline(Clock::time_point deadline) { read_deadline_ = deadline; }
  // No write waits past `cap`: the TLS handshake writes as well as reads, and has one deadline
  // for all of it. Clock::time_point::max() lifts the cap.
  void SetWriteCap(Clock::time_point cap) { write_cap_ = cap; }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  const lowest_layer_type& lowest_layer() const { return socket_; }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    return Retry([&] { return socket_.read_some(buffers, ec); }, POLLIN, read_deadline_, ec);
  }
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    return Retry([&] { return socket_.write_some(buffers, ec); }, POLLOUT,
                 std::min(Clock::now() + timeout_, write_cap_), ec);
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return OrThrow([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  // Runs the non-blocking `attempt` until it does not report "would block", waiting for
  // `events` in between.
  template <typename Attempt>
  std::size_t Retry(Attempt attempt, short events, Clock::time_point deadline,
                    beast::error_code& ec) {
    for (;;) {
      const std::size_t n = attempt();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!WaitReady(socket_.native_handle(), events, stop_, deadline, ec)) return 0;
    }
  }
  template <typename Call>
  static std::size_t OrThrow(Call call) {
    beast::error_code ec;
    const std::size_t n = call(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  tcp::socket& socket_;
  std::stop_token stop_;
  std::chrono::milliseconds timeout_;
  Clock::time_point read_deadline_ = Clock::now();
  Clock::time_point write_cap_ = Clock::time_point::max();
};

// The refusal a failed read deserves, or nothing when the peer just went away or timed out.
std::optional<http::status> RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return http::status::request_header_fields_too_large;
  }
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (&ec.category() == &http::make_error_code(http::error::bad_target).category()) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

// Only bodies framed by Content-Length are read. The parser would take a Transfer-Encoding it
// does not apply ("identity", "gzip") as "no body", and other readers of the same bytes (a proxy
// in front) may frame them differently, so a body could pass for a further request: any
// Transfer-Encoding but exactly one "chunked" is refused as malformed (400). Exactly "chunked"
// asks for a length (411): forms and browsers send one, and the chunk parser of the HTTP library
// asserts on some legal splits of a chunk header across reads, which a peer controls.
std::optional<http::status> TransferEncodingRefusal(const HttpRequest::header_type& header) {
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (std::next(first) != last || first->value() != "chunked") return http::status::bad_request;
  return http::status::length_required;
}

// An eventfd that wakes the accept thread: for a stop request, and for a connection that has
// finished and waits to be joined. So an idle listener sleeps until something happens.
class WakeSignal {
 public:
  WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~WakeSignal() { ::close(fd_); }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int fd() const { return fd_; }
  void Notify() const {
    const std::uint64_t one = 1;
    // Only fails when the counter is full, and then a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void Clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

std::string Serialized(const HttpResponse& response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

}  // namespace

struct HttpListener::Impl {
  class Connection;
  // Connections from one address: counted at accept, let go at reaping, both on the accept
  // thread, so the count follows the same rule as the overall limit.
  struct AddressCount {
    std::size_t active = 0;
    bool warned = false;
  };

  // Never run: sockets only need it as their executor for synchronous calls.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Limits limits;
  Handler handler;
  // Set for TLS; read-only once the accept thread runs.
  std::optional<ssl::context> tls_context;
  std::string busy_answer;  // the 503 sent to connections past a limit
  std::uint16_t port = 0;
  std::atomic<std::size_t> active{0};
  WakeSignal wake;  // declared before the threads that use it, so it outlives them
  std::list<std::unique_ptr<Connection>> connections;     // accept thread, then Stop
  std::map<asio::ip::address, AddressCount> per_address;  // accept thread
  bool limit_logged = false;
  std::jthread accept_thread;

  void LogError(std::string_view prefix, std::string_view message) const {
    base::Log(MessageType::kError, MessageDepth::kAll, limits.log_category,
              std::string(prefix) + std::string(message));
  }
  // The one place where the extra headers join a response, so none the listener writes lacks
  // them.
  void AddExtraHeaders(HttpResponse& response) const {
    for (const auto& [name, value] : limits.extra_headers) response.set(name, value);
  }
  void AcceptLoop(const std::stop_token& stop);
  void OnAccepted(tcp::socket socket);
  void Refuse(tcp::socket& socket) const;
  void Reap();
};

class HttpListener::Impl::Connection {
 public:
  Connection(Impl& owner, tcp::socket socket, asio::ip::address address)
      : owner_(owner), socket_(std::move(socket)), address_(std::move(address)) {}
  // Ends the connection's thread (its stop token is requested) and joins it.
  ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() {
    owner_.active.fetch_add(1);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  void RequestStop() { thread_.request_stop(); }
  const asio::ip::address& Address() const { return address_; }

 private:
  void Run(const std::stop_token& stop);
  void ServeTls(DeadlineStream& stream, const std::string& peer);
  template <typename Stream>
  void Serve(Stream& stream, DeadlineStream& deadlines, const std::string& peer);
  template <typename Stream>
  bool Write(Stream& stream, HttpAnswer& answer);
  template <typename Stream>
  void Refuse(Stream& stream, http::status status);
  void Close(const std::stop_token& stop);

  Impl& owner_;
  tcp::socket socket_;
  const asio::ip::address address_;  // unspecified when the peer was gone before it was asked
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: joined before the members it uses go
};

void HttpListener::Impl::Connection::Run(const std::stop_token& stop) {
  try {
    socket_.non_blocking(true);
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    DeadlineStream stream(socket_, stop, owner_.limits.io_timeout);
    const std::string peer = address_.is_unspecified() ? std::string() : address_.to_string();
    if (owner_.tls_context) {
      ServeTls(stream, peer);
    } else {
      Serve(stream, stream, peer);
    }
  } catch (const std::exception& e) {
    owner_.LogError("HTTPServerConnection Exception: ", e.what());
  } catch (...) {
    owner_.LogError("HTTPServerConnection Exception: ", "unknown error");
  }
  Close(stop);
  owner_.active.fetch_sub(1);
  finished_.store(true, std::memory_order_release);
  owner_.wake.Notify();  // to be joined
}

void HttpListener::Impl::Connection::ServeTls(DeadlineStream& stream, const std::string& peer) {
  ssl::stream<DeadlineStream&> tls(stream, *owner_.tls_context);
  // One deadline for the whole handshake, its writes included: a peer that stalls or trickles
  // it, or stops reading, is let go when it passes.
  const Clock::time_point deadline = Clock::now() + owner_.limits.io_timeout;
  stream.SetReadDeadline(deadline);
  stream.SetWriteCap(deadline);
  beast::error_code ec;
  tls.handshake(ssl::stream_base::server, ec);
  stream.SetWriteCap(Clock::time_point::max());
  // A peer that speaks plain HTTP or gives up gets nothing: there is no answer it could read.
  if (ec) return;
  Serve(tls, stream, peer);
  // Says that nothing follows (close_notify) without waiting for the peer to say the same: the
  // read that shutdown would wait in ends at once.
  stream.SetReadDeadline(Clock::now());
  tls.shutdown(ec);
}

template <typename Stream>
void HttpListener::Impl::Connection::Serve(Stream& stream, DeadlineStream& deadlines,
                                           const std::string& peer) {
  beast::flat_buffer buffer(owner_.limits.max_header_bytes + owner_.limits.max_body_bytes +
                            kReadChunk);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(owner_.limits.max_header_bytes));
    parser.body_limit(owner_.limits.max_body_bytes);
    deadlines.SetReadDeadline(Clock::now() + owner_.limits.io_timeout);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec) {
      // Refused before any of the body is parsed; what follows on the connection is never read
      // as a request.
      if (std::optional<http::status> refusal = TransferEncodingRefusal(parser.get().base())) {
        Refuse(stream, *refusal);
        return;
      }
    }
    if (!ec && !parser.is_done()) {
      // A client that asks first (curl does, for larger form posts) waits for this before it
      // sends the body; the body limit has been checked against the announced length already.
      if (auto expect = parser.get().find(http::field::expect);
          expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        asio::write(stream, asio::buffer(kContinue), ec);
      }
      if (!ec) http::read(stream, buffer, parser, ec);
    }
    if (ec) {
      if (std::optional<http::status> refusal = RefusalFor(ec)) Refuse(stream, *refusal);
      return;
    }
    HttpAnswer answer = owner_.handler(parser.get(), peer);
    if (!Write(stream, answer) || answer.close) return;
  }
}

template <typename Stream>
void HttpListener::Impl::Connection::Refuse(Stream& stream, http::status status) {
  HttpAnswer answer;
  answer.response = RefusalResponse(status);
  answer.close = true;
  Write(stream, answer);
}

template <typename Stream>
bool HttpListener::Impl::Connection::Write(Stream& stream, HttpAnswer& answer) {
  owner_.AddExtraHeaders(answer.response);
  beast::error_code ec;
  if (answer.file) {
    http::response<http::file_body> response{std::move(answer.response.base())};
    response.body().open(answer.file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      // Vanished or unreadable since the router looked: nothing of it is sent.
      Refuse(stream, http::status::not_found);
      return false;
    }
    response.prepare_payload();
    http::write(stream, response, ec);
  } else if (answer.head_only) {
    http::response_serializer<http::string_body> serializer(answer.response);
    http::write_header(stream, serializer, ec);
  } else {
    http::write(stream, answer.response, ec);
  }
  // Beast reports end_of_stream after writing an answer that closes the connection.
  return !ec || ec == http::error::end_of_stream;
}

void HttpListener::Impl::Connection::Close(const std::stop_token& stop) {
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // Drain briefly: closing with unread input would reset the connection and could destroy the
  // answer just sent before the peer has read it.
  const Clock::time_point deadline = Clock::now() + kLingerTime;
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    beast::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!WaitReady(socket_.native_handle(), POLLIN, stop, deadline, ec)) break;
      continue;
    }
    if (ec) break;
    drained += n;
  }
  socket_.close(ignored);
}

void HttpListener::Impl::Reap() {
  for (auto it = connections.begin(); it != connections.end();) {
    if (!(*it)->Finished()) {
      ++it;
      continue;
    }
    if (auto count = per_address.find((*it)->Address());
        count != per_address.end() && --count->second.active == 0) {
      per_address.erase(count);
    }
    it = connections.erase(it);
  }
}

void HttpListener::Impl::AcceptLoop(const std::stop_token& stop) {
  const std::stop_callback on_stop(stop, [this] { wake.Notify(); });
  while (!stop.stop_requested()) {
    try {
      Reap();
      std::array<pollfd, 2> items{pollfd{acceptor.native_handle(), POLLIN, 0},
                                  pollfd{wake.fd(), POLLIN, 0}};
      if (::poll(items.data(), items.size(), -1) <= 0) continue;
      if (items[1].revents != 0) wake.Clear();
      if (items[0].revents == 0) continue;
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) {
        std::this_thread::sleep_for(kAcceptRetryDelay);
        continue;
      }
      OnAccepted(std::move(socket));
    } catch (const std::exception& e) {
      LogError("HTTPServerAccept Exception: ", e.what());
    } catch (...) {
      LogError("HTTPServerAccept Exception: ", "unknown error");
    }
  }
}

void HttpListener::Impl::OnAccepted(tcp::socket socket) {
  Reap();
  if (connections.size() >= limits.max_connections) {
    if (!limit_logged) {
      base::Log(MessageType::kWarning, MessageDepth::kImportant, limits.log_category,
                limits.limit_warning);
      limit_logged = true;
    }
    Refuse(socket);
    return;
  }
  limit_logged = false;
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  const asio::ip::address address = ec ? asio::ip::address() : peer.address();
  AddressCount& count = per_address[address];
  if (limits.max_connections_per_address > 0 &&
      count.active >= limits.max_connections_per_address) {
    if (!count.warned) {
      base::LogFmt(MessageType::kWarning, MessageDepth::kImportant, limits.log_category,
                   limits.address_limit_warning, {address.to_string()});
      count.warned = true;
    }
    Refuse(socket);
    return;
  }
  count.warned = false;
  ++count.active;
  auto connection = std::make_unique<Connection>(*this, std::move(socket), address);
  connection->Start();
  connections.push_back(std::move(connection));
}

void HttpListener::Impl::Refuse(tcp::socket& socket) const {
  // One non-blocking write of a few bytes into an empty socket buffer: the accept thread never
  // waits on this peer. Under TLS the peer cannot read it, and is simply closed on.
  beast::error_code ignored;
  if (!tls_context) {
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(busy_answer), ignored);
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

HttpResponse RefusalResponse(http::status status, unsigned version) {
  HttpResponse response(status, version);
  response.set(http::field::content_type, "text/plain");
  response.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                    std::string(http::obsolete_reason(status)) + "\r\n";
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

HttpListener::HttpListener() = default;

HttpListener::~HttpListener() { Stop(); }

void HttpListener::Listen(const std::string& address, std::uint16_t port, Limits limits,
                          Handler handler) {
  if (impl_) throw std::logic_error("already listening");
  auto impl = std::make_unique<Impl>();
  impl->limits = std::move(limits);
  impl->handler = std::move(handler);
  HttpResponse busy = RefusalResponse(http::status::service_unavailable);
  impl->AddExtraHeaders(busy);
  impl->busy_answer = Serialized(busy);
  const std::string& certificate = impl->limits.tls_certificate_file;
  const std::string& key = impl->limits.tls_private_key_file;
  if (certificate.empty() != key.empty()) {
    throw std::invalid_argument("TLS needs both a certificate file and a private key file");
  }
  if (!certificate.empty()) impl->tls_context.emplace(MakeServerTlsContext(certificate, key));
  const asio::ip::address_v4 ip =
      address.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(address);
  const tcp::endpoint endpoint(ip, port);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen(kListenBacklog);
  impl->acceptor.non_blocking(true);
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  raw->accept_thread = std::jthread([raw](std::stop_token stop) { raw->AcceptLoop(stop); });
  impl_ = std::move(impl);
}

void HttpListener::Stop() {
  if (!impl_) return;
  try {
    Impl& impl = *impl_;
    impl.accept_thread.request_stop();
    if (impl.accept_thread.joinable()) impl.accept_thread.join();
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    // Every connection thread sees its stop request within one poll slice; all are asked
    // before any is joined, so the joins overlap.
    for (auto& connection : impl.connections) connection->RequestStop();
    impl.connections.clear();
  } catch (...) {
    // Shutdown goes on whatever happened here; the threads are joined by their destructors.
  }
  impl_.reset();
}

std::uint16_t HttpListener::Port() const { return impl_ ? impl_->port : 0; }

std::size_t HttpListener::ActiveConnections() const { return impl_ ? impl_->active.load() : 0; }

}  // namespace web
