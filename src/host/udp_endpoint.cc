#include "host/udp_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/event_loops.h"

namespace host {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr unsigned kBatch = 32;      // datagrams taken per readiness wake-up
constexpr unsigned kSendBatch = 256;  // datagrams handed to one sendmmsg call
constexpr int kDrainRounds = 8;       // batches per turn of a socket on its loop

// The kernel reports twice the size it grants, keeping the other half for its own bookkeeping.
std::size_t GrantedBytes(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || value < 0) return 0;
  return static_cast<std::size_t>(value) / 2;
}

std::atomic<bool> g_buffer_warning_logged{false};
}  // namespace

std::string SocketBufferWarning(const SocketBuffers& buffers) {
  std::string capped;
  const auto add = [&](const char* what, std::size_t granted, const char* setting) {
    if (granted >= buffers.asked) return;
    if (!capped.empty()) capped += ", ";
    capped += std::string(what) + " " + std::to_string(granted) + " bytes (" + setting + ")";
  };
  add("receive", buffers.receive, "net.core.rmem_max");
  add("send", buffers.send, "net.core.wmem_max");
  if (capped.empty()) return capped;
  return "UDP socket buffers are smaller than the " + std::to_string(buffers.asked) +
         " bytes asked: " + capped +
         "; bursts may be dropped. Raise the kernel limits (packaging/chorvalix-sysctl.conf).";
}

struct UdpEndpoint::Impl : std::enable_shared_from_this<UdpEndpoint::Impl> {
  net::EventLoop* loop = nullptr;
  std::unique_ptr<udp::socket> socket;
  Handler handler;
  std::atomic<bool> active{false};
  bool receiving = false;  // the loop's thread only, once Open has armed the first wait
  SocketBuffers granted;

  void ArmWait() {
    socket->async_wait(udp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         // Cancelled, or stopped since it was armed: the endpoint is stopping.
                         if (ec || !self->receiving) return;
                         self->DrainThenWait();
                       });
  }

  // Drains the socket, then waits for it again. A socket that is still not empty after
  // kDrainRounds batches (a flood) lets the loop serve its other sockets and tasks first and
  // goes on after them: one server's traffic never holds up the others on its loop.
  void DrainThenWait() {
    if (Drain()) {
      asio::post(socket->get_executor(), [self = shared_from_this()] {
        if (self->receiving) self->DrainThenWait();
      });
      return;
    }
    ArmWait();
  }

  // Receive buffers for one batch, one set per loop thread (every socket of the loop drains
  // into it in turn, handing each datagram on before the next drain): a server costs no
  // buffer memory of its own while idle.
  struct ReceiveBatch {
    std::vector<std::array<std::uint8_t, kMaxDatagram + 1>> buffers{kBatch};
    std::array<mmsghdr, kBatch> headers{};
    std::array<iovec, kBatch> iovecs{};
    std::array<sockaddr_in, kBatch> sources{};
  };

  // True when the socket may still hold datagrams after kDrainRounds full batches.
  bool Drain() {
    thread_local ReceiveBatch batch;
    auto& [buffers, headers, iovecs, sources] = batch;
    for (int round = 0; round < kDrainRounds; ++round) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iovecs[i] = {buffers[i].data(), buffers[i].size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &iovecs[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &sources[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
      int n = ::recvmmsg(socket->native_handle(), headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return false;
      for (int i = 0; i < n; ++i) {
        std::size_t size = headers[static_cast<unsigned>(i)].msg_len;
        // Longer than the receive buffer: a truncated datagram would be relayed corrupt.
        if (size > kMaxDatagram ||
            (headers[static_cast<unsigned>(i)].msg_hdr.msg_flags & MSG_TRUNC)) {
          continue;
        }
        const sockaddr_in& from = sources[static_cast<unsigned>(i)];
        try {
          handler(std::span<const std::uint8_t>(buffers[static_cast<unsigned>(i)].data(), size),
                  from.sin_addr.s_addr, ntohs(from.sin_port));
        } catch (...) {
          // A bad datagram is lost, never the loop.
        }
      }
      if (static_cast<unsigned>(n) < kBatch) return false;
    }
    return true;
  }
};

UdpEndpoint::UdpEndpoint() : impl_(std::make_shared<Impl>()) {}

UdpEndpoint::~UdpEndpoint() {
  StopReceiving();
  Close();
}

bool UdpEndpoint::Open(net::EventLoop& loop, const std::string& bound_ip, std::uint16_t port,
                       Handler handler, std::size_t buffer_bytes) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::address_v4::any();
  if (!bound_ip.empty()) {
    address = asio::ip::make_address_v4(bound_ip, ec);
    if (ec) return false;
  }
  impl_->loop = &loop;
  impl_->socket = std::make_unique<udp::socket>(loop.Context());
  udp::socket& socket = *impl_->socket;
  socket.open(udp::v4(), ec);
  if (ec) return false;
  socket.bind(udp::endpoint(address, port), ec);
  if (ec) {
    socket.close(ec);
    return false;
  }
  socket.non_blocking(true, ec);
  // The kernel silently caps both sizes at its own maxima; an operator who is not told loses
  // voice in bursts without a clue.
  const int asked = static_cast<int>(std::min<std::size_t>(buffer_bytes, INT_MAX / 2));
  socket.set_option(asio::socket_base::receive_buffer_size(asked), ec);
  socket.set_option(asio::socket_base::send_buffer_size(asked), ec);
  const int fd = socket.native_handle();
  impl_->granted = {static_cast<std::size_t>(asked), GrantedBytes(fd, SO_RCVBUF),
                    GrantedBytes(fd, SO_SNDBUF)};
  if (std::string warning = SocketBufferWarning(impl_->granted);
      !warning.empty() && !g_buffer_warning_logged.exchange(true)) {
    base::Log(base::MessageType::kWarning, base::MessageDepth::kImportant, "SERVER", warning);
  }
  impl_->handler = std::move(handler);
  impl_->active = true;
  // The socket's waits are made and cancelled on the loop only.
  loop.RunAndWait([impl = impl_.get()] {
    impl->receiving = true;
    impl->ArmWait();
  });
  return true;
}

void UdpEndpoint::StopReceiving() {
  if (impl_->loop == nullptr || !impl_->active) return;
  impl_->active = false;
  // Serialised with the handler on the loop: once this has run, no drain is under way and
  // none follows (the cancelled wait's handler only returns).
  impl_->loop->RunAndWait([impl = impl_.get()] {
    impl->receiving = false;
    boost::system::error_code ec;
    if (impl->socket) impl->socket->cancel(ec);
  });
}

void UdpEndpoint::Close() {
  boost::system::error_code ec;
  if (impl_->socket && impl_->socket->is_open()) impl_->socket->close(ec);
}

bool UdpEndpoint::IsActive() const { return impl_->active; }

SocketBuffers UdpEndpoint::GrantedBuffers() const { return impl_->granted; }

int UdpEndpoint::NativeHandle() const {
  return impl_->socket && impl_->socket->is_open() ? impl_->socket->native_handle() : -1;
}

bool UdpEndpoint::SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ipv4_be,
                         std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ipv4_be;
  to.sin_port = htons(port);
  int fd = NativeHandle();
  if (fd < 0) return false;
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

std::size_t UdpEndpoint::SendBatch(std::span<const OutDatagram> datagrams) {
  const int fd = NativeHandle();
  if (fd < 0) return 0;
  // On the caller's stack: the senders and the thread serving voice write at the same time.
  struct Headers {
    std::array<mmsghdr, kSendBatch> send_headers;
    std::array<iovec, kSendBatch> send_iovecs;
    std::array<sockaddr_in, kSendBatch> destinations;
  } batch;
  std::size_t written = 0;
  std::size_t next = 0;
  while (next < datagrams.size()) {
    const auto count =
        static_cast<unsigned>(std::min<std::size_t>(kSendBatch, datagrams.size() - next));
    for (unsigned i = 0; i < count; ++i) {
      const OutDatagram& datagram = datagrams[next + i];
      sockaddr_in& to = batch.destinations[i];
      to = {};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = datagram.ipv4_be;
      to.sin_port = htons(datagram.port);
      // sendmmsg does not write through iov_base; the cast only meets the C interface.
      batch.send_iovecs[i] = {const_cast<std::uint8_t*>(datagram.bytes.data()),
                             datagram.bytes.size()};
      mmsghdr& header = batch.send_headers[i];
      header = {};
      header.msg_hdr.msg_name = &to;
      header.msg_hdr.msg_namelen = sizeof to;
      header.msg_hdr.msg_iov = &batch.send_iovecs[i];
      header.msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd, batch.send_headers.data(), count, 0);
    if (sent < 0 && errno == EINTR) continue;
    if (sent > 0) {
      written += static_cast<unsigned>(sent);
      next += static_cast<unsigned>(sent);
    } else {
      // The first datagram of this call was refused (sendmmsg reports a failure only for its
      // first message): it is lost, the rest go on.
      ++next;
    }
  }
  return written;
}

}  // namespace host
