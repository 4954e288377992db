// The process log: one sink per process that every component writes through. Entries carry a
// type, a depth and a short category; a filter chosen in the configuration decides which are
// written. Writes from any thread are serialised, so lines never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/mutex.h"

namespace base {

enum class MessageType : std::uint8_t { kDebug = 0, kWarning = 1, kError = 2, kAll = 3 };

enum class MessageDepth : std::uint8_t {
  kImportant = 0,
  kAll = 1,
  kUsefull = 2,
  kProcedureInfo = 3,
  kCommands = 4,
  kInfo = 5,
};

std::string_view TypeName(MessageType type);
std::string_view DepthName(MessageDepth depth);

// One argument of a "%1 %2" pattern. Numbers are turned into text only when the entry passes
// the filter. A view must outlive the call it is passed to (a temporary in the call is fine).
class FmtArg {
 public:
  FmtArg(std::string_view text) : value_(text) {}                      // NOLINT: implicit by design
  FmtArg(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  FmtArg(const char* text) : value_(std::string_view(text)) {}         // NOLINT
  template <typename T>
  requires std::is_integral_v<T> FmtArg(T number)
      : value_(static_cast<long long>(number)) {}  // NOLINT
  std::string Text() const;

 private:
  std::variant<std::string_view, long long> value_;
};

// Replaces "%1", "%2", ... by the arguments' text, every occurrence, in order of the index.
std::string FormatArgs(std::string_view pattern, std::initializer_list<FmtArg> args);

inline constexpr int kReplaceAll = 1;
inline constexpr int kIgnoreCase = 2;
// Replaces `old_text` in `text`; ASCII case is ignored whatever the flags. With kReplaceAll every
// match is replaced, else only the first. An empty `new_text` removes every exact match first.
std::string ReplaceText(std::string_view text, std::string_view old_text, std::string_view new_text,
                        int flags);

// Base of every sink. The filter fields are set before other threads exist and read without a
// lock afterwards.
class TLogObject {
 public:
  virtual ~TLogObject() = default;
  TLogObject(const TLogObject&) = delete;
  TLogObject& operator=(const TLogObject&) = delete;

  // Writes one accepted entry. Sinks serialise their own writes.
  virtual void DoLog(std::string_view message, std::string_view category, MessageType type,
                     MessageDepth depth) = 0;
  virtual void Stop() {}
  virtual void Start() {}
  // Lets go of the sink's file and opens its path anew (after the file was moved away for
  // rotation). Nothing for sinks without a file.
  virtual void Reopen() {}

  bool Accepts(MessageType type, MessageDepth depth) const;
  void Log(MessageType type, MessageDepth depth, std::string_view category,
           std::string_view message);
  void LogFmt(MessageType type, MessageDepth depth, std::string_view category,
              std::string_view pattern, std::initializer_list<FmtArg> args);
  void LogMemory(MessageType type, MessageDepth depth, std::string_view category);
  void Enter(MessageType type, MessageDepth depth, std::string_view category,
             std::string_view procedure);
  void Leave(MessageType type, MessageDepth depth, std::string_view category,
             std::string_view procedure);

  // Loads the filter from the "debug" section of an ini file (creating its default keys).
  void LoadFilter(class IniFile& ini);

  std::uint8_t message_types = 0;   // bit n: type n is written; bit 3 (ALL) accepts every type
  std::uint8_t message_depths = 0;  // bit n: depth n is written; bit 1 (All) accepts every depth

 protected:
  TLogObject() = default;
};

// The file sink: appends one line per entry, flushed at once, and banner blocks at Start and
// Stop. A file that cannot be opened makes every write a no-op.
class TLogFile : public TLogObject {
 public:
  explicit TLogFile(std::string file_name);
  ~TLogFile() override;

  bool Open();
  void DoLog(std::string_view message, std::string_view category, MessageType type,
             MessageDepth depth) override;
  void Start() override;
  void Stop() override;
  // Closes the file and opens `FileName` again, creating it, then logs "Log file reopened" in
  // it. Any thread; a stopped sink stays stopped.
  void Reopen() override;
  const std::string& FileName() const { return file_name_; }

 private:
  bool OpenLocked() REQUIRES(mutex_);
  void WriteLocked(std::string_view text) REQUIRES(mutex_);

  Mutex mutex_;
  const std::string file_name_;
  std::FILE* file_ GUARDED_BY(mutex_) = nullptr;  // owned; open while `opened_`
  bool opened_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// Creates the process log from the ini file at `ini_path`: reads "tcphost" of `section` (there
// is no external viewer on this platform, so the file sink serves that case too), loads the
// filter, starts the sink and installs it as the process log.
void CreateLog(const std::string& ini_path, const std::string& section,
               const std::string& log_path);

// Installs `log` as the process log (null removes it; the old one is stopped and destroyed).
// Call only while no other thread logs: at startup, at the end of shutdown, or in tests.
void SetProcessLog(std::unique_ptr<TLogObject> log);
TLogObject* ProcessLog();
// Reopen of the process log, if any (SIGHUP after logrotate moved the file).
void ReopenProcessLog();

// Write through the process log; no-ops when none exists.
void Log(MessageType type, MessageDepth depth, std::string_view category, std::string_view message);
void LogFmt(MessageType type, MessageDepth depth, std::string_view category,
            std::string_view pattern, std::initializer_list<FmtArg> args);

// The administration audit trail: one line per change made through the web administration or
// the query console, naming who made it, from where, and what changed (never a password):
// "Audit: <account> from <peer>: <change>", type ALL, depth Important, in the front end's
// category. A refused attempt is the same line beginning "Refused: ", type WARNING. The
// account and peer are made printable here; `change` is the caller's, peer texts in it made
// printable by the caller.
void LogAudit(std::string_view category, std::string_view account, std::string_view peer,
              std::string_view change);
void LogAuditRefusal(std::string_view category, std::string_view account, std::string_view peer,
                     std::string_view attempt);

// One audit line as the log got it, kept in memory for the web administration's status page.
struct AuditLine {
  std::string time;      // "dd-mm-yy hh:nn:ss", local time, as the log file's lines begin
  std::string category;  // the front end's: "WEBINTERFACE", "TCPQUERY", ...
  std::string text;      // "Audit: <account> from <peer>: <change>" or "Refused: ..."
  bool refused = false;
};
// The latest kRecentAuditLines audit and refusal lines of this process, oldest first; kept
// whether or not a log file is written. Any thread; its own leaf lock.
inline constexpr std::size_t kRecentAuditLines = 50;
std::vector<AuditLine> RecentAuditLines();

// Peer-supplied text made safe for one log line: cut to `max_len`, control bytes as '?'.
std::string PrintableForLog(std::string_view text, std::size_t max_len = 200);

}  // namespace base
