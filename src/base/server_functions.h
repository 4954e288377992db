// Helpers shared by every floor: text and time utilities, the command line, atomic file writes
// and the product's version. Stateless except the random generator, which is locked; safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr std::uint16_t kVersionMajor = 2;
inline constexpr std::uint16_t kVersionMinor = 0;
inline constexpr std::uint16_t kVersionRelease = 18;
inline constexpr std::uint16_t kVersionBuild = 31;
inline constexpr std::string_view kProductName = "Chorvalix";
inline constexpr std::string_view kPlatformName = "Linux";

// "2.0.18.31"
std::string VersionText();

// Removes characters up to and including the blank (codes 0 to 32) from both ends, as the
// classic Trim does; TrimmedView gives the same text as a view into `text`.
std::string Trim(std::string_view text);
std::string_view TrimmedView(std::string_view text);
// ASCII case folding: only the letters A-Z and a-z change, every other byte stays as it is, so
// texts compare the same on every machine whatever its locale.
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// Equal without regard to ASCII case.
bool SameText(std::string_view a, std::string_view b);

// Seeds the process's random generator from a high-resolution clock (also done on first use).
void SeedRandom();
// `length` characters drawn uniformly from "abcdefghijklmnopqrstuvwxyz1234567890" with
// std::random_device, never the generator that SeedRandom seeds: fit for passwords.
std::string RandomString(int length);
// Uniform in [0, bound); bound must be positive.
std::uint32_t RandomBelow(std::uint32_t bound);

// Date-time: days since 1899-12-30 in local time, the time of day as the fraction.
using DateTime = double;
DateTime Now();
DateTime DateTimeFromUnix(std::int64_t unix_seconds, int millis = 0);
// Whole seconds between two date-times: the millisecond difference divided by 1000, rounded.
std::int64_t SecondsBetween(DateTime earlier, DateTime later);
// "1D 01:01:01" for 90061 seconds, "00:00:59" for 59.
std::string FormatUptime(std::int64_t seconds);

// `value` written by the classic date-time pattern letters, case ignored: d/dd day, ddd/dddd
// short/long day name, m/mm month, mmm/mmmm short/long month name, yy/yyyy year, h/hh hour,
// n/nn and s/ss minute and second; an m or mm whose nearest letter before it is h or hh writes
// the minute. Text in single or double quotes is copied without its quotes; every other
// character is copied as it is. A value outside years 1..9999 (or not a number) is written as
// day 0, 30-12-1899.
std::string FormatDateTime(DateTime value, std::string_view format);

// The duration in milliseconds that environment variable `name` gives (an integer as the ini
// file reads it, at least `minimum`), else `fallback`. For the settings that shorten waits.
std::chrono::milliseconds MillisecondsFromEnvironment(const char* name,
                                                      std::chrono::milliseconds fallback,
                                                      std::int32_t minimum = 0);

// Writes `content` to a temporary file beside `path`, flushes it to disk, renames it over
// `path` and syncs the folder: afterwards the file holds the old content or the new, never a
// part. False on error, with the old file untouched. A symbolic link is written through to
// its target and stays a link; the new file keeps the old one's mode and, where permitted, its
// owner. When the folder cannot be written but the file can, the file is rewritten in place
// instead (not atomic; one WARNING per file says so). Safe from any thread.
bool WriteFileAtomically(const std::string& path, std::string_view content);

// The values the command line sets.
struct CommandLine {
  std::string ini_path;
  std::string db_path;
  std::string log_path;
  std::string pid_path;
  std::string httpdocs_path;
  std::string admin_password;
  // Parameters that look like options (they begin with "-" or "/") but are none, in order: the
  // start goes on without them, and says so, so that a typo is seen.
  std::vector<std::string> unknown;
};

// Reads `args` (without the program name) in order into `out`. Returns an exit code when the
// process must end at once after printing to `out_stream` (version: "-ver", "--version"; help:
// "-h", "-?", "-help", "--help", "/?", ...), else nothing.
std::optional<int> ParseCommandLine(const std::vector<std::string>& args, CommandLine& out,
                                    std::ostream& out_stream);

}  // namespace base
