/*
 * Filters, formats and writes log entries, and keeps a short in-memory list of audit lines. A
 * caller reaches the installed sink through Log or LogFmt, which load the atomic pointer and call
 * TLogObject::Log or LogFmt. There, Accepts checks the type and depth bits that LoadFilter built
 * from the ini keywords, and the category is cut to 99 bytes. Only then is a pattern formatted and
 * DoLog called. TLogFile renders one timestamped line and writes it under its mutex, opening the
 * file lazily on the first write and again after Reopen. CreateLog must run before other threads
 * log, since SetProcessLog replaces the owning pointer without a lock.
 */
#include "base/log.h"

#include <atomic>
#include <ctime>
#include <deque>

#include "base/ini_file.h"
#include "base/server_functions.h"

namespace base {
namespace {

// Indexed by the enum values, so the order must follow MessageType and MessageDepth; a value past
// the end prints as "?".
constexpr std::string_view kTypeNames[] = {"DEBUG", "WARNING", "ERROR", "ALL"};
// LoadFilter sets bit i for keyword i, so LMTALL becomes bit 3 (0x08), the type wildcard that
// Accepts tests.
constexpr std::string_view kTypeKeywords[] = {"LMTDEBUG", "LMTWARNING", "LMTERROR", "LMTALL"};
constexpr std::string_view kDepthNames[] = {"Important",     "All",      "Usefull",
                                            "ProcedureInfo", "Commands", "Info"};
// The same rule holds for depths: LMDALL is bit 1 (0x02), the depth wildcard, and LMDINFO is bit
// 5.
constexpr std::string_view kDepthKeywords[] = {"LMDIMPORTANT",     "LMDALL",      "LMDUSEFULL",
                                               "LMDPROCEDUREINFO", "LMDCOMMANDS", "LMDINFO"};
// Longer categories are cut before DoLog; for example, a 120-character category is written as its
// first 99.
constexpr std::size_t kMaxCategory = 99;
constexpr std::string_view kRule =
    "---------------------------------------------------------------";

// Needs pos <= text.size(), since the unsigned subtraction would wrap otherwise; ReplaceText only
// calls it with pos < size.
bool EqualsIgnoreCaseAt(std::string_view text, std::size_t pos, std::string_view what) {
  return text.size() - pos >= what.size() && SameText(text.substr(pos, what.size()), what);
}

// strftime returns 0 when the result does not fit in 32 bytes, which yields an empty string; the
// formats used here give at most 17 characters.
std::string LocalTimeText(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

// Readers load this pointer without a lock; g_log_owner keeps the object alive and is replaced
// only by SetProcessLog.
std::atomic<TLogObject*> g_log_ptr{nullptr};
std::unique_ptr<TLogObject> g_log_owner;

}  // namespace

std::string_view TypeName(MessageType type) {
  auto i = static_cast<std::size_t>(type);
  return i < std::size(kTypeNames) ? kTypeNames[i] : "?";
}

std::string_view DepthName(MessageDepth depth) {
  auto i = static_cast<std::size_t>(depth);
  return i < std::size(kDepthNames) ? kDepthNames[i] : "?";
}

// A view is copied as it stands; a number is written in decimal, so -7 becomes "-7".
std::string FmtArg::Text() const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) return std::string(*text);
  return std::to_string(std::get<long long>(value_));
}

// Works in two passes. When new_text is empty, every case-sensitive match is cut out first. Then a
// left-to-right scan replaces case-insensitive matches, skipping past each one, so inserted text
// is never scanned again. The kIgnoreCase bit is not read. Example: "A-a-A" with old "a", new ""
// and no kReplaceAll. The first pass gives "A--A", and the scan then removes the leading "A",
// leaving "--A".
std::string ReplaceText(std::string_view text, std::string_view old_text, std::string_view new_text,
                        int flags) {
  if (text.empty() || old_text.empty()) return std::string(text);
  std::string source(text);
  if (new_text.empty()) {
    std::string removed;
    std::size_t from = 0;
    for (std::size_t at; (at = source.find(old_text, from)) != std::string::npos;) {
      removed.append(source, from, at - from);
      from = at + old_text.size();
    }
    removed.append(source, from);
    source = std::move(removed);
  }
  std::string result;
  std::size_t pos = 0;
  // Without kReplaceAll the loop stops after the first hit, and the rest of the source is appended
  // unchanged below.
  while (pos < source.size()) {
    if (EqualsIgnoreCaseAt(source, pos, old_text)) {
      result.append(new_text);
      pos += old_text.size();
      if (!(flags & kReplaceAll)) break;
    } else {
      result.push_back(source[pos++]);
    }
  }
  result.append(source, pos);
  return result;
}

// Substitutes %1, %2, ... in index order over the text built so far. So "%1" also matches the
// start of "%10", and a placeholder without an argument stays as it is. Example: "%2-%1-%2" with
// {"a", -7} becomes "%2-a-%2", then "-7-a--7".
std::string FormatArgs(std::string_view pattern, std::initializer_list<FmtArg> args) {
  std::string result(pattern);
  int index = 1;
  for (const FmtArg& arg : args) {
    std::string key(1, '%');
    key += std::to_string(index++);
    result = ReplaceText(result, key, arg.Text(), kReplaceAll | kIgnoreCase);
  }
  return result;
}

// A type passes when its own bit or bit 3 (ALL) is set; a depth passes when its own bit or bit 1
// (All) is set; both must pass. The <= 7 tests keep each shift inside the 8-bit masks. Example:
// with types LMTERROR (0x04) and depths LMDIMPORTANT (0x01), ERROR/Important passes and ERROR/All
// fails.
bool TLogObject::Accepts(MessageType type, MessageDepth depth) const {
  auto t = static_cast<unsigned>(type);
  auto d = static_cast<unsigned>(depth);
  bool type_ok = (t <= 7 && (message_types >> t & 1u)) || (message_types & 0x08u);
  bool depth_ok = (message_depths & 0x02u) || (d <= 7 && (message_depths >> d & 1u));
  return type_ok && depth_ok;
}

void TLogObject::Log(MessageType type, MessageDepth depth, std::string_view category,
                     std::string_view message) {
  // Filtering comes first, so a rejected entry costs no formatting and no write.
  if (!Accepts(type, depth)) return;
  DoLog(message, category.substr(0, kMaxCategory), type, depth);
}

void TLogObject::LogFmt(MessageType type, MessageDepth depth, std::string_view category,
                        std::string_view pattern, std::initializer_list<FmtArg> args) {
  if (!Accepts(type, depth)) return;
  DoLog(FormatArgs(pattern, args), category.substr(0, kMaxCategory), type, depth);
}

void TLogObject::LogMemory(MessageType type, MessageDepth depth, std::string_view category) {
  DoLog(" !!! LogMemory not supported yet !!!", category.substr(0, kMaxCategory), type, depth);
}

// Enter and Leave go through Log, so they are filtered like any other entry.
void TLogObject::Enter(MessageType type, MessageDepth depth, std::string_view category,
                       std::string_view procedure) {
  Log(type, depth, category, " Entered " + std::string(procedure));
}

void TLogObject::Leave(MessageType type, MessageDepth depth, std::string_view category,
                       std::string_view procedure) {
  Log(type, depth, category, " Left " + std::string(procedure));
}

// If MessageTypes is missing or empty, both keys are set to the wildcards, overwriting any
// MessageDepths. Keywords are then found as substrings of the upper-cased values, so case and
// separators do not matter: "LMTERROR;lmtwarning" gives 0x06.
void TLogObject::LoadFilter(IniFile& ini) {
  const std::string section = "debug";
  if (ini.ReadString(section, "MessageTypes", "").empty()) {
    ini.WriteString(section, "MessageTypes", "LMTALL");
    ini.WriteString(section, "MessageDepths", "LMDALL");
  }
  std::string types = UpperCase(ini.ReadString(section, "MessageTypes", ""));
  std::string depths = UpperCase(ini.ReadString(section, "MessageDepths", ""));
  message_types = 0;
  message_depths = 0;
  for (std::size_t i = 0; i < std::size(kTypeKeywords); ++i) {
    if (types.find(kTypeKeywords[i]) != std::string::npos) message_types |= (1u << i);
  }
  for (std::size_t i = 0; i < std::size(kDepthKeywords); ++i) {
    if (depths.find(kDepthKeywords[i]) != std::string::npos) message_depths |= (1u << i);
  }
}

TLogFile::TLogFile(std::string file_name) : file_name_(std::move(file_name)) {}

TLogFile::~TLogFile() { Stop(); }

bool TLogFile::Open() {
  MutexLock lock(mutex_);
  return OpenLocked();
}

// Closes any current handle before opening, which is how Reopen lets go of a renamed file. Append
// mode keeps earlier contents. On failure file_ is null and opened_ is false.
bool TLogFile::OpenLocked() {
  opened_ = false;
  if (file_) std::fclose(file_);
  file_ = std::fopen(file_name_.c_str(), "ab");  // appends, creating the file when missing
  opened_ = file_ != nullptr;
  return opened_;
}

void TLogFile::WriteLocked(std::string_view text) {
  // An unopened file is retried on every write, so a path in a missing directory turns each write
  // into a no-op.
  if (!opened_ && !OpenLocked()) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

// Builds "dd-mm-yy hh:mm:ss,TYPE,Depth,category,\tmessage\n", where the timestamp and its comma
// take 18 characters. The line is built before locking, and a single fwrite under mutex_ keeps
// concurrent lines whole.
void TLogFile::DoLog(std::string_view message, std::string_view category, MessageType type,
                     MessageDepth depth) {
  std::string line = LocalTimeText("%d-%m-%y %H:%M:%S");
  line.append(",").append(TypeName(type)).append(",").append(DepthName(depth)).append(",");
  line.append(category).append(",\t").append(message).append("\n");
  MutexLock lock(mutex_);
  WriteLocked(line);
}

// Writes three banner lines: the rule, the start time to the minute, and the rule. As with DoLog,
// the first write opens the file.
void TLogFile::Start() {
  std::string text(kRule);
  text.append("\n-------------- log started at ")
      .append(LocalTimeText("%d-%m-%y %H:%M"))
      .append(" -------------\n")
      .append(kRule)
      .append("\n");
  MutexLock lock(mutex_);
  WriteLocked(text);
}

// The banner is built before the lock is taken. The handle is closed only after the closing banner
// is written, and stopped_ then makes Reopen return at once.
void TLogFile::Stop() {
  std::string text(kRule);
  text.append("\n--------------- log ended at ")
      .append(LocalTimeText("%d-%m-%y %H:%M"))
      .append(" --------------\n")
      .append(kRule)
      .append("\n");
  MutexLock lock(mutex_);
  if (stopped_) return;  // the destructor stops again after an explicit Stop
  stopped_ = true;
  WriteLocked(text);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  opened_ = false;
}

void TLogFile::Reopen() {
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    OpenLocked();  // closes the old handle first; a failure leaves writes to retry the open
  }
  // The lock is released first because Log reaches DoLog, which takes mutex_ again; the entry is
  // filtered like any other.
  Log(MessageType::kAll, MessageDepth::kInfo, "server", "Log file reopened");
}

void CreateLog(const std::string& ini_path, const std::string& section,
               const std::string& log_path) {
  IniFile ini;
  // An unreadable file still yields a working log with the default filter, but its defaults
  // are never saved: that would replace the operator's file, which the start then refuses.
  const bool readable = ini.Open(ini_path);
  // "tcphost" names an external debug viewer; none exists here, so entries go to the file.
  (void)Trim(ini.ReadString(section, "tcphost", ""));
  auto log = std::make_unique<TLogFile>(log_path);
  // LoadFilter may add the default keys, which the Flush below saves to the file.
  log->LoadFilter(ini);
  log->Start();
  if (readable) ini.Flush();
  SetProcessLog(std::move(log));
}

void SetProcessLog(std::unique_ptr<TLogObject> log) {
  // The new pointer is published before the old owner is destroyed; this release store pairs with
  // the acquire load in ProcessLog. A null log makes the free Log functions no-ops.
  g_log_ptr.store(log.get(), std::memory_order_release);
  g_log_owner = std::move(log);  // destroys the old sink, which writes its closing banner
}

TLogObject* ProcessLog() { return g_log_ptr.load(std::memory_order_acquire); }

void ReopenProcessLog() {
  if (TLogObject* log = ProcessLog()) log->Reopen();
}

void Log(MessageType type, MessageDepth depth, std::string_view category,
         std::string_view message) {
  if (TLogObject* log = ProcessLog()) log->Log(type, depth, category, message);
}

void LogFmt(MessageType type, MessageDepth depth, std::string_view category,
            std::string_view pattern, std::initializer_list<FmtArg> args) {
  if (TLogObject* log = ProcessLog()) log->LogFmt(type, depth, category, pattern, args);
}

namespace {

// The latest audit lines, oldest first; a leaf lock (nothing is called while it is held).
struct AuditMemory {
  Mutex mutex;
  std::deque<AuditLine> lines GUARDED_BY(mutex);
};

// A function-local static, built on first use with thread-safe initialisation.
AuditMemory& RecentAudit() {
  static AuditMemory memory;
  return memory;
}

// Empty account and peer become "(none)" and "(unknown)". Account, peer and text are cut to 40, 60
// and 400 bytes, with control bytes shown as '?'. The line goes to the process log, if one exists,
// and is kept in memory regardless. Log runs before the audit lock is taken, which keeps that lock
// a leaf. refused is true for any type except ALL.
void LogAuditLine(MessageType type, std::string_view lead, std::string_view category,
                  std::string_view account, std::string_view peer, std::string_view text) {
  const std::string line =
      FormatArgs("%1%2 from %3: %4",
                 {lead, PrintableForLog(account.empty() ? std::string_view("(none)") : account, 40),
                  PrintableForLog(peer.empty() ? std::string_view("(unknown)") : peer, 60),
                  PrintableForLog(text, 400)});
  Log(type, MessageDepth::kImportant, category, line);
  AuditLine entry{LocalTimeText("%d-%m-%y %H:%M:%S"), std::string(category), line,
                  type != MessageType::kAll};
  AuditMemory& memory = RecentAudit();
  MutexLock lock(memory.mutex);
  // Once kRecentAuditLines are held, the oldest is dropped before the new one is added, so the
  // deque never grows past that count.
  if (memory.lines.size() == kRecentAuditLines) memory.lines.pop_front();
  memory.lines.push_back(std::move(entry));
}

}  // namespace

std::vector<AuditLine> RecentAuditLines() {
  AuditMemory& memory = RecentAudit();
  MutexLock lock(memory.mutex);
  // Returns a copy made under the lock, so callers read it without holding the lock.
  return {memory.lines.begin(), memory.lines.end()};
}

void LogAudit(std::string_view category, std::string_view account, std::string_view peer,
              std::string_view change) {
  LogAuditLine(MessageType::kAll, "Audit: ", category, account, peer, change);
}

void LogAuditRefusal(std::string_view category, std::string_view account, std::string_view peer,
                     std::string_view attempt) {
  LogAuditLine(MessageType::kWarning, "Refused: ", category, account, peer, attempt);
}

// Cuts by bytes first and then replaces each byte below 0x20, and DEL, with '?'; bytes from 0x80
// up are kept. Example: "login\nnot allowed" becomes "login?not allowed".
std::string PrintableForLog(std::string_view text, std::size_t max_len) {
  std::string out(text.substr(0, max_len));
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

}  // namespace base
