// Test fixture of the HTTP front's tests: the web floor's fixture (document folder, database,
// one running server, capturing log) with a login page, an index page, a sub folder and an
// image, and accounts of each kind on the server, all with password "pw": "super" (server and
// super administrator), "admin" (server administrator only), "user" (no administration right).
// The session starts fresh, not logged in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "web/web_test_fixture.h"

namespace web::testing_front {

namespace fs = std::filesystem;
using testing_web::kServerId;

class FrontFixture : public testing_web::WebTest {
 protected:
  static constexpr const char* kLoginPage = "<p>login page</p>";
  static constexpr const char* kIndexPage = "<p>index page</p>";

  void SetUp() override {
    WebTest::SetUp();
    WriteDoc("login.html", kLoginPage);
    WriteDoc("index.html", kIndexPage);
    WriteDoc("sub/index.html", "<p>sub index</p>");
    WriteDoc("logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'));
    root_ = fs::canonical(context_.root);
    udp_port_ = port_;
    ASSERT_EQ(storage::AddUser(Account("super", "pw", 9), kServerId), storage::StoreResult::kDone);
    ASSERT_EQ(storage::AddUser(Account("admin", "pw", 1), kServerId), storage::StoreResult::kDone);
    ASSERT_EQ(storage::AddUser(Account("user", "pw", 4), kServerId), storage::StoreResult::kDone);
    session_ = std::make_shared<Session>("0123456789abcdef0123456789abcdef");
  }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  bool LogContains(std::string_view text) {
    for (const std::string& line : log_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
  std::uint16_t udp_port_ = 0;
};

}  // namespace web::testing_front
