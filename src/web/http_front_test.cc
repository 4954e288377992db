// The front over real loopback sockets: sessions by cookie, keep-alive, HEAD, the request bounds,
// the read time-out, the connection limit and a prompt stop with connections open.
#include "web/http_front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/http_test_client.h"
#include "web/web_front_fixture.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using testing_front::FrontFixture;
using testing_http::Client;
using testing_http::CookieOf;
using testing_http::Get;
using testing_http::Post;
using testing_http::Reply;
using Clock = std::chrono::steady_clock;

class HttpFrontTest : public FrontFixture {
 protected:
  void SetUp() override {
    FrontFixture::SetUp();
    ::setenv("CHORVALIX_WEB_IO_TIMEOUT_MS", "1000", 1);
    ASSERT_TRUE(front_.Init(0, root_.string()));
    ::unsetenv("CHORVALIX_WEB_IO_TIMEOUT_MS");
  }
  void TearDown() override {
    front_.Stop();
    FrontFixture::TearDown();
  }

  // A logged-in session's cookie header line.
  std::string LoginCookie() {
    Client client(front_.Port());
    std::optional<Reply> first = client.Exchange(Get("/"));
    EXPECT_TRUE(first);
    const std::string cookie = "Cookie: " + CookieOf(*first) + "\r\n";
    std::optional<Reply> login = client.Exchange(
        Post("/login.cxcmd", "username=super&password=pw&serverport=" + std::to_string(udp_port_),
             cookie));
    EXPECT_TRUE(login);
    EXPECT_EQ(login->Header("Location"), "index.html");
    // The login hands out a new identifier; the one held before is dead.
    EXPECT_NE(CookieOf(*login), CookieOf(*first));
    EXPECT_EQ(Client(front_.Port()).Exchange(Get("/index.html", cookie))->body, kLoginPage);
    return "Cookie: " + CookieOf(*login) + "\r\n";
  }

  TWebInterface front_;
};

TEST_F(HttpFrontTest, NewBrowserGetsTheLoginPageAndAStrictCookieOnce) {
  Client client(front_.Port());
  std::optional<Reply> first = client.Exchange(Get("/logo.png"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, kLoginPage);
  const std::string set_cookie = first->Header("Set-Cookie");
  EXPECT_TRUE(set_cookie.starts_with("IDHTTPSESSIONID=")) << set_cookie;
  EXPECT_EQ(set_cookie.substr(48), "; Path=/; HttpOnly; SameSite=Strict");

  // Same connection (keep-alive), with the cookie: no new session.
  std::optional<Reply> second =
      client.Exchange(Get("/", "Cookie: theme=dark; " + CookieOf(*first) + "\r\n"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Header("Set-Cookie"), "");
  EXPECT_EQ(front_.SessionCount(), 1u);
}

TEST_F(HttpFrontTest, LoggedInPagesFilesHeadAndErrors) {
  const std::string cookie = LoginCookie();
  Client client(front_.Port());
  std::optional<Reply> index = client.Exchange(Get("/", cookie));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, kIndexPage);

  std::optional<Reply> image = client.Exchange(Get("/logo.png", cookie));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Header("Content-Type"), "image/png");
  EXPECT_EQ(image->body.size(), fs::file_size(root_ / "logo.png"));

  std::optional<Reply> head =
      client.Exchange("HEAD /logo.png HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n", false);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(fs::file_size(root_ / "logo.png")));
  // No body followed the HEAD answer: the next answer on the connection starts right after it.
  std::optional<Reply> head_page =
      client.Exchange("HEAD /index.html HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n", false);
  ASSERT_TRUE(head_page);
  EXPECT_EQ(head_page->Header("Content-Length"), std::to_string(std::string(kIndexPage).size()));

  std::optional<Reply> missing = client.Exchange(Get("/missing.png", cookie));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  for (std::string_view outside : {"/../server.ini", "/%2e%2e/server.ini", "/..%5cserver.ini"}) {
    SCOPED_TRACE(std::string(outside));
    Client other(front_.Port());
    std::optional<Reply> denied = other.Exchange(Get(outside, cookie));
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 403);
    EXPECT_EQ(denied->body.find("ServerUDPPort"), std::string::npos);
    EXPECT_TRUE(other.Closed());
  }
}

// A page of another site (another port of the same host counts) cannot make the browser run a
// command, not even a login or a logout; the front's own pages, and tools that send neither
// header, can.
TEST_F(HttpFrontTest, CrossSiteCommandsAreRefusedAndSameOriginOnesRun) {
  const std::string cookie = LoginCookie();
  const std::string own = "http://localhost";
  const struct {
    const char* name;
    std::string headers;
    bool runs;
  } cases[] = {
      {"NeitherHeader", "", true},
      {"SameOrigin", "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"TypedByTheUser", "Sec-Fetch-Site: none\r\n", true},
      {"OriginWithDefaultPort", "Origin: http://LOCALHOST:80\r\n", true},
      {"CrossSite", "Sec-Fetch-Site: cross-site\r\n", false},
      {"SameSiteOtherPort", "Sec-Fetch-Site: same-site\r\n", false},
      {"OtherPortOrigin", "Origin: http://localhost:8080\r\n", false},
      {"OtherSchemeOrigin", "Origin: https://localhost\r\n", false},
      {"NullOrigin", "Origin: null\r\n", false},
      {"SameOriginClaimedButOriginOther",
       "Origin: http://evil.example\r\nSec-Fetch-Site: same-origin\r\n", false},
  };
  int added = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string login_name = std::string("x") + c.name;
    Client client(front_.Port());
    const std::optional<Reply> reply = client.Exchange(
        Post("/ADD_CLIENT.CXCMD", "CLIENTLOGINNAME=" + login_name + "&CLIENTPW1=a&CLIENTPW2=a",
             cookie + c.headers));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.runs ? 302 : 403);
    EXPECT_EQ(storage::LoadUser(login_name, testing_web::kServerId, false).has_value(), c.runs);
    added += c.runs ? 1 : 0;
  }
  EXPECT_EQ(log_->Count("WARNING|Important|WEBINTERFACE|Refused: super from 127.0.0.1: "
                        "cross-site command /ADD_CLIENT.CXCMD"),
            std::size(cases) - added);
  // A forged logout is refused too: the session stays logged in.
  Client client(front_.Port());
  EXPECT_EQ(
      client.Exchange(Get("/logout.cxcmd", cookie + "Sec-Fetch-Site: cross-site\r\n"))->status,
      403);
  EXPECT_EQ(Client(front_.Port()).Exchange(Get("/index.html", cookie))->body, kIndexPage);
  // Pages are no commands: a link from elsewhere still shows them.
  EXPECT_EQ(Client(front_.Port())
                .Exchange(Get("/index.html", cookie + "Sec-Fetch-Site: cross-site\r\n"))
                ->body,
            kIndexPage);
}

TEST_F(HttpFrontTest, HeaderValuesCannotBeSplitByRequestText) {
  const std::string cookie = LoginCookie();
  Client client(front_.Port());
  // The box redirects carry request text into Location; a CR LF in it must stay inside.
  std::optional<Reply> reply =
      client.Exchange(Get("/ask_delete_client.cxcmd?client=a%0D%0ASet-Cookie:%20evil=1", cookie));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.find("\r\nSet-Cookie: evil"), std::string::npos) << reply->head;
}

TEST_F(HttpFrontTest, ClientThatWaitsForContinueGetsItBeforeSendingTheBody) {
  Client client(front_.Port());
  const std::string body = "username=super&password=pw&serverport=" + std::to_string(udp_port_);
  ASSERT_TRUE(
      client.Send("POST /login.cxcmd HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n"));
  std::optional<Reply> go_on = client.Read(false);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  std::optional<Reply> login = client.Exchange(body);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(login->Header("Location"), "index.html");
}

TEST_F(HttpFrontTest, OversizedOrBrokenRequestsAreRefusedAndTheServerGoesOn) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"HugeHeader",
       Get("/", "X-Fill: " + std::string(TWebInterface::kMaxHeaderBytes, 'a') + "\r\n"), 431},
      {"HugeBody",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(TWebInterface::kMaxBodyBytes + 1) + "\r\n\r\n",
       413},
      {"Garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"ChunkedBody",
       "POST /session HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"TargetNotAPath", "GET http://example.invalid/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(front_.Port());
    std::optional<Reply> reply = client.Exchange(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(client.Closed());
  }
  Client after(front_.Port());
  std::optional<Reply> reply = after.Exchange(Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpFrontTest, TrickledRequestIsDroppedAtTheDeadline) {
  Client slow(front_.Port());
  const Clock::time_point start = Clock::now();
  bool closed = false;
  const std::string request = Get("/", "X-Slow: " + std::string(40, 'a') + "\r\n");
  for (std::size_t i = 0; i < request.size() && Clock::now() - start < std::chrono::seconds(4);
       ++i) {
    if (!slow.Send(request.substr(i, 1))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  closed = closed || slow.Closed();
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  Client after(front_.Port());
  EXPECT_TRUE(after.Exchange(Get("/")));
}

TEST_F(HttpFrontTest, ConnectionsPastTheLimitGet503) {
  // From several addresses, none of them past the bound per address.
  std::vector<std::string> sources;
  for (std::size_t i = 0;
       i * TWebInterface::kMaxConnectionsPerAddress < TWebInterface::kMaxConnections; ++i) {
    sources.push_back("127.0.1." + std::to_string(i + 1));
  }
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < TWebInterface::kMaxConnections; ++i) {
    const std::string& source = sources[i % sources.size()];
    idle.push_back(std::make_unique<Client>(front_.Port(), Client::Options{source.c_str()}));
    ASSERT_TRUE(idle.back()->Connected());
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (front_.ConnectionCountForTest() < TWebInterface::kMaxConnections &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(front_.ConnectionCountForTest(), TWebInterface::kMaxConnections);
  Client extra(front_.Port());
  std::optional<Reply> busy = extra.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_TRUE(LogContains("connection limit reached"));

  idle.front().reset();  // one leaves: the next one is served
  const Clock::time_point freed = Clock::now() + std::chrono::seconds(5);
  while (front_.ConnectionCountForTest() >= TWebInterface::kMaxConnections &&
         Clock::now() < freed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the accept thread reaps it
  Client next(front_.Port());
  std::optional<Reply> served = next.Exchange(Get("/"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  // Stop with every connection open ends them all promptly.
  const Clock::time_point stop_start = Clock::now();
  front_.Stop();
  EXPECT_LT(Clock::now() - stop_start, std::chrono::seconds(3));
  EXPECT_TRUE(idle.back()->Closed());
}

TEST_F(HttpFrontTest, SecondFrontOnTheSamePortFailsWithOneLogLine) {
  base::Settings().main.bound_to_ip = "127.0.0.1";
  TWebInterface second;
  EXPECT_FALSE(second.Init(front_.Port(), root_.string()));
  EXPECT_TRUE(LogContains("WEBINTERFACE|Init Exception: "));
  TWebInterface bad_address;
  base::Settings().main.bound_to_ip = "not an address";
  EXPECT_FALSE(bad_address.Init(0, root_.string()));
  base::Settings().main.bound_to_ip = "127.0.0.1";
}

}  // namespace
}  // namespace web
