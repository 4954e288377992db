#include "base/server_functions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <random>
#include <set>

#include "base/log.h"

#include "base/ini_file.h"

namespace base {
namespace {

Mutex g_random_mutex;
std::mt19937& Generator() REQUIRES(g_random_mutex) {
  static std::mt19937 generator(static_cast<std::uint32_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  return generator;
}

// Writers of one file in this process take turns: one temporary name per target.
Mutex g_write_mutex;
// The files said once to be rewritten in place.
std::set<std::string> g_warned_not_atomic GUARDED_BY(g_write_mutex);

constexpr double kUnixEpochAsDateTime = 25569.0;  // 1970-01-01 as days since 1899-12-30
constexpr double kMillisPerDay = 86400000.0;
// The years 1 to 9999, the range a date-time covers; anything outside cannot be written.
constexpr double kFirstDateTime = -693593.0;
constexpr double kEndDateTime = 2958466.0;

struct DateTimeParts {
  std::int64_t year;
  int month, day, weekday;  // weekday 0 = Sunday
  int hour, minute, second;
};

// The calendar date (proleptic Gregorian, H. Hinnant's days-to-civil algorithm) and the time of
// day, rounded to the millisecond, of a date-time.
DateTimeParts PartsOf(DateTime value) {
  if (!(value >= kFirstDateTime && value < kEndDateTime)) value = 0;
  auto days = static_cast<std::int64_t>(std::trunc(value));
  auto millis =
      static_cast<std::int64_t>(std::llround(std::fabs(value - std::trunc(value)) * kMillisPerDay));
  if (millis >= static_cast<std::int64_t>(kMillisPerDay)) {  // rounded up to the next midnight
    millis = 0;
    ++days;
  }
  const std::int64_t z = days - static_cast<std::int64_t>(kUnixEpochAsDateTime) + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  DateTimeParts parts{};
  parts.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  parts.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  parts.year = yoe + era * 400 + (parts.month <= 2 ? 1 : 0);
  // 1970-01-01 was a Thursday.
  const std::int64_t unix_day = days - static_cast<std::int64_t>(kUnixEpochAsDateTime);
  parts.weekday = static_cast<int>(((unix_day + 4) % 7 + 7) % 7);
  const std::int64_t seconds = millis / 1000;
  parts.hour = static_cast<int>(seconds / 3600);
  parts.minute = static_cast<int>(seconds / 60 % 60);
  parts.second = static_cast<int>(seconds % 60);
  return parts;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void AppendNumber(std::string& out, std::int64_t number, int width) {
  std::string digits = std::to_string(number);
  if (digits.size() < static_cast<std::size_t>(width)) {
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

// The file that `path` finally names: symbolic links are followed (a relative target from the
// link's own folder), so that a save replaces the target and the link stays. Nothing when the
// links loop.
std::optional<std::string> ResolveLinks(const std::string& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec))) {
      return current.string();
    }
    std::filesystem::path next = std::filesystem::read_symlink(current, ec);
    if (ec) return std::nullopt;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::nullopt;
}

bool WriteAll(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void SyncFolderOf(const std::string& file) {
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Overwrites `target` from its start and cuts it to the new length. Said once per file in the
// log, since a crash in the middle leaves a part of the new content.
bool RewriteInPlace(const std::string& target, std::string_view content) REQUIRES(g_write_mutex) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);  // no O_TRUNC: a failed open loses nothing
  if (fd < 0) return false;
  if (g_warned_not_atomic.insert(target).second) {
    Log(MessageType::kWarning, MessageDepth::kImportant, "SERVER",
        "saves of " + target +
            " are not atomic: its folder cannot be written, so the file is rewritten in place");
  }
  bool ok = WriteAll(fd, content);
  ok = ok && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

}  // namespace

std::chrono::milliseconds MillisecondsFromEnvironment(const char* name,
                                                      std::chrono::milliseconds fallback,
                                                      std::int32_t minimum) {
  if (const char* text = std::getenv(name)) {
    std::int32_t ms = 0;
    if (IniFile::ParseInteger(text, ms) && ms >= minimum) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

std::string VersionText() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionRelease) + "." + std::to_string(kVersionBuild);
}

std::string_view TrimmedView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimmedView(s)); }

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

void SeedRandom() {
  MutexLock lock(g_random_mutex);
  Generator().seed(static_cast<std::uint32_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
}

std::uint32_t RandomBelow(std::uint32_t bound) {
  MutexLock lock(g_random_mutex);
  return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(Generator());
}

std::string RandomString(int length) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz1234567890";
  // Passwords are made of these, so they come from the system's entropy source and not from
  // the process generator: that one is seeded from the clock, and the connection ids it hands
  // to every voice client would let a peer work out its state and the password with it.
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < length; ++i) out.push_back(kAlphabet[pick(device)]);
  return out;
}

DateTime DateTimeFromUnix(std::int64_t unix_seconds, int millis) {
  auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  // Local wall-clock time, as the date-time counts it.
  double local_seconds = static_cast<double>(unix_seconds + local.tm_gmtoff) + millis / 1000.0;
  return kUnixEpochAsDateTime + local_seconds / 86400.0;
}

DateTime Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // The listener stamps every received packet with Now(); localtime_r takes glibc's time-zone
  // lock on each call, so each thread keeps the UTC offset of the current second instead.
  thread_local std::int64_t cached_second = -1;
  thread_local long cached_offset = 0;
  const std::int64_t second = ms / 1000;
  if (second != cached_second) {
    auto t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    cached_offset = local.tm_gmtoff;
    cached_second = second;
  }
  double local_seconds = static_cast<double>(second + cached_offset) + (ms % 1000) / 1000.0;
  return kUnixEpochAsDateTime + local_seconds / 86400.0;
}

std::int64_t SecondsBetween(DateTime earlier, DateTime later) {
  double millis = std::nearbyint(std::fabs(later - earlier) * kMillisPerDay);
  return static_cast<std::int64_t>(std::nearbyint(millis / 1000.0));
}

std::string FormatUptime(std::int64_t seconds) {
  std::int64_t d = seconds / 86400, h = (seconds / 3600) % 24, m = (seconds / 60) % 60,
               s = seconds % 60;
  char buffer[64];
  if (d > 0) {
    std::snprintf(buffer, sizeof buffer, "%lldD %2.2lld:%2.2lld:%2.2lld", static_cast<long long>(d),
                  static_cast<long long>(h), static_cast<long long>(m), static_cast<long long>(s));
  } else {
    std::snprintf(buffer, sizeof buffer, "%2.2lld:%2.2lld:%2.2lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  }
  return buffer;
}

std::string FormatDateTime(DateTime value, std::string_view format) {
  static constexpr std::array<std::string_view, 7> kDays = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  const DateTimeParts parts = PartsOf(value);
  std::string out;
  char last_letter = 0;
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c == '\'' || c == '"') {
      const std::size_t close = format.find(c, i + 1);
      const std::size_t end = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, end - i - 1));
      i = end == format.size() ? end : end + 1;
      continue;
    }
    const char letter = LowerAscii(c);
    if (letter < 'a' || letter > 'z') {
      out += c;
      ++i;
      continue;
    }
    std::size_t count = 1;
    while (i + count < format.size() && LowerAscii(format[i + count]) == letter) ++count;
    const int width = count >= 2 ? 2 : 1;
    switch (letter) {
      case 'd':
        if (count <= 2)
          AppendNumber(out, parts.day, width);
        else if (count == 3)
          out += kDays[static_cast<std::size_t>(parts.weekday)].substr(0, 3);
        else
          out += kDays[static_cast<std::size_t>(parts.weekday)];
        break;
      case 'm':
        if (count <= 2 && last_letter == 'h')
          AppendNumber(out, parts.minute, width);
        else if (count <= 2)
          AppendNumber(out, parts.month, width);
        else if (count == 3)
          out += kMonths[static_cast<std::size_t>(parts.month - 1)].substr(0, 3);
        else
          out += kMonths[static_cast<std::size_t>(parts.month - 1)];
        break;
      case 'y':
        if (count <= 2)
          AppendNumber(out, parts.year % 100, 2);
        else
          AppendNumber(out, parts.year, 4);
        break;
      case 'h':
        AppendNumber(out, parts.hour, width);
        break;
      case 'n':
        AppendNumber(out, parts.minute, width);
        break;
      case 's':
        AppendNumber(out, parts.second, width);
        break;
      default:
        out.append(format.substr(i, count));
        break;
    }
    last_letter = letter;
    i += count;
  }
  return out;
}

bool WriteFileAtomically(const std::string& path, std::string_view content) {
  MutexLock lock(g_write_mutex);
  const std::optional<std::string> target = ResolveLinks(path);
  if (!target) return false;
  struct stat old {};
  const bool existed = ::stat(target->c_str(), &old) == 0;

  const std::string temp = *target + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // An operator's /etc-style layout: the file is writable, its folder is not. Saving in place
    // is not atomic, but never saving would lose every account change.
    if ((errno == EACCES || errno == EPERM) && existed && S_ISREG(old.st_mode)) {
      return RewriteInPlace(*target, content);
    }
    return false;
  }
  bool ok = WriteAll(fd, content);
  if (ok && existed) {
    // The new file takes the old one's place in every respect the operator set: its mode, and
    // its owner where this process may give it (root may, others keep their own).
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      (void)::fchown(fd, old.st_uid, old.st_gid);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && std::rename(temp.c_str(), target->c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename lives in the folder: only its sync makes the new name survive a power cut. The
  // file is in place either way, so a folder that cannot be synced (some file systems refuse)
  // does not turn the save into a failure.
  SyncFolderOf(*target);
  return true;
}

std::optional<int> ParseCommandLine(const std::vector<std::string>& args, CommandLine& out,
                                    std::ostream& out_stream) {
  const std::string version_line = "Version " + std::string(kProductName) + "2 v" + VersionText() +
                                   " " + std::string(kPlatformName);
  struct ValueOption {
    std::string_view name;
    std::string CommandLine::*field;
    bool trimmed;
  };
  static constexpr std::array<ValueOption, 6> kOptions = {{
      {"-INI=", &CommandLine::ini_path, false},
      {"-DB=", &CommandLine::db_path, false},
      {"-LOG=", &CommandLine::log_path, false},
      {"-PID=", &CommandLine::pid_path, false},
      {"-ADMINPW=", &CommandLine::admin_password, true},
      {"-HTTPDOCS=", &CommandLine::httpdocs_path, true},
  }};
  for (const std::string& arg : args) {
    const std::string upper = UpperCase(arg);
    if (upper == "-VER" || upper == "--VER" || upper == "-VERSION" || upper == "--VERSION") {
      out_stream << version_line << "\n" << std::flush;
      return 0;
    }
    if (upper == "-?" || upper == "-H" || upper == "-HELP" || upper == "--HELP" ||
        upper == "/HELP" || upper == "/?" || upper == "/H") {
      out_stream << version_line << "\n"
                 << "Command parameters:\n"
                 << " -db=<path>\n"
                 << " -ini=<path>\n"
                 << " -log=<path>\n"
                 << " -pid=<path>\n"
                 << " -httpdocs=<path>\n"
                 << " -adminpw=<newpw>\n"
                 << "\n"
                 << std::flush;
      return 0;
    }
    bool known = false;
    for (const ValueOption& option : kOptions) {
      if (upper.starts_with(option.name)) {
        std::string value = arg.substr(option.name.size());
        out.*option.field = option.trimmed ? Trim(value) : value;
        known = true;
      }
    }
    if (!known && (arg.starts_with('-') || arg.starts_with('/'))) out.unknown.push_back(arg);
  }
  return std::nullopt;
}

}  // namespace base
