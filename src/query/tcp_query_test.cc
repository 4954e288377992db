// The console over real loopback sockets, without virtual servers: greeting, line handling,
// limits (overall, per address, idle time-out), independence of connections and shutdown with
// connections open. Clients bind to other loopback addresses (127.0.0.x) to be different peers.
#include "query/tcp_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace query {
namespace {

// A blocking client socket with a receive time-out, so that no test can hang on a read.
class Client {
 public:
  // `source`: the loopback address the client connects from.
  explicit Client(std::uint16_t port, const char* source = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  void EndStream() { ::shutdown(fd_, SHUT_WR); }
  void Send(std::string_view text) {
    while (!text.empty()) {
      ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      ASSERT_GT(sent, 0);
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Sends without blocking until the kernel refuses more or `limit` bytes went out.
  std::size_t Flood(std::string_view unit, std::size_t limit) {
    std::size_t total = 0;
    while (total < limit) {
      ssize_t sent = ::send(fd_, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) break;
      total += static_cast<std::size_t>(sent);
    }
    return total;
  }
  // Reads until `text` has arrived in full (or time-out / end of stream); returns what came.
  std::string ReadUntil(std::string_view text) {
    while (received_.find(text) == std::string::npos) {
      if (!ReadSome()) break;
    }
    std::string out = received_;
    received_.clear();
    return out;
  }
  // True when the peer ended the stream; everything read before goes to `rest`.
  bool ReadToEnd(std::string& rest) {
    while (ReadSome()) {
    }
    rest = received_;
    received_.clear();
    return eof_;
  }

 private:
  bool ReadSome() {
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got == 0) eof_ = true;
    if (got <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

class TcpQueryTest : public testing::Test {
 protected:
  void SetUp() override {
    query_ = TTCPQuery::Create(0, "127.0.0.1");
    ASSERT_TRUE(query_);
    port_ = query_->Port();
  }
  std::unique_ptr<TTCPQuery> query_;
  std::uint16_t port_ = 0;
};

TEST_F(TcpQueryTest, GreetsThenAnswersLineByLineAndQuitsSilently) {
  Client client(port_);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.ReadUntil("\r\n"), "[CX]\r\n");
  // Empty lines give nothing; the reply to "ver" follows the "error" of the unknown line.
  client.Send("\r\n\nbogus\r\nver\nquit\nsl\n");
  EXPECT_EQ(client.ReadUntil("OK\r\n"), "error\r\n2.0.18.31 Linux\r\nOK\r\n");
  std::string rest;
  EXPECT_TRUE(client.ReadToEnd(rest));
  EXPECT_EQ(rest, "") << "nothing after quit, not even the reply to a later line";
}

TEST_F(TcpQueryTest, OverlongLineIsAnsweredErrorAndTheConnectionGoesOn) {
  Client client(port_);
  client.ReadUntil("\r\n");
  client.Send(std::string(200 * 1024, 'x') + "\nver\n");
  EXPECT_EQ(client.ReadUntil("OK\r\n"), "error\r\n2.0.18.31 Linux\r\nOK\r\n");
}

TEST_F(TcpQueryTest, RepliesGoOutAfterThePeerEndsItsStream) {
  Client client(port_);
  client.Send("sl\nver\n");
  client.EndStream();
  std::string rest;
  EXPECT_TRUE(client.ReadToEnd(rest));
  EXPECT_EQ(rest, "[CX]\r\nOK\r\n2.0.18.31 Linux\r\nOK\r\n");
}

TEST_F(TcpQueryTest, PeerThatDoesNotReadHoldsUpNoOtherConnection) {
  Client flooder(port_);
  ASSERT_TRUE(flooder.Connected());
  // Each "help" line asks for about 800 bytes of reply that this peer never reads.
  const std::size_t sent = flooder.Flood("help\nhelp\nhelp\nhelp\n", 64 << 20);
  EXPECT_GT(sent, 0u);

  Client other(port_);
  EXPECT_EQ(other.ReadUntil("\r\n"), "[CX]\r\n");
  other.Send("ver\n");
  EXPECT_EQ(other.ReadUntil("OK\r\n"), "2.0.18.31 Linux\r\nOK\r\n");
}

// True when a client from `source` is greeted within a bounded number of tries: a slot freed by
// a close is free once the server has seen the close.
bool GreetedSoon(std::uint16_t port, const char* source) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Client again(port, source);
    if (again.ReadUntil("\r\n") == "[CX]\r\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool ClosedWithoutGreeting(Client& client) {
  std::string rest;
  return client.ReadToEnd(rest) && rest.empty();
}

TEST_F(TcpQueryTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  std::vector<std::string> sources;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < TTCPQuery::kMaxConnections; ++i) {
    if (i % TTCPQuery::kMaxConnectionsPerAddress == 0) {
      sources.push_back("127.0.0." + std::to_string(10 + sources.size()));
    }
    clients.push_back(std::make_unique<Client>(port_, sources.back().c_str()));
    ASSERT_EQ(clients.back()->ReadUntil("\r\n"), "[CX]\r\n") << i;
  }
  Client refused(port_, "127.0.0.99");  // an address of its own does not help
  EXPECT_TRUE(ClosedWithoutGreeting(refused));

  clients.pop_back();
  EXPECT_TRUE(GreetedSoon(port_, sources.back().c_str())) << "a freed slot was never reused";
}

TEST_F(TcpQueryTest, OneAddressGetsItsShareAndNoMore) {
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < TTCPQuery::kMaxConnectionsPerAddress; ++i) {
    clients.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    ASSERT_EQ(clients.back()->ReadUntil("\r\n"), "[CX]\r\n") << i;
  }
  for (int i = 0; i < 3; ++i) {
    Client refused(port_, "127.0.0.2");
    EXPECT_TRUE(ClosedWithoutGreeting(refused)) << i;
  }
  Client other(port_, "127.0.0.3");
  EXPECT_EQ(other.ReadUntil("\r\n"), "[CX]\r\n");
  other.Send("ver\n");
  EXPECT_EQ(other.ReadUntil("OK\r\n"), "2.0.18.31 Linux\r\nOK\r\n");

  clients.pop_back();
  EXPECT_TRUE(GreetedSoon(port_, "127.0.0.2")) << "the address's freed slot was never reused";
}

// The time-out shortened through the environment, as the end-to-end tests do.
class TcpQueryIdleTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CHORVALIX_QUERY_IDLE_TIMEOUT_MS", "300", 1);
    query_ = TTCPQuery::Create(0, "127.0.0.1");
    ::unsetenv("CHORVALIX_QUERY_IDLE_TIMEOUT_MS");
    ASSERT_TRUE(query_);
  }
  std::unique_ptr<TTCPQuery> query_;
};

TEST_F(TcpQueryIdleTest, ClosesAConnectionWithoutLoginThatSendsNothing) {
  Client idle(query_->Port());
  std::string rest;
  EXPECT_TRUE(idle.ReadToEnd(rest)) << "the receive time-out (2 s) came first";
  EXPECT_EQ(rest, "[CX]\r\n");

  // A command answered does not log in: the time-out runs from the last input.
  Client talker(query_->Port());
  talker.Send("ver\n");
  EXPECT_TRUE(talker.ReadToEnd(rest));
  EXPECT_EQ(rest, "[CX]\r\n2.0.18.31 Linux\r\nOK\r\n");
}

TEST_F(TcpQueryTest, ShutdownClosesOpenConnectionsAndJoins) {
  Client idle(port_);
  Client flooder(port_);
  idle.ReadUntil("\r\n");
  flooder.Flood("help\n", 8 << 20);
  query_.reset();  // must not hang on either connection
  std::string rest;
  EXPECT_TRUE(idle.ReadToEnd(rest));
}

TEST(TcpQueryCreateTest, RefusesAnAddressOrPortItCannotUse) {
  auto first = TTCPQuery::Create(0, "127.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(TTCPQuery::Create(first->Port(), "127.0.0.1")) << "port in use";
  EXPECT_FALSE(TTCPQuery::Create(0, "300.1.2.3"));
  EXPECT_FALSE(TTCPQuery::Create(70000, ""));
}

}  // namespace
}  // namespace query
