// The web administration's transport over real loopback sockets: HTTPS with the configured
// certificate (Secure cookie, plain HTTP and stalled handshakes let go), TLS files that keep the
// front from starting, the security headers on every answer, request framing, and the cap on
// connections per address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/http_front.h"
#include "web/http_test_client.h"
#include "web/test_certificates.h"
#include "web/web_front_fixture.h"

namespace web {
namespace {

using testing_front::FrontFixture;
using testing_http::Client;
using testing_http::CookieOf;
using testing_http::Get;
using testing_http::Post;
using testing_http::Reply;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until `done` holds.
template <typename Condition>
bool Eventually(Condition done) {
  // The five-second bound is well above the one-second I/O time-out that Start sets, so a false
  // result means the condition never came about. done() is checked before the deadline, so a
  // condition that holds on the last pass still counts.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Each test gets a fresh front plus three PEM files in the fixture's directory: a self-signed
// certificate with its RSA key, and an EC key that does not belong to that certificate.
class TransportTest : public FrontFixture {
 protected:
  void SetUp() override {
    FrontFixture::SetUp();
    testing_tls::Key key = testing_tls::RsaKey();
    Write(dir_ / "cert.pem", testing_tls::SelfSignedPem(key.get()));
    Write(dir_ / "key.pem", testing_tls::KeyPem(key.get()));
    Write(dir_ / "other_key.pem", testing_tls::KeyPem(testing_tls::EcKey().get()));
  }
  void TearDown() override {
    // The front is stopped before the TLS settings are cleared. The settings live in the global
    // base::Settings(), so a later test would otherwise start with this test's files.
    front_.Stop();
    UseTls("", "");
    FrontFixture::TearDown();
  }

  // An empty name gives an empty setting, which means no TLS; any other name resolves inside the
  // fixture directory. Passing one empty name and one real name makes Init fail.
  void UseTls(const std::string& certificate, const std::string& key) {
    base::Settings().main.http_server_certificate_file =
        certificate.empty() ? "" : (dir_ / certificate).string();
    base::Settings().main.http_server_private_key_file = key.empty() ? "" : (dir_ / key).string();
  }
  bool Start() {
    ::setenv("CHORVALIX_WEB_IO_TIMEOUT_MS", "1000", 1);
    const bool started = front_.Init(0, root_.string());
    ::unsetenv("CHORVALIX_WEB_IO_TIMEOUT_MS");
    return started;
  }
  Client::Options Tls() const { return {.source = "127.0.0.1", .tls = true}; }

  // A logged-in session's cookie header line.
  std::string LoginCookie(Client::Options options = {}) {
    Client client(front_.Port(), options);
    std::optional<Reply> first = client.Exchange(Get("/"));
    EXPECT_TRUE(first);
    std::optional<Reply> login = client.Exchange(
        Post("/login.cxcmd", "username=super&password=pw&serverport=" + std::to_string(udp_port_),
             "Cookie: " + CookieOf(*first) + "\r\n"));
    EXPECT_TRUE(login);
    EXPECT_EQ(login->Header("Location"), "index.html");
    return "Cookie: " + CookieOf(*login) + "\r\n";
  }

  TWebInterface front_;
};

void ExpectSecurityHeaders(const Reply& reply) {
  // Each listed header must appear exactly once with its listed value. Every search starts with
  // "\r\n", so it can only match at the start of a header line. The second find begins one past
  // the first match, so it catches any repeat.
  for (const auto& [name, value] : TWebInterface::kSecurityHeaders) {
    SCOPED_TRACE(std::string(name));
    const std::string field = "\r\n" + std::string(name) + ": ";
    const std::size_t at = reply.head.find(field);
    ASSERT_NE(at, std::string::npos) << reply.head;
    EXPECT_EQ(reply.Header(name), value);
    EXPECT_EQ(reply.head.find(field, at + 1), std::string::npos) << "twice: " << reply.head;
  }
}

TEST_F(TransportTest, HttpsServesTheAdministrationWithASecureCookie) {
  UseTls("cert.pem", "key.pem");
  ASSERT_TRUE(Start());
  Client client(front_.Port(), Tls());
  ASSERT_TRUE(client.Connected());
  std::optional<Reply> first = client.Exchange(Get("/"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, kLoginPage);
  // The cookie must end with the Secure attribute, which a TLS front is expected to add.
  EXPECT_TRUE(first->Header("Set-Cookie").ends_with("; Secure")) << first->head;
  ExpectSecurityHeaders(*first);

  const std::string cookie = LoginCookie(Tls());
  // This is the same TLS connection as the first GET, still open after its answer. The cookie came
  // from a separate login connection.
  std::optional<Reply> index = client.Exchange(Get("/", cookie));  // keep-alive under TLS
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, kIndexPage);
  // A refusal under TLS carries the headers too, and the connection ends in order.
  std::optional<Reply> refused =
      client.Exchange(Get("/", "X-Fill: " + std::string(20000, 'a') + "\r\n"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  ExpectSecurityHeaders(*refused);
  EXPECT_TRUE(client.Closed());
}

TEST_F(TransportTest, HttpsPortAnswersNothingToPlainHttpOrAStalledHandshake) {
  UseTls("cert.pem", "key.pem");
  ASSERT_TRUE(Start());
  // Plain bytes sent to the TLS port fail the handshake. The front closes without sending
  // anything, so the test finds no status line and no page.
  Client plain(front_.Port());
  ASSERT_TRUE(plain.Send(Get("/")));
  const std::string answer = plain.ReadAll();
  EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  EXPECT_EQ(answer.find(kLoginPage), std::string::npos);

  // Peers that begin a handshake and stall, or never begin, are let go at the 1 s deadline
  // (the reads below give up after 5 s) while others are served meanwhile.
  Client stalled(front_.Port());
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x02\x00", 5)));
  Client silent(front_.Port());
  // This peer is served while the other two are still being held, which shows that stalled peers
  // do not block the front.
  Client served(front_.Port(), Tls());
  ASSERT_TRUE(served.Connected());
  EXPECT_TRUE(served.Exchange(Get("/")));
  // Closed() can only succeed within its read window if the one-second handshake deadline has
  // already let these peers go.
  EXPECT_TRUE(stalled.Closed());
  EXPECT_TRUE(silent.Closed());
}

TEST_F(TransportTest, TlsFilesThatDoNotLoadKeepTheFrontFromStarting) {
  struct Case {
    const char* name;
    const char* certificate;
    const char* key;
    const char* reason;
  };
  const Case cases[] = {
      {"OnlyCertificate", "cert.pem", "", "only HTTPServer CertificateFile is set"},
      {"OnlyKey", "", "key.pem", "only HTTPServer PrivateKeyFile is set"},
      {"MissingKeyFile", "cert.pem", "none.pem", "No such file or directory"},
      {"KeyOfAnotherCertificate", "cert.pem", "other_key.pem", "private key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseTls(c.certificate, c.key);
    EXPECT_FALSE(Start());
    // A failed start leaves the port at 0. The same error text has to appear both in InitError()
    // and in the log.
    EXPECT_EQ(front_.Port(), 0);
    EXPECT_NE(front_.InitError().find(c.reason), std::string::npos) << front_.InitError();
    EXPECT_TRUE(LogContains("WEBINTERFACE|Init Exception: " + front_.InitError()));
  }
  // Once the TLS settings are cleared, the same front starts, and InitError() is empty again, so a
  // failed Init does not block a later one.
  UseTls("", "");
  EXPECT_TRUE(Start());
  EXPECT_EQ(front_.InitError(), "");
}

TEST_F(TransportTest, SecurityHeadersOnPagesErrorsAndRefusals) {
  ASSERT_TRUE(Start());
  const std::string cookie = LoginCookie();
  const std::pair<std::string, int> cases[] = {
      {Get("/"), 200},
      {Get("/logo.png", cookie), 200},  // a plain file
      {Get("/missing.png", cookie), 404},
      {Get("/../server.ini", cookie), 403},
      {"\x01\x02 nonsense\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 413},
      {Get("/", "X-Fill: " + std::string(TWebInterface::kMaxHeaderBytes, 'a') + "\r\n"), 431},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    // Each case uses its own connection, because every refusal closes the one it was sent on.
    Client client(front_.Port());
    std::optional<Reply> reply = client.Exchange(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    ExpectSecurityHeaders(*reply);
  }
}

TEST_F(TransportTest, TransferEncodingOtherThanExactlyChunkedIs400AndNothingAfterItRuns) {
  ASSERT_TRUE(Start());
  // The body holds a whole login; read as a request of its own it would make a session.
  const std::string smuggled =
      Post("/login.cxcmd", "username=super&password=pw&serverport=" + std::to_string(udp_port_));
  const std::string framing[] = {
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: Chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
  };
  for (const std::string& fields : framing) {
    SCOPED_TRACE(fields);
    Client client(front_.Port());
    std::optional<Reply> reply =
        client.Exchange("POST /index.html HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + smuggled);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    // Nothing more arrives before the close, so the bytes after the header block were never
    // answered as a request.
    EXPECT_EQ(client.ReadAll(), "");  // one answer, then the end
  }
  EXPECT_EQ(front_.SessionCount(), 0u);
  EXPECT_FALSE(LogContains("Audit: super"));
}

TEST_F(TransportTest, OneAddressCannotTakeTheConnectionsOfOthers) {
  ASSERT_TRUE(Start());
  const Client::Options other_host{.source = "127.0.0.2"};
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < TWebInterface::kMaxConnectionsPerAddress; ++i) {
    idle.push_back(std::make_unique<Client>(front_.Port(), other_host));
    ASSERT_TRUE(idle.back()->Connected());
  }
  // Connections are accepted on the front's own thread. Waiting until all of them are counted
  // keeps the extra clients below from being accepted early.
  ASSERT_TRUE(Eventually(
      [&] { return front_.ConnectionCountForTest() == TWebInterface::kMaxConnectionsPerAddress; }));
  for (int i = 0; i < 3; ++i) {
    Client extra(front_.Port(), other_host);
    // The refused clients send nothing and only read. They must get a 503 with the security
    // headers, and then a close.
    std::optional<Reply> busy = extra.Read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    ExpectSecurityHeaders(*busy);
    EXPECT_TRUE(extra.Closed());
  }
  // There were three refusals but only one warning, because the warning is given once per address
  // while it stays at its limit.
  EXPECT_EQ(log_->Count("connection limit per address reached by 127.0.0.2"), 1u);

  Client administrator(front_.Port());
  std::optional<Reply> page = administrator.Exchange(Get("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // One leaves: that address is served again once the listener has seen it go.
  idle.front().reset();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    Client again(front_.Port(), other_host);
    std::optional<Reply> reply = again.Exchange(Get("/"));
    served = reply && reply->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace web
