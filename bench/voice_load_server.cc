// Starting and stopping the children of the voice load generator: the real server binary in a
// folder of its own (its channels written to the database beforehand through the server's own
// channel records), and the minimal relay.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "storage/free_base.h"
#include "voice/channel_object.h"
#include "voice_load.h"

namespace voice_bench {
namespace {

constexpr char kServerId[] = "server_cfg Bench";
constexpr auto kReadyTimeout = std::chrono::seconds(15);

std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    Fail("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The channels as the server will load them: "Default" (the default channel) and "Room k".
void WriteChannels(const std::string& db_path, int channels) {
  storage::TFreeBase db;
  db.SetOpenFlag(storage::TFBOpenFlag::kCreateNotExists);
  db.SetFileName(db_path);
  db.SetActive(true);
  if (!db.Active()) Fail("cannot create " + db_path);
  voice::TChannels tree(kServerId);
  tree.CreateDefaultChannel();
  for (int i = 1; i < channels; ++i) {
    voice::TChannelObject channel;
    channel.name = base::String29(ChannelName(i));
    channel.max_users = 32000;
    if (tree.AddChannel(std::move(channel)) < 0) Fail("cannot add channel " + ChannelName(i));
  }
  if (!tree.SaveToDatabase(db)) Fail("cannot store the channels in " + db_path);
  db.SetActive(false);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string ChannelName(int index) {
  return index == 0 ? "Default" : "Room " + std::to_string(index);
}

std::uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }

void Fail(const std::string& message) {
  std::cerr << "bench_voice_load: " << message << std::endl;
  std::exit(2);
}

namespace {
int g_relay_cpu = -1;  // PinToCpus: the core every relay child runs on

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    Fail("cannot pin to core " + std::to_string(cpu));
  }
}
}  // namespace

void PinToCpus(int generator_cpu, int relay_cpu) {
  PinTo(generator_cpu);
  g_relay_cpu = relay_cpu;
}

void DetachChild() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::close_range(3, ~0U, 0);
  if (g_relay_cpu >= 0) PinTo(g_relay_cpu);
}

Child StartServer(const std::string& binary, std::uint16_t udp_port, int channels, int max_users,
                  int stats_interval_ms, int sender_threads) {
  char pattern[] = "/tmp/bench_voice_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  Child child;
  child.dir = pattern;
  std::filesystem::create_directory(child.dir + "/httpdocs");
  WriteChannels(child.dir + "/server.db", channels);
  {
    std::ofstream ini(child.dir + "/server.ini");
    ini << "[Main Config]\nHTTPServer Enabled=0\nHTTPServer Port=" << FreePort(SOCK_STREAM)
        << "\nTCPQueryPort=" << FreePort(SOCK_STREAM)
        << "\nExternalIPDectection=0\n";
    if (sender_threads >= 0) ini << "SenderThreads=" << sender_threads << "\n";
    ini << "[WebPost]\nEnabled=0\n[Servers]\n0=" << kServerId << "\n["
        << kServerId << "]\nServerUDPPort=" << udp_port << "\nServerMaxUsers=" << max_users << "\n";
  }
  const std::string log_path = child.dir + "/server.log";
  child.pid = ::fork();
  if (child.pid < 0) Fail("fork failed");
  if (child.pid == 0) {
    DetachChild();
    if (::chdir(child.dir.c_str()) != 0) std::_Exit(127);
    ::setenv("CHORVALIX_SHUTDOWN_GRACE_MS", "0", 1);
    if (stats_interval_ms >= 0) {
      ::setenv("CHORVALIX_STATS_INTERVAL_MS", std::to_string(stats_interval_ms).c_str(), 1);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::execl(binary.c_str(), binary.c_str(), "-ini=server.ini", "-db=server.db", "-log=server.log",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (ReadFile(log_path).find("Server startup finished") == std::string::npos) {
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      child.pid = -1;
      Fail("the server ended at start; its log:\n" + ReadFile(log_path));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      StopChild(child);
      Fail("the server never reported its start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return child;
}

void StopChild(Child& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {  // 10 s at most
      ended = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
    }
    child.pid = -1;
  }
  if (!child.dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(child.dir, ignored);
    child.dir.clear();
  }
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size()) {
    const std::size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return -1;
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the command name.
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace voice_bench
