// bench_voice_load: the voice load generator. It logs N real protocol clients in to the server
// over 127.0.0.1 (each with its own socket, as a real client has), lets S of them speak at R
// packets per second with P-byte payloads that carry a send timestamp, and reports deliveries per
// second, loss and relay latency p50/p99. The same generator then drives the minimal relay with
// the same clients, groups and speakers, so the report gives the server's throughput as a share
// of that floor cost. bench/README.md has the commands.
//
// One thread: an epoll loop over every client socket and a timerfd for the speaking schedule.
// Latency is taken from the kernel's receive timestamp (SO_TIMESTAMPNS) minus the timestamp
// written into the payload just before sending, so the generator's own delays in reading do not
// count against the relay.
#include "voice_load.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/crc.h"

namespace voice_bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

constexpr std::uint16_t kCommand = 0xBEF0, kAck = 0xBEF1, kClientVoice = 0xBEF2,
                        kServerVoice = 0xBEF3, kControl = 0xBEF4;
constexpr std::uint16_t kPing = 1, kLoginRequest = 3, kLoginReply = 4;
constexpr std::uint16_t kLoginStep3 = 5, kLoginStep6 = 8;
constexpr std::uint16_t kPlayerLeft = 101, kLeftTimedOut = 3;  // the left-scope notice, reason
constexpr std::uint32_t kMagic = 0x42565843;  // "CXVB": a payload of this generator
constexpr std::size_t kPayloadHeader = 16;    // magic u32, packet id u32, send time u64 (ns)
constexpr unsigned kReadBatch = 32;

// ---------------------------------------------------------------------------- little helpers

void Put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t RealtimeNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(now.tv_nsec);
}

double Seconds(Clock::duration d) { return duration<double>(d).count(); }

// ------------------------------------------------------------------------------------ options

struct Options {
  std::string server = CHORVALIX_SERVER_BINARY;
  std::string relay = "both";  // ours, floor or both
  int clients = 100;
  int channels = 1;
  int speakers = 5;
  int rate = 50;
  int payload = 60;
  double warmup = 1.0;
  double seconds = 5.0;
  // Saturation: speakers from `from`, adding `step`, until loss exceeds `loss_limit`.
  bool saturate = false;
  int from = 1;
  int step = 1;
  int to = 200;
  double loss_limit = 0.0;  // percent
  // The saturation figure counts only steps whose p50 latency stays under this (milliseconds).
  double p50_limit = 5.0;
  bool timeline = false;    // print the worst latency of every tenth of a second
  // Sampling on vs off: `repeat` rounds of the same load against the server with its statistics
  // sampler off and on (beat `sample_interval` ms), in alternating order.
  bool sampling = false;
  int repeat = 5;
  int sample_interval = 1000;
  int sender_threads = -1;  // written into the server's ini when not negative
  int login_flood = 0;      // login requests per second sent through the lead-in and window
  // Both relays `rounds` times, each round in the other order than the last, every run against
  // a fresh relay; the ratios of each round and their medians.
  int rounds = 1;
  bool pin = false;
};

void Usage() {
  std::cout
      << "bench_voice_load [options]\n"
         "  --relay=ours|floor|both   which relay to drive (default both, ours first)\n"
         "  --server=PATH             the server binary (default: the one of this build)\n"
         "  --clients=N --channels=C  N clients spread evenly over C channels (100, 1)\n"
         "  --speakers=S --rate=R     S speakers, one per channel in turn, R packets/s each (5, "
         "50)\n"
         "  --payload=P               voice bytes per packet, at least 16 (60)\n"
         "  --warmup=SEC --seconds=SEC  unmeasured lead-in, measured window (1, 5)\n"
         "  --saturate --from=A --step=B --to=C --loss-limit=PCT\n"
         "                            add speakers A, A+B, ... up to C until loss exceeds PCT (0)\n"
         "  --p50-limit=MS            saturation counts steps with p50 under MS only (5)\n"
         "  --timeline                the worst latency of every tenth of a second of the window\n"
         "  --sampling --repeat=N --sample-interval=MS\n"
         "                            our relay with its statistics sampler off and on (beat MS,\n"
         "                            1000), N rounds in alternating order (5); medians\n"
         "  --login-flood=RATE        meanwhile RATE login requests/s from one more socket (ours)\n"
         "  --rounds=N                with --relay=both: N rounds of both relays in alternating\n"
         "                            order, the ratios of each round and their medians (1)\n"
         "  --sender-threads=N        \"SenderThreads\" of our server (default: not set, one per\n"
         "                            core less one)\n"
         "  --pin                     the generator on core 0, each relay on core 1\n";
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    try {
      if (key == "--server")
        o.server = value;
      else if (key == "--relay")
        o.relay = value;
      else if (key == "--clients")
        o.clients = std::stoi(value);
      else if (key == "--channels")
        o.channels = std::stoi(value);
      else if (key == "--speakers")
        o.speakers = std::stoi(value);
      else if (key == "--rate")
        o.rate = std::stoi(value);
      else if (key == "--payload")
        o.payload = std::stoi(value);
      else if (key == "--warmup")
        o.warmup = std::stod(value);
      else if (key == "--seconds")
        o.seconds = std::stod(value);
      else if (key == "--saturate")
        o.saturate = true;
      else if (key == "--from")
        o.from = std::stoi(value);
      else if (key == "--step")
        o.step = std::stoi(value);
      else if (key == "--to")
        o.to = std::stoi(value);
      else if (key == "--loss-limit")
        o.loss_limit = std::stod(value);
      else if (key == "--p50-limit")
        o.p50_limit = std::stod(value);
      else if (key == "--timeline")
        o.timeline = true;
      else if (key == "--sampling")
        o.sampling = true;
      else if (key == "--repeat")
        o.repeat = std::stoi(value);
      else if (key == "--sample-interval")
        o.sample_interval = std::stoi(value);
      else if (key == "--sender-threads")
        o.sender_threads = std::stoi(value);
      else if (key == "--login-flood")
        o.login_flood = std::stoi(value);
      else if (key == "--rounds")
        o.rounds = std::stoi(value);
      else if (key == "--pin")
        o.pin = true;
      else {
        Usage();
        std::exit(key == "--help" || key == "-h" ? 0 : 2);
      }
    } catch (const std::exception&) {
      Fail("bad value in " + arg);
    }
  }
  if (o.clients < 2 || o.channels < 1 || o.channels > o.clients || o.rate < 1 ||
      o.payload < static_cast<int>(kPayloadHeader) || o.payload > 1400 || o.speakers < 1 ||
      o.seconds <= 0 || o.step < 1 || o.from < 1 || o.relay.empty() || o.repeat < 1 ||
      o.sample_interval < 1 || o.login_flood < 0 || o.rounds < 1 ||
      (o.rounds > 1 && (o.relay != "both" || o.saturate || o.sampling)) ||
      (o.relay != "ours" && o.relay != "floor" && o.relay != "both")) {
    Usage();
    Fail("bad options");
  }
  return o;
}

// --------------------------------------------------------------------------------- generator

enum class Mode { kProtocol, kFloor };

struct Client {
  int fd = -1;
  int group = 0;
  sockaddr_in local{};
  // Protocol state.
  std::uint32_t connection_id = 0;
  std::uint32_t player_id = 0;
  std::uint32_t control_sequence = 2;  // the server expects the client's pings from 3 on
  std::uint16_t voice_counter = 0;
  enum class State { kIdle, kRequested, kStep3Sent, kLoggedIn } state = State::kIdle;
  bool step3_acked = false;
  std::uint16_t step3_resends = 0;
  Clock::time_point last_try{};
  Clock::time_point next_ping{};
};

struct Sent {
  std::uint64_t send_ns = 0;
  std::uint32_t fanout = 0;
  std::uint32_t received = 0;
  int group = 0;
  int speaker = 0;
  bool measured = false;
};

struct Result {
  double seconds = 0;
  std::uint64_t sent = 0;
  std::uint64_t expected = 0;
  std::uint64_t delivered = 0;
  std::uint64_t misdelivered = 0;  // to a client outside the speaker's group, or to the speaker
  std::uint64_t duplicates = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double relay_cpu = 0;  // share of one core used by the relay process in the window
  double gen_cpu = 0;
  std::uint64_t flood_sent = 0;  // login requests of the flood
  std::uint64_t timed_out = 0;   // our players the relay reported as timed out
  double LossPercent() const {
    return expected == 0 ? 0.0
                         : 100.0 * static_cast<double>(expected - std::min(expected, delivered)) /
                               static_cast<double>(expected);
  }
  double DeliveriesPerSecond() const { return static_cast<double>(delivered) / seconds; }
};

class Generator {
 public:
  Generator(Mode mode, std::uint16_t relay_port, const Options& options)
      : mode_(mode), options_(options) {
    relay_.sin_family = AF_INET;
    relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay_.sin_port = htons(relay_port);
    epoll_ = ::epoll_create1(0);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kTimerTag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &event);
    group_size_.assign(static_cast<std::size_t>(options.channels), 0);
    for (int i = 0; i < options.clients; ++i) AddClient(i % options.channels);
    if (mode == Mode::kProtocol && options.login_flood > 0) {
      // Replies to the flood are not read: a small receive buffer lets the kernel drop them.
      flood_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      const int small = 4096;
      ::setsockopt(flood_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      // The flood's request: no nickname, so the server refuses each login, after registering
      // a connection that lingers for the pre-connected time-out.
      flood_request_.assign(180, 0);
      Put16(&flood_request_[0], kControl);
      Put16(&flood_request_[2], kLoginRequest);
      PutText(&flood_request_[20], "flood");
      PutText(&flood_request_[50], "linux");
      Put16(&flood_request_[80], 2);
      Sign(flood_request_, 16);
    }
    for (unsigned i = 0; i < kReadBatch; ++i) {
      iov_[i] = {buffers_[i].data(), buffers_[i].size()};
    }
  }

  ~Generator() {
    for (Client& c : clients_) ::close(c.fd);
    if (flood_fd_ >= 0) ::close(flood_fd_);
    ::close(timer_);
    ::close(epoll_);
  }

  // Logs every client in (protocol) or registers it (floor); exits the process on failure.
  void Connect() {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(120);
    std::size_t next = 0, done = 0, inflight = 0;
    while (done < clients_.size()) {
      if (Clock::now() > deadline) Fail("clients could not all log in within 120 s");
      while (next < clients_.size() && inflight < kLoginsInFlight) {
        Begin(clients_[next++]);
        ++inflight;
      }
      Poll(milliseconds(2));
      const auto now = Clock::now();
      done = 0;
      inflight = 0;
      for (Client& c : clients_) {
        if (c.state == Client::State::kLoggedIn) {
          ++done;
        } else if (c.state != Client::State::kIdle) {
          ++inflight;
          if (now - c.last_try > milliseconds(400)) Retry(c);
        }
      }
      KeepAlive();
    }
    // Let the last acknowledgements land and the scope notices of the last logins settle.
    Pump(milliseconds(500));
    connect_seconds_ = Seconds(Clock::now() - start);
  }

  double ConnectSeconds() const { return connect_seconds_; }

  // One measured run: `speakers` clients speak at the configured rate through a lead-in and the
  // measured window, then the generator listens for late packets.
  Result Run(int speakers, pid_t relay_pid) {
    id_base_ += static_cast<std::uint32_t>(sent_.size());  // late packets of earlier runs drop out
    sent_.clear();
    latencies_.clear();
    misdelivered_ = duplicates_ = 0;
    timed_out_players_.clear();
    std::uint64_t flood_sent = 0;
    std::vector<int> speaking;
    for (int j = 0; j < speakers; ++j) {
      // Speaker j: the (j / channels)-th client of channel j % channels.
      const int index = (j % options_.channels) + (j / options_.channels) * options_.channels;
      if (index >= static_cast<int>(clients_.size())) Fail("more speakers than clients");
      speaking.push_back(index);
    }
    const auto period = duration<double>(1.0 / options_.rate);
    const auto start = Clock::now() + milliseconds(20);
    const auto window_start =
        start + std::chrono::duration_cast<Clock::duration>(duration<double>(options_.warmup));
    const auto window_end = window_start + std::chrono::duration_cast<Clock::duration>(
                                               duration<double>(options_.seconds));
    // Speaker j sends at start + (k + j / S) * period; the next due send is kept per speaker.
    std::vector<Clock::time_point> due(speaking.size());
    for (std::size_t j = 0; j < due.size(); ++j) {
      due[j] = start + std::chrono::duration_cast<Clock::duration>(
                           period * (static_cast<double>(j) / static_cast<double>(speakers)));
    }
    double relay_cpu_start = 0, gen_cpu_start = 0;
    bool window_open = false;
    while (true) {
      const auto now = Clock::now();
      if (!window_open && now >= window_start) {
        window_open = true;
        window_start_ns_ = RealtimeNs();
        worst_by_tenth_.clear();
        relay_cpu_start = ProcessCpuSeconds(relay_pid);
        gen_cpu_start = OwnCpuSeconds();
      }
      if (now >= window_end) break;
      Clock::time_point next = window_end;
      if (flood_fd_ >= 0 && now >= start) {
        const auto target = static_cast<std::uint64_t>(Seconds(now - start) * options_.login_flood);
        for (; flood_sent < target; ++flood_sent) {
          ::sendto(flood_fd_, flood_request_.data(), flood_request_.size(), 0,
                   reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_);
        }
        next = std::min(next, now + milliseconds(1));
      }
      for (std::size_t j = 0; j < due.size(); ++j) {
        while (due[j] <= now) {
          SendVoice(speaking[j], due[j] >= window_start);
          due[j] += std::chrono::duration_cast<Clock::duration>(period);
        }
        next = std::min(next, due[j]);
      }
      ArmTimer(next);
      Poll(milliseconds(100));
      KeepAlive();
    }
    Result result;
    result.seconds = options_.seconds;
    result.relay_cpu = (ProcessCpuSeconds(relay_pid) - relay_cpu_start) / options_.seconds;
    result.gen_cpu = (OwnCpuSeconds() - gen_cpu_start) / options_.seconds;
    Pump(milliseconds(500));  // late packets still count as delivered; their latency tells
    for (const Sent& s : sent_) {
      if (!s.measured) continue;
      ++result.sent;
      result.expected += s.fanout;
      result.delivered += std::min(s.received, s.fanout);
      if (s.received > s.fanout) result.duplicates += s.received - s.fanout;
    }
    result.misdelivered = misdelivered_;
    result.flood_sent = flood_sent;
    result.timed_out = timed_out_players_.size();
    if (options_.timeline) {
      std::printf("worst latency per 0.1 s (ms):");
      for (const std::uint64_t worst : worst_by_tenth_)
        std::printf(" %.1f", static_cast<double>(worst) / 1e6);
      std::printf("\n");
    }
    result.duplicates += duplicates_;
    if (!latencies_.empty()) {
      auto at = [&](double q) {
        const auto k = static_cast<std::size_t>(q * static_cast<double>(latencies_.size() - 1));
        std::nth_element(latencies_.begin(), latencies_.begin() + static_cast<std::ptrdiff_t>(k),
                         latencies_.end());
        return static_cast<double>(latencies_[k]) / 1e6;
      };
      result.p50_ms = at(0.50);
      result.p99_ms = at(0.99);
      result.max_ms =
          static_cast<double>(*std::max_element(latencies_.begin(), latencies_.end())) / 1e6;
    }
    return result;
  }

  // Between runs: keeps the connections alive and drains whatever is still arriving.
  void Pump(Clock::duration span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      Poll(milliseconds(10));
      KeepAlive();
    }
  }

 private:
  static constexpr std::uint64_t kTimerTag = ~0ull;
  static constexpr std::size_t kLoginsInFlight = 32;

  void AddClient(int group) {
    Client c;
    c.group = group;
    c.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    c.local.sin_family = AF_INET;
    c.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    const int buffer_size = 1 << 20;
    ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    socklen_t size = sizeof c.local;
    if (c.fd < 0 || ::bind(c.fd, reinterpret_cast<sockaddr*>(&c.local), sizeof c.local) != 0 ||
        ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&c.local), &size) != 0) {
      Fail("cannot open a client socket (too many open files? raise ulimit -n)");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = clients_.size();
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    ++group_size_[static_cast<std::size_t>(group)];
    clients_.push_back(c);
  }

  void SendTo(const Client& c, const std::uint8_t* data, std::size_t size) {
    ::sendto(c.fd, data, size, 0, reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_);
  }

  void Begin(Client& c) {
    c.last_try = Clock::now();
    c.next_ping = c.last_try + milliseconds(3000);
    if (mode_ == Mode::kFloor) {
      std::uint8_t reg[7] = {'R', 'E', 'G'};
      Put32(reg + 3, static_cast<std::uint32_t>(c.group));
      SendTo(c, reg, sizeof reg);
      c.state = Client::State::kRequested;
      return;
    }
    std::vector<std::uint8_t> request(180, 0);
    Put16(&request[0], kControl);
    Put16(&request[2], kLoginRequest);
    PutText(&request[20], "bench");
    PutText(&request[50], "linux");
    Put16(&request[80], 2);
    request[88] = 1;  // make the nickname unique
    PutText(&request[150], "load" + std::to_string(&c - clients_.data()));
    Sign(request, 16);
    SendTo(c, request.data(), request.size());
    c.state = Client::State::kRequested;
  }

  void SendStep3(Client& c) {
    std::vector<std::uint8_t> step3(116, 0);
    Put16(&step3[0], kCommand);
    Put16(&step3[2], kLoginStep3);
    Put32(&step3[4], c.connection_id);
    Put32(&step3[8], c.player_id);
    Put32(&step3[12], 1);
    Put16(&step3[16], c.step3_resends);
    PutText(&step3[26], ChannelName(c.group));
    Sign(step3, 20);
    SendTo(c, step3.data(), step3.size());
    c.last_try = Clock::now();
  }

  void Retry(Client& c) {
    if (c.state == Client::State::kRequested) {
      Begin(c);  // the login request and the registration are not reliable: ask again
    } else if (c.state == Client::State::kStep3Sent && !c.step3_acked) {
      ++c.step3_resends;
      SendStep3(c);
    }
  }

  void KeepAlive() {
    if (mode_ != Mode::kProtocol) return;
    const auto now = Clock::now();
    if (now < next_keep_alive_check_) return;
    next_keep_alive_check_ = now + milliseconds(50);
    for (Client& c : clients_) {
      if (c.player_id == 0 || now < c.next_ping) continue;
      c.next_ping = now + milliseconds(3000);
      std::vector<std::uint8_t> packet(20, 0);
      Put16(&packet[0], kControl);
      Put16(&packet[2], kPing);
      Put32(&packet[4], c.connection_id);
      Put32(&packet[8], c.player_id);
      Put32(&packet[12], ++c.control_sequence);
      Sign(packet, 16);
      SendTo(c, packet.data(), packet.size());
    }
  }

  void SendVoice(int index, bool measured) {
    Client& c = clients_[static_cast<std::size_t>(index)];
    const std::size_t header = mode_ == Mode::kProtocol ? 16 : 0;
    std::uint8_t packet[1500] = {};
    if (mode_ == Mode::kProtocol) {
      Put16(packet, kClientVoice);
      Put32(packet + 4, c.connection_id);
      Put32(packet + 8, c.player_id);
      Put16(packet + 12, ++c.voice_counter);
    }
    Sent record;
    record.fanout = static_cast<std::uint32_t>(group_size_[static_cast<std::size_t>(c.group)] - 1);
    record.group = c.group;
    record.speaker = index;
    record.measured = measured;
    Put32(packet + header, kMagic);
    Put32(packet + header + 4, id_base_ + static_cast<std::uint32_t>(sent_.size()));
    record.send_ns = RealtimeNs();
    Put64(packet + header + 8, record.send_ns);
    sent_.push_back(record);
    SendTo(c, packet, header + static_cast<std::size_t>(options_.payload));
  }

  void ArmTimer(Clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr);
  }

  // Waits up to `timeout` for readiness and reads every ready socket dry.
  void Poll(milliseconds timeout) {
    std::array<epoll_event, 512> events;
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(timeout.count()));
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      if (tag == kTimerTag) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] auto r = ::read(timer_, &expirations, sizeof expirations);
        continue;
      }
      Drain(static_cast<std::size_t>(tag));
    }
  }

  void Drain(std::size_t index) {
    Client& c = clients_[index];
    for (;;) {
      for (unsigned i = 0; i < kReadBatch; ++i) {
        headers_[i] = {};
        headers_[i].msg_hdr.msg_iov = &iov_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
        headers_[i].msg_hdr.msg_control = controls_[i].data();
        headers_[i].msg_hdr.msg_controllen = controls_[i].size();
      }
      const int n = ::recvmmsg(c.fd, headers_.data(), kReadBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        const auto k = static_cast<unsigned>(i);
        Handle(c, index, buffers_[k].data(), headers_[k].msg_len, ReceiveTime(headers_[k].msg_hdr));
      }
      if (static_cast<unsigned>(n) < kReadBatch) return;
    }
  }

  static std::uint64_t ReceiveTime(msghdr& header) {
    for (cmsghdr* m = CMSG_FIRSTHDR(&header); m != nullptr; m = CMSG_NXTHDR(&header, m)) {
      if (m->cmsg_level == SOL_SOCKET && m->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(m), sizeof ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
               static_cast<std::uint64_t>(ts.tv_nsec);
      }
    }
    return RealtimeNs();
  }

  void Handle(Client& c, std::size_t index, const std::uint8_t* data, std::size_t size,
              std::uint64_t received_ns) {
    if (mode_ == Mode::kFloor) {
      if (size == 2 && std::memcmp(data, "OK", 2) == 0) {
        c.state = Client::State::kLoggedIn;
      } else {
        Voice(index, data, size, received_ns);
      }
      return;
    }
    if (size < 16) return;
    switch (Get16(data)) {
      case kServerVoice:
        if (size >= 22) Voice(index, data + 22, size - 22, received_ns);
        break;
      case kCommand: {
        if (size < 24) break;
        std::uint8_t ack[16];
        Put16(ack, kAck);
        Put16(ack + 2, Get16(data + 16));
        Put32(ack + 4, c.connection_id);
        Put32(ack + 8, c.player_id);
        Put32(ack + 12, Get32(data + 12));
        SendTo(c, ack, sizeof ack);
        if (Get16(data + 2) == kLoginStep6 && c.state == Client::State::kStep3Sent) {
          c.state = Client::State::kLoggedIn;
        }
        if (Get16(data + 2) == kPlayerLeft && size >= 30 && Get16(data + 28) == kLeftTimedOut &&
            OurPlayer(Get32(data + 24))) {
          timed_out_players_.insert(Get32(data + 24));
        }
        break;
      }
      case kAck:
        if (c.state == Client::State::kStep3Sent && Get32(data + 12) == 1) c.step3_acked = true;
        break;
      case kControl:
        if (Get16(data + 2) == kLoginReply && size >= 116 && c.state == Client::State::kRequested) {
          std::int32_t result = 0;
          std::memcpy(&result, data + 88, 4);
          if (result != 1) Fail("login refused with result " + std::to_string(result));
          c.connection_id = Get32(data + 108);
          c.player_id = Get32(data + 112);
          c.state = Client::State::kStep3Sent;
          SendStep3(c);
        }
        break;
      default:
        break;
    }
  }

  void Voice(std::size_t index, const std::uint8_t* payload, std::size_t size,
             std::uint64_t received_ns) {
    if (size < kPayloadHeader || Get32(payload) != kMagic) return;
    const std::uint32_t number = Get32(payload + 4);
    if (number < id_base_ || number - id_base_ >= sent_.size()) return;
    const std::uint32_t id = number - id_base_;
    Sent& s = sent_[id];
    const Client& listener = clients_[index];
    if (listener.group != s.group || static_cast<int>(index) == s.speaker) {
      ++misdelivered_;
      return;
    }
    ++s.received;
    if (s.measured) {
      const std::uint64_t send_ns = Get64(payload + 8);
      const std::uint64_t latency = received_ns > send_ns ? received_ns - send_ns : 0;
      latencies_.push_back(latency);
      if (options_.timeline && send_ns >= window_start_ns_) {
        const std::size_t tenth = (send_ns - window_start_ns_) / 100000000;
        if (tenth >= worst_by_tenth_.size()) worst_by_tenth_.resize(tenth + 1, 0);
        worst_by_tenth_[tenth] = std::max(worst_by_tenth_[tenth], latency);
      }
    }
  }

  bool OurPlayer(std::uint32_t player_id) const {
    return std::any_of(clients_.begin(), clients_.end(),
                       [&](const Client& c) { return c.player_id == player_id; });
  }

  Mode mode_;
  const Options& options_;
  int flood_fd_ = -1;
  std::vector<std::uint8_t> flood_request_;
  std::set<std::uint32_t> timed_out_players_;
  sockaddr_in relay_{};
  int epoll_ = -1;
  int timer_ = -1;
  std::vector<Client> clients_;
  std::vector<int> group_size_;
  std::vector<Sent> sent_;
  std::vector<std::uint64_t> latencies_;
  std::uint32_t id_base_ = 0;
  std::uint64_t window_start_ns_ = 0;
  std::vector<std::uint64_t> worst_by_tenth_;
  std::uint64_t misdelivered_ = 0;
  std::uint64_t duplicates_ = 0;
  double connect_seconds_ = 0;
  Clock::time_point next_keep_alive_check_{};
  std::array<std::array<std::uint8_t, 2048>, kReadBatch> buffers_{};
  std::array<std::array<std::uint8_t, 64>, kReadBatch> controls_{};
  std::array<iovec, kReadBatch> iov_{};
  std::array<mmsghdr, kReadBatch> headers_{};
};

// ------------------------------------------------------------------------------------ report

// How late this machine wakes a thread that sleeps 1 ms, with nothing else of ours running: the
// floor under any relay's latency tail (a virtual machine whose vCPUs the host preempts shows
// stalls of tens of milliseconds here already).
void ReportSchedulerJitter(double seconds) {
  std::vector<double> late_ms;
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(duration<double>(seconds));
  while (Clock::now() < end) {
    const auto before = Clock::now();
    const timespec one_ms{0, 1000000};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &one_ms, nullptr);
    late_ms.push_back(std::max(0.0, Seconds(Clock::now() - before) * 1e3 - 1.0));
  }
  std::sort(late_ms.begin(), late_ms.end());
  const auto over = [&](double ms) {
    return std::count_if(late_ms.begin(), late_ms.end(), [&](double v) { return v > ms; });
  };
  std::printf(
      "scheduler jitter: %zu sleeps of 1 ms, woken late by p50=%.3fms p99=%.3fms "
      "max=%.1fms, %ld later than 2 ms, %ld later than 10 ms\n",
      late_ms.size(), late_ms[late_ms.size() / 2], late_ms[late_ms.size() * 99 / 100],
      late_ms.back(), static_cast<long>(over(2.0)), static_cast<long>(over(10.0)));
}

void Print(const char* relay, int speakers, const Options& o, const Result& r) {
  std::printf("%-5s speakers=%-3d sent=%-6" PRIu64 " expected=%-8" PRIu64 " delivered=%-8" PRIu64
              " loss=%.3f%% deliveries/s=%-8.0f p50=%.3fms p99=%.3fms max=%.3fms relay_cpu=%.0f%% "
              "gen_cpu=%.0f%%%s",
              relay, speakers, r.sent, r.expected, r.delivered, r.LossPercent(),
              r.DeliveriesPerSecond(), r.p50_ms, r.p99_ms, r.max_ms, 100 * r.relay_cpu,
              100 * r.gen_cpu, (r.misdelivered || r.duplicates) ? " MISDELIVERED/DUPLICATES!" : "");
  if (o.login_flood > 0 && r.flood_sent > 0) {
    std::printf(" login_flood=%" PRIu64 " timed_out=%" PRIu64, r.flood_sent, r.timed_out);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Runs the configured load (or the saturation series) against one relay; returns the best
// lossless deliveries per second.
double Drive(Mode mode, const std::string& self, const Options& o) {
  const char* name = mode == Mode::kProtocol ? "ours" : "floor";
  const std::uint16_t port = FreeUdpPort();
  Child child = mode == Mode::kProtocol
                    ? StartServer(o.server, port, o.channels, o.clients + 10, -1, o.sender_threads)
                    : StartFloorRelay(self, port);
  double best = 0;
  {
    Generator generator(mode, port, o);
    generator.Connect();
    std::printf("%-5s %d clients connected in %.2f s (relay pid %d)\n", name, o.clients,
                generator.ConnectSeconds(), static_cast<int>(child.pid));
    if (!o.saturate) {
      const Result r = generator.Run(o.speakers, child.pid);
      Print(name, o.speakers, o, r);
      if (r.LossPercent() <= o.loss_limit) best = r.DeliveriesPerSecond();
    } else {
      for (int s = o.from; s <= std::min(o.to, o.clients); s += o.step) {
        const Result r = generator.Run(s, child.pid);
        Print(name, s, o, r);
        if (r.LossPercent() > o.loss_limit) break;
        // A step slowed by a stall of the machine does not end the series: a later one may
        // still count.
        if (r.p50_ms < o.p50_limit) best = std::max(best, r.DeliveriesPerSecond());
        generator.Pump(milliseconds(300));
      }
    }
  }
  StopChild(child);
  std::printf("%-5s best lossless deliveries/s=%.0f%s\n", name, best,
              o.saturate ? " (p50 under the limit)" : "");
  return best;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Medians {
  double deliveries = 0, loss = 0, p50 = 0, p99 = 0, cpu = 0;
};

Medians MediansOf(const std::vector<Result>& runs) {
  const auto of = [&](double (*figure)(const Result&)) {
    std::vector<double> values;
    for (const Result& r : runs) values.push_back(figure(r));
    return Median(values);
  };
  return Medians{of([](const Result& r) { return r.DeliveriesPerSecond(); }),
                 of([](const Result& r) { return r.LossPercent(); }),
                 of([](const Result& r) { return r.p50_ms; }),
                 of([](const Result& r) { return r.p99_ms; }),
                 of([](const Result& r) { return r.relay_cpu; })};
}

// The same load against our relay with its statistics sampler off and on, round after round in
// alternating order (so that a drift of the machine does not favour one side), each run on a
// freshly started server; prints the medians of each side and their ratios.
void CompareSampling(const Options& o) {
  std::vector<Result> runs[2];  // [0] sampling off, [1] on
  for (int round = 0; round < o.repeat; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const int on = (round + turn) % 2;
      const std::uint16_t port = FreeUdpPort();
      Child child =
          StartServer(o.server, port, o.channels, o.clients + 10, on ? o.sample_interval : 0,
                      o.sender_threads);
      {
        Generator generator(Mode::kProtocol, port, o);
        generator.Connect();
        const Result r = generator.Run(o.speakers, child.pid);
        Print(on ? "on" : "off", o.speakers, o, r);
        runs[on].push_back(r);
      }
      StopChild(child);
    }
  }
  const Medians off = MediansOf(runs[0]), on = MediansOf(runs[1]);
  for (int side = 0; side < 2; ++side) {
    const Medians& m = side ? on : off;
    std::printf(
        "sampling %-3s median of %d: deliveries/s=%.0f loss=%.3f%% p50=%.3fms p99=%.3fms "
        "relay_cpu=%.1f%%\n",
        side ? "on" : "off", o.repeat, m.deliveries, m.loss, m.p50, m.p99, 100 * m.cpu);
  }
  const auto ratio = [](double a, double b) { return b > 0 ? 100.0 * a / b : 0.0; };
  std::printf("on / off: deliveries/s=%.1f%% p50=%.1f%% p99=%.1f%% relay_cpu=%.1f%%\n",
              ratio(on.deliveries, off.deliveries), ratio(on.p50, off.p50), ratio(on.p99, off.p99),
              ratio(on.cpu, off.cpu));
}

// Both relays, round after round in alternating order (a drift of the machine favours neither),
// each run against a freshly started relay. Per round: ours / floor of the relay CPU per delivery
// and of the p50 latency; then the medians of those ratios and the worst loss of each side.
void CompareWithFloor(const std::string& self, const Options& o) {
  std::vector<double> cpu_ratios, p50_ratios;
  double worst_loss[2] = {0, 0};  // [0] ours, [1] floor
  for (int round = 0; round < o.rounds; ++round) {
    Result results[2];
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (round + turn) % 2;
      const Mode mode = side == 0 ? Mode::kProtocol : Mode::kFloor;
      const char* name = side == 0 ? "ours" : "floor";
      const std::uint16_t port = FreeUdpPort();
      Child child = mode == Mode::kProtocol
                        ? StartServer(o.server, port, o.channels, o.clients + 10, -1,
                                      o.sender_threads)
                        : StartFloorRelay(self, port);
      {
        Generator generator(mode, port, o);
        generator.Connect();
        results[side] = generator.Run(o.speakers, child.pid);
        Print(name, o.speakers, o, results[side]);
      }
      StopChild(child);
      worst_loss[side] = std::max(worst_loss[side], results[side].LossPercent());
    }
    const auto per_delivery = [](const Result& r) {
      return r.delivered == 0 ? 0.0 : r.relay_cpu / r.DeliveriesPerSecond();
    };
    const double floor_cpu = per_delivery(results[1]);
    const double cpu = floor_cpu > 0 ? per_delivery(results[0]) / floor_cpu : 0.0;
    const double p50 = results[1].p50_ms > 0 ? results[0].p50_ms / results[1].p50_ms : 0.0;
    cpu_ratios.push_back(cpu);
    p50_ratios.push_back(p50);
    std::printf(
        "round %d of %d: ours / floor: cpu per delivery=%.3f p50=%.3f loss %.3f%% / %.3f%%\n",
        round + 1, o.rounds, cpu, p50, results[0].LossPercent(), results[1].LossPercent());
  }
  std::printf(
      "medians of %d rounds, ours / floor: cpu per delivery=%.3f p50=%.3f; worst loss ours "
      "%.3f%% floor %.3f%%\n",
      o.rounds, Median(cpu_ratios), Median(p50_ratios), worst_loss[0], worst_loss[1]);
}

}  // namespace
}  // namespace voice_bench

int main(int argc, char** argv) {
  using namespace voice_bench;
  if (argc == 2 && std::strncmp(argv[1], "--floor-relay=", 14) == 0) {
    RunFloorRelay(static_cast<std::uint16_t>(std::stoi(argv[1] + 14)));
  }
  const Options o = ParseOptions(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.pin) PinToCpus(0, 1);
  // Every client has its own socket, as a real client does.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);

  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) Fail("cannot find this program");
  std::printf("clients=%d channels=%d speakers=%d rate=%d/s payload=%d B window=%.1f s%s\n",
              o.clients, o.channels, o.speakers, o.rate, o.payload, o.seconds,
              o.saturate ? " (saturation series)" : "");
  ReportSchedulerJitter(2.0);
  if (o.sampling) {
    CompareSampling(o);
    return 0;
  }
  if (o.rounds > 1) {
    CompareWithFloor(self, o);
    return 0;
  }
  double ours = 0, floor = 0;
  if (o.relay != "floor") ours = Drive(Mode::kProtocol, self, o);
  if (o.relay != "ours") floor = Drive(Mode::kFloor, self, o);
  if (ours > 0 && floor > 0) {
    std::printf("ours / floor = %.1f%%\n", 100.0 * ours / floor);
  }
  return 0;
}
