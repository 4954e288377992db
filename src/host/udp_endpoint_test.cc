#include "host/udp_endpoint.h"

#include <gtest/gtest.h>

#include <fstream>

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

  UdpEndpoint capped;
  ASSERT_TRUE(capped.Open("127.0.0.1", 0, ignore, too_much));
  SocketBuffers granted = capped.GrantedBuffers();
  EXPECT_EQ(granted.asked, too_much);
  EXPECT_EQ(granted.receive, rmem_max);
  EXPECT_EQ(granted.send, wmem_max);
  EXPECT_NE(SocketBufferWarning(granted).find("net.core.rmem_max"), std::string::npos);

  UdpEndpoint small;
  ASSERT_TRUE(small.Open("127.0.0.1", 0, ignore, 16384));
  EXPECT_GE(small.GrantedBuffers().receive, 16384u);
  EXPECT_EQ(SocketBufferWarning(small.GrantedBuffers()), "");
}

}  // namespace
}  // namespace host
