// The console's sockets: the accept thread and one thread per connection. Every connection has an
// io_context of its own, run by its thread alone, so its handlers run one at a time and the
// thread that owns the socket is the one that closes it. Shutdown posts a close to each context;
// no handler blocks on anything a peer controls, so every thread ends promptly and is joined.
// The limits per peer address and the idle time-out keep one host from holding every slot: the
// accept thread counts connections per address, and each connection's own timer closes it when
// it sits idle without a login.

// Boost.Asio first: its traits call an unqualified `query(...)`, which a namespace of that name
// declared before them would capture.
// clang-format off
#include <boost/asio.hpp>
// clang-format on

#include "query/tcp_query.h"

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/login_throttle.h"
#include "base/server_functions.h"
#include "query/query_line.h"
#include "query/query_session.h"

namespace query {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A socket accepted straight onto a connection's own io_context.
using AcceptedSocket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using base::MessageDepth;
using base::MessageType;

constexpr std::string_view kGreeting = "[CX]\r\n";
constexpr std::size_t kReadChunk = 4096;
constexpr int kListenBacklog = 64;
// Finished connections are joined and freed at every accept and at least this often.
constexpr std::chrono::seconds kReapInterval{1};
// After an accept error (out of descriptors, say) the acceptor pauses instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

void LogError(std::string_view text) {
  base::Log(MessageType::kError, MessageDepth::kAll, "TCPQUERY", text);
}

class Connection {
 public:
  Connection(LoginGuard& guard, std::chrono::milliseconds idle_timeout)
      : guard_(guard), idle_timeout_(idle_timeout) {}
  // Closes the connection if it still runs and joins its thread.
  ~Connection() {
    RequestClose();
    if (thread_.joinable()) thread_.join();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::io_context& Context() { return context_; }
  // Takes the accepted socket (made on Context()) and its peer's dotted address, and starts the
  // connection's thread.
  void Start(AcceptedSocket socket, std::string peer_address) {
    socket_ = std::move(socket);
    peer_address_ = std::move(peer_address);
    thread_ = std::jthread([this] { Run(); });
  }
  // Set before the thread starts and never changed: the accept thread reads it without a lock.
  const std::string& PeerAddress() const { return peer_address_; }
  // Any thread: the connection's own thread closes the socket and ends.
  void RequestClose() {
    asio::post(context_, [this] { Close(); });
  }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  void Run();
  void Pump();
  void HandleLines();
  void StartRead();
  void StartWrite();
  void WaitForIdleTimeout();
  void Close();

  asio::io_context context_;
  AcceptedSocket socket_{context_};
  asio::steady_timer idle_timer_{context_};
  LoginGuard& guard_;
  const std::chrono::milliseconds idle_timeout_;
  std::string peer_address_;
  std::chrono::steady_clock::time_point last_input_;
  std::unique_ptr<QuerySession> session_;
  LineReader reader_;
  std::array<char, kReadChunk> read_buffer_{};
  std::string pending_;  // replies not yet handed to a write
  std::string in_flight_;
  bool reading_ = false;
  bool writing_ = false;
  bool peer_done_ = false;  // the peer sent its end of stream
  bool quit_ = false;
  bool closed_ = false;
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: joined before the members it uses go
};

void Connection::Run() {
  try {
    pending_.append(kGreeting);
    try {
      session_ = std::make_unique<QuerySession>(peer_address_, guard_);
    } catch (const std::exception&) {
      LogError("TTCPQuery.OnConnect: unable to initialize object");
      quit_ = true;  // without its state the connection cannot serve commands
    }
    last_input_ = std::chrono::steady_clock::now();
    WaitForIdleTimeout();  // before Pump, whose Close cancels it
    Pump();
    context_.run();
  } catch (const std::exception& e) {
    LogError(std::string("TTCPQuery.OnExecute Exception: ") + e.what());
  } catch (...) {
    LogError("TTCPQuery.OnExecute Exception: unknown error");
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  session_.reset();
  finished_.store(true, std::memory_order_release);
}

void Connection::HandleLines() {
  while (!quit_ && pending_.size() < TTCPQuery::kMaxPendingOutput) {
    std::optional<LineEvent> event = reader_.Next();
    if (!event) return;
    if (event->kind == LineEvent::Kind::kOverlong) {
      ReplyWriter(pending_).Line("error");
      continue;
    }
    try {
      if (!session_->HandleLine(event->text, pending_)) quit_ = true;
    } catch (const std::exception& e) {
      LogError(std::string("TTCPQuery.OnCommand Exception: ") + e.what());
    }
  }
}

// Handles what can be handled, then keeps one read and one write going as the state allows. Input
// is not read while replies are backed up, so a peer that sends without reading is slowed down
// to the pace at which it takes its output.
void Connection::Pump() {
  if (closed_) return;
  HandleLines();
  if (!writing_ && !pending_.empty()) StartWrite();
  const bool input_done = quit_ || (peer_done_ && !reader_.HasUnreadInput());
  if (input_done) {
    if (!writing_) Close();
    return;
  }
  if (!reading_ && !reader_.HasUnreadInput() && pending_.size() < TTCPQuery::kMaxPendingOutput) {
    StartRead();
  }
}

void Connection::StartRead() {
  reading_ = true;
  socket_.async_read_some(asio::buffer(read_buffer_),
                          [this](const boost::system::error_code& ec, std::size_t size) {
                            reading_ = false;
                            if (ec == asio::error::eof) {
                              peer_done_ = true;  // replies to what it sent still go out
                            } else if (ec) {
                              return Close();
                            } else {
                              last_input_ = std::chrono::steady_clock::now();
                              reader_.Append(std::span<const char>(read_buffer_.data(), size));
                            }
                            Pump();
                          });
}

void Connection::StartWrite() {
  writing_ = true;
  in_flight_.swap(pending_);
  pending_.clear();
  asio::async_write(socket_, asio::buffer(in_flight_),
                    [this](const boost::system::error_code& ec, std::size_t) {
                      writing_ = false;
                      if (ec) return Close();
                      if (in_flight_.capacity() > TTCPQuery::kMaxPendingOutput) {
                        std::string().swap(in_flight_);  // one large reply keeps no memory
                      }
                      Pump();
                    });
}

// One wait is always pending until the connection closes. It asks the session at the moment it
// ends rather than being re-armed by every line, so a login or logout that a line held back
// behind unsent output still counts, and input only moves a time stamp. A logged-in connection
// is looked at again once per time-out and never closed for idleness.
void Connection::WaitForIdleTimeout() {
  const auto now = std::chrono::steady_clock::now();
  const bool logged_in = session_ && session_->LoggedIn();
  const auto deadline = last_input_ + idle_timeout_;
  if (!logged_in && now >= deadline) return Close();
  idle_timer_.expires_at(logged_in ? now + idle_timeout_ : deadline);
  idle_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || closed_) return;
    WaitForIdleTimeout();
  });
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  idle_timer_.cancel();  // else its wait would keep the context running
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);  // the last reply goes before the FIN
  socket_.close(ignored);
}

}  // namespace

struct TTCPQuery::Impl {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  asio::steady_timer timer{context};
  LoginGuard guard;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;  // set before the thread starts
  // The rest belongs to the accept thread, then the destructor.
  std::list<std::unique_ptr<Connection>> connections;
  bool limit_logged = false;
  // Addresses refused at their own limit since they last were below it, so that each is logged
  // once. Only addresses at the limit stay: at most kMaxConnections / kMaxConnectionsPerAddress.
  std::set<std::string> limited_addresses;
  std::uint16_t port = 0;  // set before the thread starts
  std::jthread thread;

  void Run();
  void Accept();
  void OnAccepted(const boost::system::error_code& ec, std::unique_ptr<Connection> connection,
                  AcceptedSocket socket);
  // Whether a new connection from `address` may be served; logs a limit's WARNING once while
  // it holds.
  bool Admit(const std::string& address);
  std::size_t ConnectionsFrom(const std::string& address) const;
  void ScheduleReap();
  void Reap() {
    connections.remove_if([](const auto& c) { return c->Finished(); });
  }
};

void TTCPQuery::Impl::Run() {
  // A handler that raised is logged and the loop goes on; run() returns for good once the
  // acceptor is closed and the timer cancelled.
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      LogError(std::string("TTCPQuery.OnAccept Exception: ") + e.what());
    } catch (...) {
      LogError("TTCPQuery.OnAccept Exception: unknown error");
    }
  }
}

void TTCPQuery::Impl::Accept() {
  Reap();
  auto connection = std::make_unique<Connection>(guard, idle_timeout);
  asio::io_context& connection_context = connection->Context();
  acceptor.async_accept(connection_context,
                        [this, c = std::move(connection)](const boost::system::error_code& ec,
                                                          AcceptedSocket socket) mutable {
                          OnAccepted(ec, std::move(c), std::move(socket));
                        });
}

void TTCPQuery::Impl::OnAccepted(const boost::system::error_code& ec,
                                 std::unique_ptr<Connection> connection, AcceptedSocket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    timer.expires_after(kAcceptRetryDelay);
    timer.async_wait([this](const boost::system::error_code& wait_ec) {
      if (!wait_ec) {
        Accept();
        ScheduleReap();
      }
    });
    return;
  }
  Reap();
  boost::system::error_code endpoint_ec;
  const tcp::endpoint peer = socket.remote_endpoint(endpoint_ec);
  // Without its address (the peer is gone already) a connection could be neither counted nor
  // throttled: it is closed like one past a limit.
  if (!endpoint_ec && Admit(peer.address().to_string())) {
    connection->Start(std::move(socket), peer.address().to_string());
    connections.push_back(std::move(connection));
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  Accept();
}

std::size_t TTCPQuery::Impl::ConnectionsFrom(const std::string& address) const {
  std::size_t count = 0;
  for (const auto& c : connections) count += c->PeerAddress() == address ? 1 : 0;
  return count;
}

bool TTCPQuery::Impl::Admit(const std::string& address) {
  std::erase_if(limited_addresses, [this](const std::string& limited) {
    return ConnectionsFrom(limited) < kMaxConnectionsPerAddress;
  });
  if (connections.size() >= kMaxConnections) {
    if (!limit_logged) {
      base::Log(MessageType::kWarning, MessageDepth::kImportant, "TCPQUERY",
                "TTCPQuery: connection limit reached, new connections are closed");
      limit_logged = true;
    }
    return false;
  }
  limit_logged = false;
  if (ConnectionsFrom(address) >= kMaxConnectionsPerAddress) {
    if (limited_addresses.insert(address).second) {
      base::LogFmt(MessageType::kWarning, MessageDepth::kImportant, "TCPQUERY",
                   "TTCPQuery: %1 connections from %2, new connections from it are closed",
                   {kMaxConnectionsPerAddress, address});
    }
    return false;
  }
  return true;
}

void TTCPQuery::Impl::ScheduleReap() {
  timer.expires_after(kReapInterval);
  timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    Reap();
    ScheduleReap();
  });
}

TTCPQuery::TTCPQuery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TTCPQuery> TTCPQuery::Create(std::int32_t port, const std::string& bound_ip) {
  auto impl = std::make_unique<Impl>();
  impl->idle_timeout =
      base::MillisecondsFromEnvironment("CHORVALIX_QUERY_IDLE_TIMEOUT_MS", kIdleTimeout, 1);
  try {
    if (port < 0 || port > 65535) throw std::out_of_range("port");
    const asio::ip::address_v4 address =
        bound_ip.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(bound_ip);
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen(kListenBacklog);
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception&) {
    LogError("TTCPQuery.Create: unable to initialize communication");
    return nullptr;
  }
  Impl* raw = impl.get();
  raw->Accept();
  raw->ScheduleReap();
  raw->thread = std::jthread([raw] { raw->Run(); });
  return std::unique_ptr<TTCPQuery>(new TTCPQuery(std::move(impl)));
}

TTCPQuery::~TTCPQuery() {
  Impl& impl = *impl_;
  asio::post(impl.context, [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    impl.timer.cancel();
  });
  if (impl.thread.joinable()) impl.thread.join();
  for (auto& connection : impl.connections) connection->RequestClose();
  impl.connections.clear();  // each joins its thread
}

std::uint16_t TTCPQuery::Port() const { return impl_->port; }

}  // namespace query
