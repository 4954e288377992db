#include "host/stats_sampler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/settings.h"
#include "base/test_ports.h"
#include "host/server_object.h"

namespace host {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using base::FreeUdpPort;

void SendDatagrams(std::uint16_t port, int count, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::vector<char> bytes(size, 'x');
  for (int i = 0; i < count; ++i) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

class StatsSamplerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("stats_sampler_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    base::Settings().ini_path = (dir_ / "server.ini").string();
    base::Settings().main.bound_to_ip = "127.0.0.1";
    ports_[0] = FreeUdpPort();
    ports_[1] = FreeUdpPort();
    std::ofstream(base::Settings().ini_path)
        << "[a]\nServerUDPPort=" << ports_[0] << "\n[b]\nServerUDPPort=" << ports_[1] << "\n";
    for (int i = 0; i < 2; ++i) {
      servers_[i] = std::make_shared<TServerObject>();
      ASSERT_TRUE(servers_[i]->Start(i == 0 ? "a" : "b", -1, nullptr));
    }
  }
  void TearDown() override {
    StopServer("");
    std::filesystem::remove_all(dir_);
  }

  // Waits (bounded) until server `i` has counted `packets` received datagrams.
  bool WaitForReceived(int i, std::uint32_t packets) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (steady_clock::now() < deadline) {
      {
        base::MutexLock lock(g_server_list_mutex);
        if (servers_[i]->ReadCounters()->packets_received >= packets) return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::uint16_t ports_[2] = {};
  ServerPtr servers_[2];
};

TEST_F(StatsSamplerTest, EachPassRecordsTheTrafficOfEveryRunningServer) {
  std::this_thread::sleep_for(milliseconds(5));  // a pass must come later than the start
  StatsSampler::SampleAll();
  ASSERT_EQ(servers_[0]->StatsSamples().size(), 1u);
  ASSERT_EQ(servers_[1]->StatsSamples().size(), 1u);

  // Datagrams that no connection owns are dropped, but the server has received them.
  SendDatagrams(ports_[0], 5, 30);
  ASSERT_TRUE(WaitForReceived(0, 5));
  std::this_thread::sleep_for(milliseconds(5));
  StatsSampler::SampleAll();
  const std::vector<StatsSample> samples = servers_[0]->StatsSamples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_GT(samples.back().packets_in_per_s, 0);
  EXPECT_GT(samples.back().bytes_in_per_s, 0);
  EXPECT_EQ(samples.back().players, 0u);
  EXPECT_EQ(servers_[0]->Stats().Totals().packets_received, 5u);
  EXPECT_EQ(servers_[0]->Stats().Totals().bytes_received, 150u);
  EXPECT_EQ(servers_[1]->Stats().Totals().packets_received, 0u);

  // A stopped server is skipped; a restarted one begins with an empty ring.
  StopServer("b");
  std::this_thread::sleep_for(milliseconds(5));
  StatsSampler::SampleAll();
  EXPECT_EQ(servers_[1]->StatsSamples().size(), 2u);
  EXPECT_EQ(servers_[0]->StatsSamples().size(), 3u);
  RestartServer("a");
  EXPECT_TRUE(servers_[0]->IsRunning());
  EXPECT_TRUE(servers_[0]->StatsSamples().empty());
  EXPECT_EQ(servers_[0]->Stats().Totals().packets_received, 0u);
}

// An idle server costs a pass its cell only: once a reading found it quiet, passes add zero
// samples to the cell's run and leave the server alone, until a datagram arrives; then the next
// pass reads it. Every pass still shows as a sample, and a stop writes the run into the ring.
TEST_F(StatsSamplerTest, QuietServersAreNotReadUntilADatagramArrives) {
  // Passes read until one finds the server quiet (its listener waiting); the pass after that
  // leaves its ring alone.
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  std::size_t in_ring = 0;
  for (;;) {
    std::this_thread::sleep_for(milliseconds(5));
    StatsSampler::SampleAll();
    const std::size_t now_in_ring = servers_[0]->Stats().Samples().size();
    if (now_in_ring == in_ring) break;
    in_ring = now_in_ring;
    ASSERT_LT(steady_clock::now(), deadline);
  }
  std::this_thread::sleep_for(milliseconds(5));
  StatsSampler::SampleAll();
  EXPECT_EQ(servers_[0]->Stats().Samples().size(), in_ring);
  std::vector<StatsSample> samples = servers_[0]->StatsSamples();
  ASSERT_EQ(samples.size(), in_ring + 2);
  EXPECT_LT(samples[in_ring].wall_ms, samples[in_ring + 1].wall_ms);
  EXPECT_EQ(samples.back().packets_in_per_s, 0);

  SendDatagrams(ports_[0], 3, 40);
  ASSERT_TRUE(WaitForReceived(0, 3));
  std::this_thread::sleep_for(milliseconds(5));
  StatsSampler::SampleAll();
  samples = servers_[0]->Stats().Samples();
  ASSERT_EQ(samples.size(), in_ring + 3);
  EXPECT_GT(samples.back().packets_in_per_s, 0);
  EXPECT_EQ(samples[in_ring].packets_in_per_s, 0);
  EXPECT_EQ(servers_[0]->Stats().Totals().bytes_received, 120u);

  // A stop writes the run out.
  while (servers_[1]->Stats().Samples().size() == servers_[1]->StatsSamples().size()) {
    ASSERT_LT(steady_clock::now(), deadline);
    std::this_thread::sleep_for(milliseconds(5));
    StatsSampler::SampleAll();
  }
  const std::size_t b_samples = servers_[1]->StatsSamples().size();
  StopServer("b");
  EXPECT_EQ(servers_[1]->Stats().Samples().size(), b_samples);
  EXPECT_EQ(servers_[1]->StatsSamples().size(), b_samples);
}

TEST_F(StatsSamplerTest, ThreadSamplesOnItsBeatAndStopsAtOnce) {
  steady_clock::time_point stop_asked;
  {
    StatsSampler sampler(milliseconds(20));
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (servers_[1]->StatsSamples().size() < 3 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_GE(servers_[1]->StatsSamples().size(), 3u);
    stop_asked = steady_clock::now();
  }
  EXPECT_LT(steady_clock::now() - stop_asked, milliseconds(500));

  // The default beat of one second does not hold up a stop either.
  {
    StatsSampler sampler;
    stop_asked = steady_clock::now();
  }
  EXPECT_LT(steady_clock::now() - stop_asked, milliseconds(500));
}

}  // namespace
}  // namespace host
