#include "app/startup.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/memory_trim.h"
#include "base/server_functions.h"
#include "base/settings.h"
#include "host/server_directory.h"
#include "host/stats_sampler.h"
#include "query/tcp_query.h"
#include "storage/free_base.h"
#include "storage/freebase_users.h"
#include "web/http_front.h"
#include "web/metrics_front.h"
#include "web/web_post.h"

namespace app {
namespace {

using base::MessageDepth;
using base::MessageType;

constexpr std::chrono::milliseconds kDefaultShutdownGrace{5000};
constexpr const char* kDefaultServerId = "server_cfg Default";

// The query console; null when "TCPQueryPort" is 0 or less or its port could not be opened.
std::unique_ptr<query::TTCPQuery> g_tcp_query;
// Set by a first start that stored the default administrator; read by the console front.
FirstStartLogin g_first_start_administrator;
// The web list poster; null when [WebPost] "Enabled" is false.
std::unique_ptr<web::TWebPost> g_web_post;
// The web administration; null when disabled or when it could not start.
std::unique_ptr<web::TWebInterface> g_web_interface;
WebAdministration g_web_state = WebAdministration::kDisabled;
// Takes every running server's figures once a second; null when sampling is off.
std::unique_ptr<host::StatsSampler> g_stats_sampler;
// Returns the memory of a join or leave storm to the system once it is freed.
std::unique_ptr<base::MemoryTrimmer> g_memory_trimmer;
// The metrics endpoint; null unless "MetricsEnabled" is 1 and its address could be used.
std::unique_ptr<web::MetricsFront> g_metrics_front;

std::string DefaultPath(const char* name) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return (cwd / name).string();
}

// The pause between releasing the components and closing the log. Operators and tests may
// shorten it with CHORVALIX_SHUTDOWN_GRACE_MS.
std::chrono::milliseconds ShutdownGrace() {
  return base::MillisecondsFromEnvironment("CHORVALIX_SHUTDOWN_GRACE_MS", kDefaultShutdownGrace);
}

void WritePidFile(const std::string& path) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::trunc);
  out << ::getpid() << "\n";
}

// Runs one start step after the database is open. An unexpected error there is logged and the
// process runs on; only the failures the start sequence names are fatal.
template <typename Step>
void RunStep(const char* name, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    base::LogFmt(MessageType::kError, MessageDepth::kAll, "SERVER",
                 "Start_Chorvalix_Server: %1 Exception: %2", {name, e.what()});
  } catch (...) {
    base::LogFmt(MessageType::kError, MessageDepth::kAll, "SERVER",
                 "Start_Chorvalix_Server: %1 Exception: unknown", {name});
  }
}

// Opens the database file, creating it when missing. Only a raised error is fatal: a file that
// cannot be opened or read is reported through the error code and the process runs on with a
// closed database, so that the file stays as it is for the operator to inspect.
bool OpenDatabase(const std::string& db_path) {
  try {
    auto database = std::make_shared<storage::TFreeBase>();
    // Open failures and failed saves leave the server without persistence; an operator who
    // is not told would see accounts vanish or never stick.
    database->SetOnError([db_path](storage::TFreeBase&, int& error_code) {
      base::LogFmt(MessageType::kError, MessageDepth::kImportant, "SERVER",
                   "FreeBase: error %1 on server db file : %2", {error_code, db_path});
    });
    database->SetOpenFlag(storage::TFBOpenFlag::kCreateNotExists);
    database->SetFileName(db_path);
    // The crash tests shorten the journal's bound (bytes) so that kills land in whole-file
    // saves too.
    if (const char* limit = std::getenv("CHORVALIX_JOURNAL_LIMIT")) {
      std::int32_t bytes = 0;
      if (base::IniFile::ParseInteger(limit, bytes) && bytes > 0) {
        database->SetJournalLimit(static_cast<std::uint64_t>(bytes));
      }
    }
    database->SetActive(true);
    if (database->Active()) {  // a closed database has been reported once already
      database->SetTitle("Chorvalix db");
      database->Flush();
    }
    storage::SetDatabase(std::move(database));
    return true;
  } catch (...) {
    storage::SetDatabase(nullptr);
    base::LogFmt(MessageType::kError, MessageDepth::kImportant, "SERVER",
                 "Start_Chorvalix_Server: unable to open server db file : %1", {db_path});
    return false;
  }
}

// The administrator account of the default server made at the first start. Its password is
// shown only here, so it is logged only when the account was really stored with it.
void CreateDefaultAdministrator(const std::string& admin_password) {
  // 20 characters of 36, about 103 bits: beyond guessing, throttled or not.
  const std::string password = admin_password.empty() ? base::RandomString(20) : admin_password;
  bool stored = storage::AddUser(storage::DefaultAdminAccount(password), kDefaultServerId) ==
                storage::StoreResult::kDone;
  // An "admin" left in the database from an earlier configuration keeps its password unless
  // the operator gave a new one.
  if (!stored && !admin_password.empty()) {
    stored = storage::SetAdminPassword(kDefaultServerId, admin_password);
  }
  if (!stored) {
    base::Log(MessageType::kError, MessageDepth::kImportant, "SERVER",
              "Default Administrator account not created: the account exists or the server db "
              "file is not open");
    return;
  }
  base::Log(MessageType::kWarning, MessageDepth::kInfo, "SERVER",
            "Default Administrator account created");
  base::LogFmt(MessageType::kWarning, MessageDepth::kInfo, "SERVER", "LoginName: admin LoginPw: %1",
               {storage::CutAccountText(password)});
  g_first_start_administrator = {"admin", storage::CutAccountText(password)};
}

}  // namespace

const FirstStartLogin& FirstStartAdministrator() { return g_first_start_administrator; }

bool Start_Chorvalix_Server(const std::vector<std::string>& args, std::optional<int>& early_exit) {
  const auto process_start = std::chrono::steady_clock::now();
  base::ProcessSettings& settings = base::Settings();
  base::SeedRandom();
  settings.default_post_url.clear();
  settings.admin_password.clear();

  base::CommandLine command_line;
  early_exit = base::ParseCommandLine(args, command_line, std::cout);
  if (early_exit) return false;
  for (const std::string& unknown : command_line.unknown) {
    std::cerr << "Unknown parameter ignored: " << base::PrintableForLog(unknown) << std::endl;
  }
  settings.ini_path = command_line.ini_path;
  settings.db_path = command_line.db_path;
  settings.log_path = command_line.log_path;
  settings.pid_path = command_line.pid_path;
  settings.httpdocs_path = command_line.httpdocs_path;
  settings.admin_password = command_line.admin_password;

  if (settings.db_path.empty()) settings.db_path = DefaultPath("server.db");
  if (settings.ini_path.empty()) settings.ini_path = DefaultPath("server.ini");
  if (settings.log_path.empty()) settings.log_path = DefaultPath("server.log");
  if (settings.httpdocs_path.empty()) settings.httpdocs_path = DefaultPath("httpdocs");
  WritePidFile(settings.pid_path);

  if (!base::ProcessLog()) base::CreateLog(settings.ini_path, "Debug", settings.log_path);
  base::Log(MessageType::kAll, MessageDepth::kInfo, "server", "Server startup initialized");
  for (const std::string& unknown : command_line.unknown) {
    base::LogFmt(MessageType::kWarning, MessageDepth::kImportant, "SERVER",
                 "Start_Chorvalix_Server: unknown parameter ignored: %1",
                 {base::PrintableForLog(unknown)});
  }
  base::Log(
      MessageType::kAll, MessageDepth::kInfo, "server",
      "Server version: " + base::VersionText() + " " + std::string(base::kPlatformName) + "\r\nOK");
  if (::geteuid() == 0) {
    // Every peer on the open UDP and TCP ports talks to this process.
    base::Log(MessageType::kWarning, MessageDepth::kImportant, "SERVER",
              "running as root: a fault in the server would hand the whole machine to an "
              "attacker; run it as an unprivileged user (packaging/chorvalix.service)");
  }

  base::IniFile ini;
  if (!ini.Open(settings.ini_path)) {
    base::LogFmt(MessageType::kError, MessageDepth::kAll, "SERVER",
                 "Start_Chorvalix_Server: unable to open server config file: %1 ",
                 {settings.ini_path});
    return false;
  }
  base::ReadMainSettings(ini, settings.default_post_url, settings.main, settings.web_post);
  base::WriteMainSettings(ini, settings.main, settings.web_post);
  if (!ini.Flush()) {
    // A read-only configuration is no reason to refuse service; say so once.
    base::LogFmt(MessageType::kWarning, MessageDepth::kImportant, "SERVER",
                 "Start_Chorvalix_Server: unable to write server config file: %1",
                 {settings.ini_path});
  }

  if (!OpenDatabase(settings.db_path)) return false;

  RunStep("servers", [&] {
    bool any_listed = false;
    for (int i = 0;; ++i) {
      std::string section = ini.ReadString("Servers", std::to_string(i), "");
      if (section.empty()) break;
      any_listed = true;
      // A server that cannot start has logged why and is simply not listed.
      host::ServerDirectory().StartServer(section, -1, &ini);
      if (!settings.admin_password.empty()) {
        storage::SetAdminPassword(section, settings.admin_password);
      }
    }
    if (!any_listed) {
      host::ServerDirectory().StartServer(kDefaultServerId, -1, &ini);
      ini.WriteString("Servers", "0", kDefaultServerId);
      base::Log(MessageType::kWarning, MessageDepth::kInfo, "SERVER", "Default Server created");
      CreateDefaultAdministrator(settings.admin_password);
    }
    ini.Flush();  // every server's keys, written once
  });

  // CHORVALIX_STATS_INTERVAL_MS sets the sampling beat; 0 turns sampling off (the benchmark
  // compares the relay with and without it).
  if (const auto interval = base::MillisecondsFromEnvironment("CHORVALIX_STATS_INTERVAL_MS",
                                                              host::StatsSampler::kInterval, 0);
      interval.count() > 0) {
    RunStep("statistics sampler",
            [&] { g_stats_sampler = std::make_unique<host::StatsSampler>(interval); });
  }

  RunStep("memory trimmer", [&] { g_memory_trimmer = std::make_unique<base::MemoryTrimmer>(); });

  if (settings.main.http_server_enabled && settings.main.http_server_port > 0) {
    g_web_state = WebAdministration::kFailed;  // until it listens
    RunStep("web administration", [&] {
      auto web_interface = std::make_unique<web::TWebInterface>();
      if (web_interface->Init(settings.main.http_server_port, settings.httpdocs_path)) {
        g_web_interface = std::move(web_interface);
        g_web_state = WebAdministration::kListening;
      } else {
        // The reason goes to the terminal as well: a certificate or key that does not load is
        // the operator's to fix, and the console line alone would only point to the log.
        const std::string line =
            "Start_Chorvalix_Server: cant initialise WebInterface: " + web_interface->InitError();
        base::Log(MessageType::kWarning, MessageDepth::kImportant, "SERVER", line);
        std::cerr << line << std::endl;
        settings.main.http_server_enabled = false;
      }
    });
  }
  if (settings.main.metrics_enabled) {
    RunStep("metrics endpoint", [&] {
      auto metrics = std::make_unique<web::MetricsFront>();
      // The front is stopped before the web administration goes, so the count never outlives it.
      if (metrics->Init(settings.main.metrics_address, process_start, [] {
            return g_web_interface ? g_web_interface->SessionCount() : std::size_t{0};
          })) {
        g_metrics_front = std::move(metrics);
      }
    });
  }
  if (settings.main.tcp_query_port > 0) {
    RunStep("query console", [&] {
      g_tcp_query =
          query::TTCPQuery::Create(settings.main.tcp_query_port, settings.main.bound_to_ip);
    });
  }

  if (settings.web_post.enabled) {
    RunStep("web list poster",
            [&] { g_web_post = std::make_unique<web::TWebPost>(settings, web::WebPostWait()); });
  }

  ini.Flush();
  base::Log(MessageType::kAll, MessageDepth::kInfo, "server", "Server startup finished");
  return true;
}

void ShutdownServer() {
  base::Log(MessageType::kAll, MessageDepth::kInfo, "server", "Server shutdown initialized");
  // The front ends go before the servers stop, not after: a console "addserver" or a web settings
  // change (which restarts its server) in between would start a server that nothing stops any
  // more, after the database has closed.
  g_metrics_front.reset();
  g_web_interface.reset();
  g_tcp_query.reset();
  g_stats_sampler.reset();
  g_memory_trimmer.reset();
  // Every server stops and stores its channels before the database closes.
  host::ServerDirectory().StopAll();
  // The database leaves the process-wide slot first: a front-end thread still running then
  // finds none, or finishes with the closed instance it already holds.
  if (auto database = storage::SetDatabase(nullptr); database && database->Active()) {
    database->Flush();
    database->SetActive(false);
  }
  // A post under way is aborted, so this does not wait on a list that does not answer.
  g_web_post.reset();
  std::this_thread::sleep_for(ShutdownGrace());
  base::Log(MessageType::kAll, MessageDepth::kInfo, "server", "Server shutdown finished");
  const std::string& pid_path = base::Settings().pid_path;
  if (!pid_path.empty()) std::remove(pid_path.c_str());
  base::SetProcessLog(nullptr);
}

WebAdministration WebAdministrationState() { return g_web_state; }

}  // namespace app
