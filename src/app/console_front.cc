#include "app/console_front.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <iostream>
#include <memory>
#include <string_view>

#include "app/startup.h"
#include "app/web_check.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/server_functions.h"
#include "base/settings.h"

namespace app {
namespace {

// What the last external-address fetch found. Guarded by its mutex; the fetch thread writes it.
struct ExternalAddress {
  enum class State { kNotFetched, kFound, kNotInAnswer, kFailed };
  base::Mutex mutex;
  State state GUARDED_BY(mutex) = State::kNotFetched;
  std::string text GUARDED_BY(mutex);  // the address when found, the reason when failed
  bool stopped GUARDED_BY(mutex) = false;
  std::unique_ptr<TWebCheck> fetcher GUARDED_BY(mutex);  // at most one at a time
};

ExternalAddress& External() {
  static ExternalAddress external;
  return external;
}

// The page's answer is printed to the operator's terminal: short, no control bytes.
std::string Printable(std::string_view text) { return base::PrintableForLog(text, 64); }

void ExternalAddressFound(const std::vector<std::string>& lines) {
  {
    ExternalAddress& external = External();
    base::MutexLock lock(external.mutex);
    std::optional<std::string> address = ValueOfKey(lines, "IP");
    external.state =
        address ? ExternalAddress::State::kFound : ExternalAddress::State::kNotInAnswer;
    external.text = address ? Printable(*address) : "";
  }
  PrintAddresses(std::cout);
}

void ExternalAddressFailed(const std::string& reason) {
  base::Log(base::MessageType::kError, base::MessageDepth::kAll, "frmMain",
            "unable to detect external ip");
  {
    ExternalAddress& external = External();
    base::MutexLock lock(external.mutex);
    external.state = ExternalAddress::State::kFailed;
    external.text = Printable(reason);
  }
  PrintAddresses(std::cout);
}

}  // namespace

std::string VersionLabel() {
  return "v" + std::to_string(base::kVersionMajor) + "." + std::to_string(base::kVersionMinor) +
         ".r" + std::to_string(base::kVersionRelease) + ".b" +
         std::to_string(base::kVersionBuild) + " " + std::string(base::kPlatformName);
}

std::string AdministrationUrl() {
  if (WebAdministrationState() != WebAdministration::kListening) return "";
  const base::MainConfig& main = base::Settings().main;
  // Listening with a certificate named means it loaded: the front then speaks only TLS.
  const char* scheme = main.http_server_certificate_file.empty() ? "http" : "https";
  return std::string(scheme) + "://localhost:" + std::to_string(main.http_server_port) + "/";
}

std::string AdministrationLine() {
  switch (WebAdministrationState()) {
    case WebAdministration::kListening:
      return "Administration: " + AdministrationUrl();
    case WebAdministration::kFailed:
      return "Administration: failed to start, see server.log";
    case WebAdministration::kDisabled:
      break;
  }
  return "Administration: disabled in server.ini";
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> addresses;
  char host[65] = {};
  if (::gethostname(host, 64) != 0) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // The resolver reads /etc/hosts and the local name service; the host's own name stays local.
  if (::getaddrinfo(host, nullptr, &hints, &result) != 0) return addresses;
  for (addrinfo* ai = result; ai && addresses.size() < 11; ai = ai->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.emplace_back(text);
  }
  ::freeaddrinfo(result);
  return addresses;
}

void PrintBanner(std::ostream& out) {
  out << "Chorvalix Server " << VersionLabel() << "\n";
  out << AdministrationLine() << "\n";
  PrintAddresses(out);
  PrintFirstStartNotice(out);
  out << std::flush;
}

void PrintFirstStartNotice(std::ostream& out) {
  const FirstStartLogin& admin = FirstStartAdministrator();
  if (admin.login.empty()) return;
  const base::MainConfig& main = base::Settings().main;
  out << "First start: the default server and its administrator account were created.\n"
      << "  Login: " << admin.login << "  Password: " << admin.password << "\n";
  if (std::string url = AdministrationUrl(); !url.empty()) {
    out << "  Web administration: " << url << "\n";
  }
  if (main.tcp_query_port > 0) {
    const std::string host = main.bound_to_ip.empty() ? "127.0.0.1" : main.bound_to_ip;
    out << "  Query console: telnet " << host << " " << main.tcp_query_port << ", then: login "
        << admin.login << " " << admin.password << "\n";
  }
  out << "  The password is shown only now and in " << base::Settings().log_path << ".\n";
}

void PrintAddresses(std::ostream& out) {
  // One write, so that a list printed by the fetch thread does not interleave with the menu's.
  std::string text = "Your IPs:";
  std::vector<std::string> addresses = LocalAddresses();
  if (addresses.empty()) text += " (none)";
  for (const std::string& address : addresses) text += " " + address;
  text += "\n";
  if (std::string external = ExternalAddressLine(); !external.empty()) text += external + "\n";
  out << text << std::flush;
}

std::string ExternalAddressLine() {
  const base::MainConfig& main = base::Settings().main;
  if (!main.external_ip_detection) return "";
  if (main.external_ip_check_url.empty()) {
    return "External IP: detection is not configured (no ExternalIPCheckURL in [Main Config])";
  }
  ExternalAddress& external = External();
  base::MutexLock lock(external.mutex);
  switch (external.state) {
    case ExternalAddress::State::kFound:
      return "External IP: " + external.text;
    case ExternalAddress::State::kNotInAnswer:
      return "External IP: the IP-echo page named no address";
    case ExternalAddress::State::kFailed:
      return "External IP: detection failed (" + external.text + ")";
    case ExternalAddress::State::kNotFetched:
      break;
  }
  return "External IP: detecting";
}

void UpdateIPs() {
  const base::ProcessSettings& settings = base::Settings();
  if (!settings.main.external_ip_detection || settings.main.external_ip_check_url.empty()) return;
  ExternalAddress& external = External();
  std::unique_ptr<TWebCheck> done;  // joined after the lock is released: its handler takes it
  base::MutexLock lock(external.mutex);
  if (external.stopped || (external.fetcher && !external.fetcher->Finished())) return;
  done = std::move(external.fetcher);
  external.state = ExternalAddress::State::kNotFetched;
  // The same local address as the servers, so the answer names the address they are seen from.
  external.fetcher =
      std::make_unique<TWebCheck>(settings.main.external_ip_check_url, settings.main.bound_to_ip,
                                  &ExternalAddressFound, &ExternalAddressFailed);
}

void StopExternalAddressCheck() {
  ExternalAddress& external = External();
  std::unique_ptr<TWebCheck> fetcher;
  {
    base::MutexLock lock(external.mutex);
    external.stopped = true;
    fetcher = std::move(external.fetcher);
  }
  fetcher.reset();  // outside the lock: a handler under way takes it
}

void RunConsoleMenu(std::stop_token stop) {
  if (!::isatty(STDIN_FILENO)) return;
  std::cout << "Menu: [a]dministration address, [i]p addresses, [u]pdate IPs, e[x]it\n"
            << std::flush;
  std::string pending;
  while (!stop.stop_requested()) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 250);  // short slices, so shutdown never waits on the terminal
    if (ready <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;  // end of input ends the menu only
    for (char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
      switch (c) {
        case 'a':
        case 'A':
          std::cout << AdministrationLine() << "\n" << std::flush;
          break;
        case 'i':
        case 'I':
          PrintAddresses(std::cout);
          break;
        case 'u':
        case 'U':
          UpdateIPs();
          PrintAddresses(std::cout);
          break;
        case 'x':
        case 'X':
          ::kill(::getpid(), SIGTERM);
          return;
        default:
          break;
      }
    }
  }
}

}  // namespace app
