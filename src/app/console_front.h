// The console front of the process: where a desktop build shows a tray icon, this prints the
// version label, the web administration address and the machine's addresses, and offers the
// same actions as a one-letter menu when standard input is a terminal. Main thread only, except
// the menu thread it starts.
#pragma once

#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

namespace app {

// "v2.0.r18.b31 Linux"
std::string VersionLabel();
// "http://localhost:<port>/" while the web administration listens, else empty.
std::string AdministrationUrl();
// "Administration: " and that address, or a line saying why there is none (disabled in
// server.ini, or failed to start).
std::string AdministrationLine();
// The IPv4 addresses the host name resolves to, dotted, at most 11, in resolver order.
std::vector<std::string> LocalAddresses();

// The version label, the administration address, the addresses and, after a first start, the
// first-start notice.
void PrintBanner(std::ostream& out);
// After a start that created the default administrator: its login and password, the web
// administration address and the console port, so nobody has to search the log. Else nothing.
void PrintFirstStartNotice(std::ostream& out);
// The local addresses, then the external-address line when there is one.
void PrintAddresses(std::ostream& out);

// The external address as the address list shows it: "External IP: <address>", or what stands
// in its place (detecting, failed, not configured); empty while "ExternalIPDectection" is off.
std::string ExternalAddressLine();
// Starts fetching the external address from "ExternalIPCheckURL" unless detection is off, no
// page is configured or a fetch is under way; the addresses are printed again when it ends and
// a failure is logged. Any thread.
void UpdateIPs();
// Aborts a fetch under way and waits for it; later UpdateIPs calls do nothing. Call once before
// the stop sequence, while the log still exists.
void StopExternalAddressCheck();

// Reads one-letter commands from standard input until `stop` is requested: "a" prints the
// administration address, "i" the addresses, "u" fetches the external address again, "x" asks for
// an orderly shutdown (SIGTERM to this process). End of input ends only the menu, never the
// process.
void RunConsoleMenu(std::stop_token stop);

}  // namespace app
