#include "host/udp_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "net/event_loops.h"

namespace host {
namespace {

TEST(SocketBufferWarningTest, NamesEachCappedSetting) {
  struct Case {
    const char* name;
    SocketBuffers buffers;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"BothGranted", {4194304, 4194304, 8388608}, {}, {}},
      {"ReceiveCapped",
       {4194304, 212992, 4194304},
       {"receive 212992 bytes (net.core.rmem_max)", "4194304 bytes asked"},
       {"wmem_max"}},
      {"BothCapped",
       {4194304, 212992, 212992},
       {"net.core.rmem_max", "net.core.wmem_max", "packaging/chorvalix-sysctl.conf"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string warning = SocketBufferWarning(c.buffers);
    EXPECT_EQ(warning.empty(), c.present.empty());
    for (const std::string& text : c.present) EXPECT_NE(warning.find(text), std::string::npos);
    for (const std::string& text : c.absent) EXPECT_EQ(warning.find(text), std::string::npos);
  }
}

std::size_t KernelLimit(const char* file) {
  std::ifstream in(file);
  std::size_t value = 0;
  in >> value;
  return value;
}

// The sizes are read back from the socket, not assumed from the request.
TEST(UdpEndpointTest, ReadsBackTheBufferSizesTheKernelGranted) {
  const std::size_t rmem_max = KernelLimit("/proc/sys/net/core/rmem_max");
  const std::size_t wmem_max = KernelLimit("/proc/sys/net/core/wmem_max");
  if (rmem_max == 0 || wmem_max == 0) GTEST_SKIP() << "the kernel limits are not readable here";
  const std::size_t too_much = std::max(rmem_max, wmem_max) * 4;
  const auto ignore = [](std::span<const std::uint8_t>, std::uint32_t, std::uint16_t) {};

  net::EventLoop loop;
  UdpEndpoint capped;
  ASSERT_TRUE(capped.Open(loop, "127.0.0.1", 0, ignore, too_much));
  SocketBuffers granted = capped.GrantedBuffers();
  EXPECT_EQ(granted.asked, too_much);
  EXPECT_EQ(granted.receive, rmem_max);
  EXPECT_EQ(granted.send, wmem_max);
  EXPECT_NE(SocketBufferWarning(granted).find("net.core.rmem_max"), std::string::npos);

  UdpEndpoint small;
  ASSERT_TRUE(small.Open(loop, "127.0.0.1", 0, ignore, 16384));
  EXPECT_GE(small.GrantedBuffers().receive, 16384u);
  EXPECT_EQ(SocketBufferWarning(small.GrantedBuffers()), "");
}

std::uint16_t LocalPort(const UdpEndpoint& endpoint) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(endpoint.NativeHandle(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Many sockets share one loop: each gets its own datagrams, and once one stops receiving its
// handler is never called again while the others go on.
TEST(UdpEndpointTest, SocketsOnOneLoopReceiveApartAndStopApart) {
  net::EventLoop loop;
  constexpr int kSockets = 3;
  std::atomic<int> received[kSockets] = {};
  std::unique_ptr<UdpEndpoint> endpoints[kSockets];
  for (int i = 0; i < kSockets; ++i) {
    endpoints[i] = std::make_unique<UdpEndpoint>();
    ASSERT_TRUE(endpoints[i]->Open(
        loop, "127.0.0.1", 0,
        [&received, i](std::span<const std::uint8_t>, std::uint32_t, std::uint16_t) {
          ++received[i];
        }));
  }
  std::uint16_t ports[kSockets] = {};
  for (int i = 0; i < kSockets; ++i) ports[i] = LocalPort(*endpoints[i]);
  UdpEndpoint client;
  ASSERT_TRUE(client.Open(loop, "127.0.0.1", 0, [](auto, auto, auto) {}));
  const std::uint8_t bytes[] = {1, 2, 3};
  const std::uint32_t localhost = htonl(INADDR_LOOPBACK);
  const auto send_to_each = [&](int copies) {
    for (int i = 0; i < kSockets; ++i) {
      for (int c = 0; c < copies * (i + 1); ++c) {
        client.SendTo(bytes, localhost, ports[i]);
      }
    }
  };
  const auto wait_for = [&](int i, int count) {
    for (int tries = 0; tries < 1000 && received[i] < count; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return received[i].load();
  };
  send_to_each(2);
  for (int i = 0; i < kSockets; ++i) EXPECT_EQ(wait_for(i, 2 * (i + 1)), 2 * (i + 1)) << i;

  endpoints[1]->StopReceiving();
  send_to_each(1);
  EXPECT_EQ(wait_for(0, 3), 3);
  EXPECT_EQ(wait_for(2, 9), 9);
  EXPECT_EQ(received[1], 4);  // nothing after the stop
  endpoints[1].reset();       // a stopped endpoint goes while the loop serves the others
  send_to_each(1);
  EXPECT_EQ(wait_for(2, 12), 12);
}

}  // namespace
}  // namespace host
