// bench_web_load: requests per second of the web administration. Starts the server binary in a
// temporary folder with the shipped page set, logs N clients in (one session each), and lets
// each send requests back to back on one keep-alive connection for a measured window, first for
// the status page (a template expanded per request) and then for a plain file. Every answer is
// checked (status 200, and the status page must be the logged-in page, not the login page).
// Talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "benchpw";
constexpr const char* kServerName = "Bench Server";

struct Options {
  int clients = 50;
  double seconds = 5;
  double warmup = 1;
  std::string server = CHORVALIX_SERVER_BINARY;
  std::string docs = CHORVALIX_SOURCE_DIR "/httpdocs";
  std::string page = "/index.html";
  std::string file = "/style.css";
};

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "bench_web_load: " << message << std::endl;
  std::exit(2);
}

std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Server {
  pid_t pid = -1;
  fs::path dir;
  std::uint16_t http_port = 0;
  std::uint16_t udp_port = 0;
};

Server StartServer(const Options& options) {
  char pattern[] = "/tmp/bench_web_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  Server server;
  server.dir = pattern;
  server.http_port = FreePort(SOCK_STREAM);
  server.udp_port = FreePort(SOCK_DGRAM);
  std::error_code ec;
  fs::copy(options.docs, server.dir / "httpdocs", fs::copy_options::recursive, ec);
  if (ec) Fail("cannot copy the pages from " + options.docs + ": " + ec.message());
  std::ofstream(server.dir / "server.ini")
      << "[Main Config]\nHTTPServer Port=" << server.http_port
      << "\nTCPQueryPort=0\nExternalIPDectection=0\nBoundToIp=127.0.0.1\n[WebPost]\nEnabled=0\n"
      << "[Servers]\n0=server_cfg Bench\n[server_cfg Bench]\nServerUDPPort=" << server.udp_port
      << "\nServerName=" << kServerName << "\n";
  server.pid = ::fork();
  if (server.pid < 0) Fail("fork failed");
  if (server.pid == 0) {
    if (::chdir(server.dir.c_str()) != 0) std::_Exit(127);
    ::setenv("CHORVALIX_SHUTDOWN_GRACE_MS", "0", 1);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    const std::string adminpw = std::string("-adminpw=") + kPassword;
    ::execl(options.server.c_str(), options.server.c_str(), adminpw.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (ReadFile(server.dir / "server.log").find("Server startup finished") == std::string::npos) {
    int status = 0;
    if (::waitpid(server.pid, &status, WNOHANG) == server.pid) Fail("the server ended at start");
    if (Clock::now() > deadline) Fail("the server never reported its start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

void StopServer(Server& server) {
  if (server.pid > 0) {
    ::kill(server.pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = ::waitpid(server.pid, &status, WNOHANG) == server.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(server.pid, SIGKILL);
      ::waitpid(server.pid, &status, 0);
    }
  }
  std::error_code ignored;
  fs::remove_all(server.dir, ignored);
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + key.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

// One keep-alive connection; every read is bounded by a 10 s receive time-out.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Fail("connect failed");
    }
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::optional<Reply> Exchange(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply reply;
    reply.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    reply.status = std::atoi(reply.head.c_str() + 9);
    const std::size_t length = std::strtoul(reply.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

std::string Get(const std::string& target, const std::string& cookie) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
}

// A logged-in session's cookie ("IDHTTPSESSIONID=...").
std::string LogIn(const Server& server) {
  std::string cookie;
  {
    Connection first(server.http_port);
    std::optional<Reply> reply = first.Exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!reply) Fail("no answer to the first request");
    const std::string set_cookie = reply->Header("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }
  const std::string body = std::string("username=admin&password=") + kPassword +
                           "&serverport=" + std::to_string(server.udp_port);
  Connection login(server.http_port);
  std::optional<Reply> reply =
      login.Exchange("POST /login.cxcmd HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  if (!reply || reply->Header("Location") != "index.html") Fail("login failed");
  return cookie;
}

struct Result {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t errors = 0;
};

// `clients` connections, each sending `target` back to back; counts what completes inside the
// measured window after the warm-up.
Result Measure(const Server& server, const std::vector<std::string>& cookies,
               const std::string& target, const std::string& must_contain, const Options& options) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point measure_from = start + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(options.warmup));
  const Clock::time_point end = measure_from + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(options.seconds));
  std::atomic<std::uint64_t> errors{0};
  std::vector<std::vector<std::uint32_t>> latencies(cookies.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    threads.emplace_back([&, i] {
      Connection connection(server.http_port);
      const std::string request = Get(target, cookies[i]);
      std::vector<std::uint32_t>& mine = latencies[i];
      mine.reserve(200000);
      for (;;) {
        const Clock::time_point sent = Clock::now();
        if (sent >= end) return;
        std::optional<Reply> reply = connection.Exchange(request);
        const Clock::time_point received = Clock::now();
        if (!reply || reply->status != 200 || reply->body.find(must_contain) == std::string::npos) {
          errors.fetch_add(1);
          return;
        }
        if (sent >= measure_from && received <= end) {
          mine.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(received - sent).count()));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::uint32_t> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  Result result;
  result.errors = errors.load();
  result.requests_per_second = static_cast<double>(all.size()) / options.seconds;
  if (!all.empty()) {
    result.p50_us = all[all.size() / 2];
    result.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

bool Take(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (Take(arg, "--clients", value)) {
      options.clients = std::max(1, std::atoi(value.c_str()));
    } else if (Take(arg, "--seconds", value)) {
      options.seconds = std::max(0.5, std::atof(value.c_str()));
    } else if (Take(arg, "--warmup", value)) {
      options.warmup = std::max(0.0, std::atof(value.c_str()));
    } else if (Take(arg, "--server", value)) {
      options.server = value;
    } else if (Take(arg, "--docs", value)) {
      options.docs = value;
    } else if (Take(arg, "--page", value)) {
      options.page = value;
    } else if (Take(arg, "--file", value)) {
      options.file = value;
    } else {
      std::cout << "bench_web_load [--clients=50] [--seconds=5] [--warmup=1] [--server=PATH]\n"
                   "               [--docs=PATH] [--page=/index.html] [--file=/style.css]\n";
      std::exit(arg == "--help" ? 0 : 2);
    }
  }
  return options;
}

void Print(const char* what, const std::string& target, const Result& result) {
  std::printf("%-12s %-14s %10.0f requests/s   p50 %7.0f us   p99 %7.0f us   errors %llu\n", what,
              target.c_str(), result.requests_per_second, result.p50_us, result.p99_us,
              static_cast<unsigned long long>(result.errors));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options options = Parse(argc, argv);
  if (options.clients > 250) Fail("at most 250 clients: the server serves 250 connections");
  Server server = StartServer(options);
  std::vector<std::string> cookies;
  for (int i = 0; i < options.clients; ++i) cookies.push_back(LogIn(server));
  std::printf("server pid %d, %d keep-alive clients, one session each, %.1f s measured\n",
              static_cast<int>(server.pid), options.clients, options.seconds);
  const Result page = Measure(server, cookies, options.page, kServerName, options);
  Print("status page", options.page, page);
  const Result file = Measure(server, cookies, options.file, "", options);
  Print("plain file", options.file, file);
  StopServer(server);
  return page.errors + file.errors == 0 ? 0 : 1;
}
