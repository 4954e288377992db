#include "host/udp_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "base/log.h"

namespace host {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr unsigned kBatch = 32;      // datagrams taken per readiness wake-up
constexpr unsigned kSendBatch = 256;  // datagrams handed to one sendmmsg call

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

struct UdpEndpoint::Impl {
  asio::io_context io;
  udp::socket socket{io};
  Handler handler;
  std::jthread thread;
  std::atomic<bool> active{false};
  SocketBuffers granted;
  // Receive buffers for one batch, allocated once.
  std::vector<std::array<std::uint8_t, kMaxDatagram + 1>> buffers{kBatch};
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iovecs{};
  std::array<sockaddr_in, kBatch> sources{};

  void ArmWait() {
    socket.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the endpoint is stopping
      Drain();
      ArmWait();
    });
  }

  void Drain() {
    for (;;) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iovecs[i] = {buffers[i].data(), buffers[i].size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &iovecs[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &sources[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
      int n = ::recvmmsg(socket.native_handle(), headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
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
          // A bad datagram is lost, never the receive thread.
        }
      }
      if (static_cast<unsigned>(n) < kBatch) return;
    }
  }
};

UdpEndpoint::UdpEndpoint() : impl_(std::make_unique<Impl>()) {}

UdpEndpoint::~UdpEndpoint() {
  StopReceiving();
  Close();
}

bool UdpEndpoint::Open(const std::string& bound_ip, std::uint16_t port, Handler handler,
                       std::size_t buffer_bytes) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::address_v4::any();
  if (!bound_ip.empty()) {
    address = asio::ip::make_address_v4(bound_ip, ec);
    if (ec) return false;
  }
  impl_->socket.open(udp::v4(), ec);
  if (ec) return false;
  impl_->socket.bind(udp::endpoint(address, port), ec);
  if (ec) {
    impl_->socket.close(ec);
    return false;
  }
  impl_->socket.non_blocking(true, ec);
  // The kernel silently caps both sizes at its own maxima; an operator who is not told loses
  // voice in bursts without a clue.
  const int asked = static_cast<int>(std::min<std::size_t>(buffer_bytes, INT_MAX / 2));
  impl_->socket.set_option(asio::socket_base::receive_buffer_size(asked), ec);
  impl_->socket.set_option(asio::socket_base::send_buffer_size(asked), ec);
  const int fd = impl_->socket.native_handle();
  impl_->granted = {static_cast<std::size_t>(asked), GrantedBytes(fd, SO_RCVBUF),
                    GrantedBytes(fd, SO_SNDBUF)};
  if (std::string warning = SocketBufferWarning(impl_->granted);
      !warning.empty() && !g_buffer_warning_logged.exchange(true)) {
    base::Log(base::MessageType::kWarning, base::MessageDepth::kImportant, "SERVER", warning);
  }
  impl_->handler = std::move(handler);
  impl_->active = true;
  impl_->ArmWait();
  impl_->thread = std::jthread([this] {
    try {
      impl_->io.run();
    } catch (...) {
      // Nothing in the handlers throws past Drain; stopping is the only way out.
    }
  });
  return true;
}

void UdpEndpoint::StopReceiving() {
  if (!impl_->thread.joinable()) return;
  impl_->active = false;
  impl_->io.stop();
  impl_->thread.join();
}

void UdpEndpoint::Close() {
  boost::system::error_code ec;
  if (impl_->socket.is_open()) impl_->socket.close(ec);
}

bool UdpEndpoint::IsActive() const { return impl_->active; }

SocketBuffers UdpEndpoint::GrantedBuffers() const { return impl_->granted; }

int UdpEndpoint::NativeHandle() const {
  return impl_->socket.is_open() ? impl_->socket.native_handle() : -1;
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
  // On the caller's stack: the sender and the listener write at the same time.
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
