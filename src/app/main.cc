// Entry of the server process: starts, serves until SIGINT or SIGTERM, then shuts down in
// order; SIGHUP reopens the log file. Exit code 0 after an orderly shutdown or a version/help
// request, 1 when the start fails.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/console_front.h"
#include "app/startup.h"
#include "base/log.h"
#include "web/http_client.h"

int main(int argc, char** argv) {
  // Block the handled signals before any thread exists, so every thread inherits the mask and
  // only the wait below receives them. A peer closing a socket must not kill the process.
  sigset_t handled_signals;
  sigemptyset(&handled_signals);
  sigaddset(&handled_signals, SIGINT);
  sigaddset(&handled_signals, SIGTERM);
  sigaddset(&handled_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  web::InitHttpClients();  // libcurl's global set-up must precede every thread

  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<int> early_exit;
  bool started = false;
  try {
    started = app::Start_Chorvalix_Server(args, early_exit);
  } catch (const std::exception& e) {
    base::Log(base::MessageType::kError, base::MessageDepth::kAll, "GENERAL",
              std::string("Start_Chorvalix_Server Exception: ") + e.what());
  }
  if (early_exit) return *early_exit;
  if (!started) {
    base::Log(base::MessageType::kError, base::MessageDepth::kAll, "GENERAL",
              "critical error, shutdown initiated");
    std::_Exit(1);  // at once: a failed start does not run the stop sequence
  }

  app::PrintBanner(std::cout);
  app::UpdateIPs();
  {
    std::jthread menu(app::RunConsoleMenu);
    // SIGHUP only reopens the log, so that a rotated file is let go; the stop signals end the
    // wait.
    for (;;) {
      int signal_number = 0;
      if (sigwait(&handled_signals, &signal_number) != 0) continue;
      if (signal_number != SIGHUP) break;
      base::ReopenProcessLog();
    }
  }  // the menu thread stops within one poll slice
  app::StopExternalAddressCheck();
  app::ShutdownServer();
  web::CleanupHttpClients();
  return 0;
}
