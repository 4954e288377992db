// The start and stop sequences of the process: command line, configuration, log, database,
// virtual servers and front ends, in their fixed order. Called from the main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

// Runs the start sequence. True: the process runs. False: a fatal error was logged (when the
// log exists) and the caller must end the process. When the command line asked only for the
// version or the help text, `early_exit` receives the exit code and the result is false.
bool Start_Chorvalix_Server(const std::vector<std::string>& args, std::optional<int>& early_exit);

// The administrator account that this start created with the default server, with the password
// as stored; both empty when the start made none. Written by the start sequence, read after it.
struct FirstStartLogin {
  std::string login;
  std::string password;
};
const FirstStartLogin& FirstStartAdministrator();

// The stop sequence: stops every server, closes the database and the front ends, waits the
// grace period and closes the log last. Call once, after a successful start.
void ShutdownServer();

enum class WebAdministration {
  kDisabled,   // "HTTPServer Enabled" is off or "HTTPServer Port" is 0 or less
  kFailed,     // enabled, but it could not start (server.log says why)
  kListening,  // serving on "HTTPServer Port"
};
// What the start sequence made of the web administration. Main thread.
WebAdministration WebAdministrationState();

}  // namespace app
