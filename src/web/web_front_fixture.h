// Test fixture of the HTTP front's tests: a temp folder with a document root, an open database
// holding accounts of each kind, one virtual server running on a free loopback UDP port, and a
// log that keeps its lines for the test to read.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "host/server_object.h"
#include "storage/free_base.h"
#include "storage/freebase_users.h"

namespace web::testing_front {

namespace fs = std::filesystem;

class CapturingLog : public base::TLogObject {
 public:
  CapturingLog() {
    message_types = 0xFF;
    message_depths = 0xFF;
  }
  void DoLog(std::string_view message, std::string_view category, base::MessageType,
             base::MessageDepth) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(category) + "|" + std::string(message));
  }
  bool Contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::uint16_t FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline storage::UserAccount Account(std::string login, std::string password,
                                    std::uint16_t privileges) {
  storage::UserAccount account;
  account.login_name = std::move(login);
  account.password = std::move(password);
  account.nick_name = account.login_name;
  account.server_privileges = privileges;
  account.registered_by = "Server";
  return account;
}

// Accounts of server "s": "super" (server and super administrator), "admin" (server
// administrator only), "user" (registered, no administration right); all with password "pw".
class FrontFixture : public testing::Test {
 protected:
  static constexpr const char* kServerId = "s";
  static constexpr const char* kLoginPage = "<p>login page</p>";
  static constexpr const char* kIndexPage = "<p>index page</p>";

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "web-front-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto log = std::make_unique<CapturingLog>();
    log_ = log.get();
    base::SetProcessLog(std::move(log));

    root_ = dir_ / "httpdocs";
    fs::create_directories(root_ / "sub");
    Write(root_ / "login.html", kLoginPage);
    Write(root_ / "index.html", kIndexPage);
    Write(root_ / "sub" / "index.html", "<p>sub index</p>");
    Write(root_ / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'));
    Write(dir_ / "server.ini", "[s]\nServerUDPPort=" + std::to_string(udp_port_) + "\n");
    root_ = fs::canonical(root_);

    database_ = std::make_shared<storage::TFreeBase>();
    database_->SetOpenFlag(storage::TFBOpenFlag::kCreateNotExists);
    database_->SetFileName((dir_ / "server.db").string());
    database_->SetActive(true);
    ASSERT_TRUE(database_->Active());
    storage::SetDatabase(database_);
    ASSERT_TRUE(storage::AddUser(Account("super", "pw", 9), kServerId));
    ASSERT_TRUE(storage::AddUser(Account("admin", "pw", 1), kServerId));
    ASSERT_TRUE(storage::AddUser(Account("user", "pw", 4), kServerId));

    base::Settings().ini_path = (dir_ / "server.ini").string();
    base::Settings().main.bound_to_ip = "127.0.0.1";
    server_ = std::make_shared<host::TServerObject>();
    ASSERT_TRUE(server_->Start(kServerId, -1, nullptr));
  }

  void TearDown() override {
    host::StopServer("");
    storage::SetDatabase(nullptr);
    database_.reset();
    base::SetProcessLog(nullptr);
    base::Settings().main.bound_to_ip.clear();
    fs::remove_all(dir_);
  }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path dir_;
  fs::path root_;
  std::uint16_t udp_port_ = FreeUdpPort();
  CapturingLog* log_ = nullptr;
  std::shared_ptr<storage::TFreeBase> database_;
  host::ServerPtr server_;
};

}  // namespace web::testing_front
