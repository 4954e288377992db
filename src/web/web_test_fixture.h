// Test fixture of the web floor's page and command tests: a temp folder with a document root,
// server.ini and an open database, one virtual server running on a free loopback UDP port, a
// logged-in session that chose it, and a log that keeps its lines. Unit tests only.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/capturing_log.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/test_ports.h"
#include "host/server_directory.h"
#include "storage/free_base.h"
#include "storage/freebase_users.h"
#include "web/templates.h"
#include "web/web_request.h"

namespace web::testing_web {

using base::CapturingLog;

using base::FreeUdpPort;

inline constexpr const char* kServerId = "server_cfg Test";

class WebTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "web-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    context_.root = dir_ / "httpdocs";
    std::filesystem::create_directories(context_.root);

    auto log = std::make_unique<CapturingLog>();
    log_ = log.get();
    base::SetProcessLog(std::move(log));

    db_ = std::make_shared<storage::TFreeBase>();
    db_->SetOpenFlag(storage::TFBOpenFlag::kCreateNotExists);
    db_->SetFileName((dir_ / "server.db").string());
    db_->SetActive(true);
    ASSERT_TRUE(db_->Active());
    storage::SetDatabase(db_);

    base::Settings().ini_path = (dir_ / "server.ini").string();
    base::Settings().main.bound_to_ip = "127.0.0.1";
    port_ = FreeUdpPort();
    std::ofstream(base::Settings().ini_path)
        << "[" << kServerId << "]\nServerUDPPort=" << port_ << "\nServerName=Test One\n";
    ASSERT_TRUE(directory_.StartServer(kServerId));
    // The listener thread loads the channel tree (or makes the default channel) just after the
    // start; wait for it so that figures read by a test and by a page agree.
    for (int i = 0; i < 200 && CurrentChannels() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(CurrentChannels(), 0u);

    session_ = std::make_shared<Session>("session-1");
    session_->SetValue("loggedin", "1");
    session_->SetValue("username", "admin");
    session_->SetValue("password", "secret");
    session_->SetValue("serverid", kServerId);
    session_->SetValue("superadmin", "1");
  }

  void TearDown() override {
    directory_.StopAll();
    storage::SetDatabase(nullptr);
    db_.reset();
    base::SetProcessLog(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // The channels of the test's server as its pages count them; 0 when it is not running.
  std::size_t CurrentChannels() {
    const std::optional<host::ServerDetails> details = directory_.Details({kServerId});
    return details ? details->figures.current_channels : 0;
  }

  void WriteDoc(const std::string& name, const std::string& text) {
    const std::filesystem::path path = context_.root / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // A fresh request of the fixture's session with the given parameters.
  WebRequest Request(std::string document = "/",
                     std::vector<std::pair<std::string, std::string>> params = {}) {
    WebRequest request;
    request.method = "GET";
    request.document = std::move(document);
    for (auto& [name, value] : params) request.params.Add(std::move(name), std::move(value));
    request.session = session_;
    request.peer_address = "10.1.2.3";
    // The fixture stands in for the router's rights check: the session's login values say whom
    // the request acts for, as a passed check would have found.
    if (session_->Value("loggedin") == "1") {
      request.auth = Authorization{session_->Value("username"), session_->Value("serverid"),
                                   session_->Value("superadmin") == "1"};
    }
    return request;
  }

  // The body of the page `text` expanded for `request`.
  std::string Expand(const std::string& text, WebRequest request) {
    WriteDoc("page_under_test.html", text);
    WebResponse response;
    EXPECT_TRUE(Progress_FILE(context_, context_.root / "page_under_test.html", request, response));
    return response.body;
  }
  std::string Expand(const std::string& text) { return Expand(text, Request()); }

  bool Logged(std::string_view line) {
    const std::vector<std::string> lines = log_->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  storage::UserAccount Account(std::string login, std::string password, std::uint16_t rights) {
    storage::UserAccount account;
    account.login_name = std::move(login);
    account.password = std::move(password);
    account.nick_name = account.login_name;
    account.server_privileges = rights;
    account.registered_by = "Server";
    return account;
  }

  std::filesystem::path dir_;
  WebContext context_;
  CapturingLog* log_ = nullptr;
  std::shared_ptr<storage::TFreeBase> db_;
  std::uint16_t port_ = 0;
  host::ServerDirectory directory_;
  std::shared_ptr<Session> session_;
};

}  // namespace web::testing_web
