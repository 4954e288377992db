// bench_join_leave: a join storm and a leave storm against the real server over 127.0.0.1. For
// each client count it starts a fresh server, sends every client's login request in one burst (all
// logins in flight together), and times until the last client has received the last login step;
// every client acknowledges every command it gets, as a real client does. Once the scope notices
// have settled it reads the server's resident memory (per connected player), then every client
// quits at once: it reports the server's peak memory while the leave notices are queued and its
// memory 10 s after the last client was let go. bench/README.md has the commands.
//
// One thread: an epoll loop over every client socket. The loop's own cost per datagram is kept
// flat (state counts kept as clients change state, one recvmmsg per readable socket), since the
// generator shares the machine with the server and any work of its own that grows with the
// number of clients would show up as the server's.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/crc.h"
#include "voice_load.h"

namespace voice_bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t kCommand = 0xBEF0, kAck = 0xBEF1, kControl = 0xBEF4;
constexpr std::uint16_t kPing = 1, kLoginRequest = 3, kLoginReply = 4;
constexpr std::uint16_t kLoginStep3 = 5, kLoginStep6 = 8, kLeftScope = 101, kPlayerQuit = 300;
constexpr auto kStormTimeout = std::chrono::seconds(120);

// A storm that goes wrong: main stops the server (and shows its log's errors) before it exits.
class StormFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Error lines in a server log, and the first of them.
std::size_t ErrorLines(const std::string& path, std::string* first) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(",ERROR,") == std::string::npos) continue;
    if (count++ == 0) *first = line;
  }
  return count;
}

// Resident memory of a process in KiB, from /proc; 0 when unreadable.
long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Options {
  std::string server = CHORVALIX_SERVER_BINARY;
  std::vector<int> counts{250, 500, 1000};
  std::string nick;  // empty: every client asks for a guest name ("Guest<n>")
  double after = 10.0;
  double hold = 3.0;  // seconds between the last notice of the join and the steady reading
  bool leave = true;
};

// What a join storm looked like from the clients' side.
struct JoinFigures {
  double seconds = 0;           // until the last client got login step 6
  double last_reply = 0;        // until the last login reply came
  double last_list = 0;         // until the last client got the first packet of its lists
  std::size_t commands = 0;     // command packets received in that time, resends included
  std::size_t resent = 0;       // of which the server's retransmissions
  std::size_t our_resends = 0;  // login requests and step 3 sent again by the clients
};

struct Client {
  int fd = -1;
  std::uint32_t connection_id = 0;
  std::uint32_t player_id = 0;
  std::uint32_t control_sequence = 2;  // the server expects the client's pings from 3 on
  enum class State {
    kRequested,
    kStep3Sent,
    kLoggedIn,
    kQuitSent,
    kGone
  } state = State::kRequested;
  bool command_acked = false;  // the one command of ours in flight (step 3, then quit)
  bool list_begun = false;     // a command of its login lists has come (its step 3 was served)
  std::uint16_t resends = 0;
  Clock::time_point last_try{};
  Clock::time_point next_ping{};
};

class Storm {
 public:
  Storm(std::uint16_t port, int count, const Options& options) : options_(options) {
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(port);
    epoll_ = ::epoll_create1(0);
    for (std::size_t i = 0; i < kBatch; ++i) {
      parts_[i] = iovec{data_[i].data(), data_[i].size()};
      messages_[i].msg_hdr.msg_iov = &parts_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    clients_.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      c.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int buffer_size = 1 << 20;
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
      if (c.fd < 0 || ::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw StormFailed("cannot open a client socket (too many open files? raise ulimit -n)");
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    }
  }
  ~Storm() {
    for (Client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(epoll_);
  }

  // Every login request at once; returns when the last client got login step 6.
  JoinFigures Join() {
    const auto start = Clock::now();
    figures_ = JoinFigures{};
    for (Client& c : clients_) SendLoginRequest(c);
    while (logged_in_ < clients_.size()) {
      if (Clock::now() - start > kStormTimeout) {
        std::size_t requested = 0;
        for (const Client& c : clients_) requested += c.state == Client::State::kRequested;
        throw StormFailed("the join storm did not end within 120 s: " + std::to_string(logged_in_) +
                          " logged in, " + std::to_string(requested) + " without a login reply");
      }
      Poll(milliseconds(5));
      Retry();
    }
    figures_.seconds = Seconds(Clock::now() - start);
    figures_.last_reply = Seconds(last_reply_ - start);
    figures_.last_list = Seconds(last_list_ - start);
    return figures_;
  }

  // Keeps everyone acknowledging until no command has come for `quiet`.
  void Settle(Clock::duration quiet) {
    const auto deadline = Clock::now() + kStormTimeout;
    while (Clock::now() - last_command_ < quiet && Clock::now() < deadline) {
      Poll(milliseconds(10));
      Retry();
    }
  }

  // Keeps the players connected (acknowledging, pinging) for `span`.
  void Keep(std::chrono::duration<double> span) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
    while (Clock::now() < end) {
      Poll(milliseconds(10));
      Retry();
    }
  }

  // Every client quits at once and waits (acknowledging) for its own left-scope notice, then
  // goes. Samples the server's memory every 10 ms; returns the peak, and in `left_seconds` the
  // time until the last client was let go.
  long Leave(pid_t server, double* left_seconds) {
    const auto start = Clock::now();
    for (Client& c : clients_) {
      c.state = Client::State::kQuitSent;
      c.command_acked = false;
      c.resends = 0;
      SendQuit(c);
    }
    long peak = RssKib(server);
    auto next_sample = Clock::now();
    while (gone_ < clients_.size()) {
      if (Clock::now() - start > kStormTimeout) {
        throw StormFailed("the leave storm did not end within 120 s");
      }
      Poll(milliseconds(5));
      Retry();
      if (Clock::now() >= next_sample) {
        peak = std::max(peak, RssKib(server));
        next_sample += milliseconds(10);
      }
    }
    *left_seconds = Seconds(Clock::now() - start);
    return peak;
  }

 private:
  void SendTo(const Client& c, const std::uint8_t* data, std::size_t size) {
    ::sendto(c.fd, data, size, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }

  void SendLoginRequest(Client& c) {
    c.last_try = Clock::now();
    c.next_ping = c.last_try + milliseconds(3000);
    std::vector<std::uint8_t> request(180, 0);
    Put16(&request[0], kControl);
    Put16(&request[2], kLoginRequest);
    PutText(&request[20], "bench");
    PutText(&request[50], "linux");
    Put16(&request[80], 2);
    request[88] = 1;  // make the nickname unique
    PutText(&request[150], options_.nick);
    Sign(request, 16);
    SendTo(c, request.data(), request.size());
  }

  std::vector<std::uint8_t> Command(const Client& c, std::uint16_t code, std::uint32_t sequence,
                                    std::size_t size) {
    std::vector<std::uint8_t> packet(size, 0);
    Put16(&packet[0], kCommand);
    Put16(&packet[2], code);
    Put32(&packet[4], c.connection_id);
    Put32(&packet[8], c.player_id);
    Put32(&packet[12], sequence);
    Put16(&packet[16], c.resends);
    return packet;
  }
  void SendSigned(Client& c, std::vector<std::uint8_t>& packet) {
    Sign(packet, 20);
    SendTo(c, packet.data(), packet.size());
    c.last_try = Clock::now();
  }
  void SendStep3(Client& c) {
    std::vector<std::uint8_t> step3 = Command(c, kLoginStep3, 1, 116);
    PutText(&step3[26], ChannelName(0));
    SendSigned(c, step3);
  }
  void SendQuit(Client& c) {
    std::vector<std::uint8_t> quit = Command(c, kPlayerQuit, 2, 24);
    SendSigned(c, quit);
  }

  // Requests and our commands are resent as a real client does; pings keep the connections up.
  void Retry() {
    const auto now = Clock::now();
    if (now < next_retry_check_) return;
    next_retry_check_ = now + milliseconds(50);
    for (Client& c : clients_) {
      if (c.state == Client::State::kRequested && now - c.last_try > milliseconds(1000)) {
        ++figures_.our_resends;
        SendLoginRequest(c);
      } else if ((c.state == Client::State::kStep3Sent || c.state == Client::State::kQuitSent) &&
                 !c.command_acked && now - c.last_try > milliseconds(500)) {
        ++c.resends;
        ++figures_.our_resends;
        if (c.state == Client::State::kStep3Sent) {
          SendStep3(c);
        } else {
          SendQuit(c);
        }
      }
      if (c.player_id != 0 && c.state != Client::State::kGone && now >= c.next_ping) {
        c.next_ping = now + milliseconds(3000);
        std::vector<std::uint8_t> ping(20, 0);
        Put16(&ping[0], kControl);
        Put16(&ping[2], kPing);
        Put32(&ping[4], c.connection_id);
        Put32(&ping[8], c.player_id);
        Put32(&ping[12], ++c.control_sequence);
        Sign(ping, 16);
        SendTo(c, ping.data(), ping.size());
      }
    }
  }

  void Poll(milliseconds timeout) {
    std::array<epoll_event, 512> events;
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(timeout.count()));
    for (int i = 0; i < n; ++i) Drain(clients_[events[static_cast<std::size_t>(i)].data.u64]);
  }

  // Everything queued on the socket, in one call when it fits: asking again only to find the
  // socket empty would cost a system call per datagram.
  void Drain(Client& c) {
    for (;;) {
      if (c.state == Client::State::kGone) return;
      const int got = ::recvmmsg(c.fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        if (c.state == Client::State::kGone) return;
        Handle(c, data_[i].data(), messages_[i].msg_len);
      }
      if (static_cast<std::size_t>(got) < kBatch) return;
    }
  }

  void Handle(Client& c, const std::uint8_t* data, std::size_t size) {
    if (size < 16) return;
    switch (Get16(data)) {
      case kCommand: {
        if (size < 24) break;
        last_command_ = Clock::now();
        ++figures_.commands;
        if (Get16(data + 16) != 0) ++figures_.resent;
        std::uint8_t ack[16];
        Put16(ack, kAck);
        Put16(ack + 2, Get16(data + 16));
        Put32(ack + 4, c.connection_id);
        Put32(ack + 8, c.player_id);
        Put32(ack + 12, Get32(data + 12));
        SendTo(c, ack, sizeof ack);
        const std::uint16_t code = Get16(data + 2);
        if (!c.list_begun && c.state == Client::State::kStep3Sent) {
          c.list_begun = true;
          last_list_ = Clock::now();
        }
        if (code == kLoginStep6 && c.state == Client::State::kStep3Sent) {
          c.state = Client::State::kLoggedIn;
          ++logged_in_;
        } else if (code == kLeftScope && size >= 28 && Get32(data + 24) == c.player_id &&
                   c.state == Client::State::kQuitSent) {
          // Our own farewell: the client is gone and reads no more.
          c.state = Client::State::kGone;
          ++gone_;
          ::close(c.fd);
          c.fd = -1;
        }
        break;
      }
      case kAck:
        c.command_acked = true;
        break;
      case kControl:
        if (Get16(data + 2) == kLoginReply && size >= 116 && c.state == Client::State::kRequested) {
          std::int32_t result = 0;
          std::memcpy(&result, data + 88, 4);
          if (result != 1) throw StormFailed("login refused with result " + std::to_string(result));
          last_reply_ = Clock::now();
          c.connection_id = Get32(data + 108);
          c.player_id = Get32(data + 112);
          c.state = Client::State::kStep3Sent;
          c.command_acked = false;
          c.resends = 0;
          SendStep3(c);
        }
        break;
      default:
        break;
    }
  }

  const Options& options_;
  sockaddr_in server_{};
  int epoll_ = -1;
  std::vector<Client> clients_;
  Clock::time_point last_command_ = Clock::now();
  Clock::time_point next_retry_check_{};
  Clock::time_point last_reply_{};
  Clock::time_point last_list_{};
  std::size_t logged_in_ = 0, gone_ = 0;  // clients in these states
  JoinFigures figures_;
  // Drain's receive batch.
  static constexpr std::size_t kBatch = 16;
  std::array<std::array<std::uint8_t, 2048>, kBatch> data_;
  std::array<iovec, kBatch> parts_;
  std::array<mmsghdr, kBatch> messages_{};
};

void Usage() {
  std::cout << "bench_join_leave [options]\n"
               "  --clients=N[,N...]  client counts, a fresh server for each (250,500,1000)\n"
               "  --nick=NAME         nickname asked for (default empty: guest names)\n"
               "  --hold=SEC          steady memory read this long after the join settled (3)\n"
               "  --after=SEC         memory read this long after the last client left (10)\n"
               "  --no-leave          the join storm only\n"
               "  --server=PATH       the server binary (default: the one of this build)\n";
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    try {
      if (key == "--server") {
        o.server = value;
      } else if (key == "--clients") {
        o.counts.clear();
        std::stringstream list(value);
        for (std::string part; std::getline(list, part, ',');) o.counts.push_back(std::stoi(part));
      } else if (key == "--nick") {
        o.nick = value;
      } else if (key == "--after") {
        o.after = std::stod(value);
      } else if (key == "--hold") {
        o.hold = std::stod(value);
      } else if (key == "--no-leave") {
        o.leave = false;
      } else {
        Usage();
        std::exit(key == "--help" || key == "-h" ? 0 : 2);
      }
    } catch (const std::exception&) {
      Fail("bad value in " + arg);
    }
  }
  if (o.counts.empty() || o.after < 0 || o.hold < 0 ||
      std::any_of(o.counts.begin(), o.counts.end(), [](int n) { return n < 1 || n > 30000; })) {
    Usage();
    Fail("bad options");
  }
  return o;
}

}  // namespace
}  // namespace voice_bench

int main(int argc, char** argv) {
  using namespace voice_bench;
  const Options options = ParseOptions(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: the pid is for profiling
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  double previous = 0;
  for (const int count : options.counts) {
    const std::uint16_t port = FreeUdpPort();
    Child server = StartServer(options.server, port, 1, count + 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long empty_kib = RssKib(server.pid);
    std::printf("server pid %d\n", static_cast<int>(server.pid));
    std::fflush(stdout);
    std::string failure;
    try {
      Storm storm(port, count, options);
      const double server_cpu = ProcessCpuSeconds(server.pid), own_cpu = OwnCpuSeconds();
      const JoinFigures figures = storm.Join();
      const double join = figures.seconds;
      std::printf("%d clients: all logged in after %.3f s", count, join);
      if (previous > 0) std::printf(" (%.2fx the previous count)", join / previous);
      std::printf("\n");
      std::printf(
          "  last login reply after %.3f s, last login list begun after %.3f s; %zu commands "
          "received (%zu of them resent), %zu "
          "requests resent by the clients; CPU: server %.2f s, generator %.2f s\n",
          figures.last_reply, figures.last_list, figures.commands, figures.resent,
          figures.our_resends, ProcessCpuSeconds(server.pid) - server_cpu,
          OwnCpuSeconds() - own_cpu);
      previous = join;
      storm.Settle(std::chrono::seconds(1));
      storm.Keep(std::chrono::duration<double>(options.hold));
      const long steady = RssKib(server.pid);
      std::printf("  server memory: %ld KiB empty, %ld KiB with %d players (%.1f KiB a player)\n",
                  empty_kib, steady, count,
                  static_cast<double>(steady - empty_kib) / static_cast<double>(count));
      if (options.leave) {
        double left = 0;
        const long peak = storm.Leave(server.pid, &left);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, options.after)));
        const long after = RssKib(server.pid);
        std::printf(
            "  leave: all let go after %.3f s; peak %ld KiB (%+.1f MiB over steady), %.0f s later "
            "%ld KiB (%+.1f MiB over steady)\n",
            left, peak, static_cast<double>(peak - steady) / 1024.0, options.after, after,
            static_cast<double>(after - steady) / 1024.0);
      }
    } catch (const StormFailed& error) {
      failure = error.what();
    }
    std::string first_error;
    if (const std::size_t errors = ErrorLines(server.dir + "/server.log", &first_error)) {
      std::printf("  server log: %zu errors, the first: %s\n", errors, first_error.c_str());
    }
    StopChild(server);
    if (!failure.empty()) Fail(failure);
    std::fflush(stdout);
  }
  return 0;
}
