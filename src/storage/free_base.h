// TFreeBase: the process's database file, a tree of named entries held wholly in memory while
// open and written out whole on every flush and on close. Entries are addressed by backslash
// paths ("\Servers\server_cfg Default\Users\admin\NickName"); names compare without regard to
// ASCII case. Used by the account and channel records, startup and the front ends.
//
// Thread-safety: one recursive lock guards every public operation, so voice, console and web
// threads may share the instance. A caller that needs several operations to appear as one (the
// record operations) holds Lock() around them. The store's lock comes after the server list's
// (docs/THREADS.md) and OnError runs while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/server_functions.h"
#include "storage/free_base_format.h"

namespace storage {

enum class TFBOpenFlag : std::uint8_t { kReadWrite = 0, kCreateNotExists = 1, kReadOnly = 2 };

// LastError codes.
inline constexpr int kFbOk = 0;
inline constexpr int kFbActiveUnchanged = 1;  // Active set to the value it already had
inline constexpr int kFbNoFileName = 2;       // open with an empty FileName
inline constexpr int kFbCannotCreate = 3;     // the file could not be bound or created
inline constexpr int kFbSaveFailed = 4;       // a save failed (always so in ReadOnly)
inline constexpr int kFbInvalidFile = 5;      // the file is not a valid database or unreadable
inline constexpr int kFbNotActive = 6;        // Flush while not Active

// How a change of the database ended (TFreeBase::Change and the record operations built on it).
enum class StoreResult : std::uint8_t {
  kDone,         // applied, and the file holds it
  kRefused,      // not applied: nothing to change (no such record, one exists already, a bad key)
  kWriteFailed,  // not applied: the file could not be written (or the database is not open)
};

// What GetEntry and ListChildren report about an entry.
struct EntryInfo {
  EntryType type = EntryType::kRoot;
  std::string name;
  std::uint32_t tag = 0;
};

class TFreeBase {
 public:
  // Called after an open, close or flush that ends with a non-zero LastError. `error_code` is
  // LastError itself: the handler may change it. Runs with the lock held, on the calling thread.
  using ErrorEvent = std::function<void(TFreeBase& sender, int& error_code)>;
  // Writes a whole file image; false leaves the old file as it was. Default:
  // base::WriteFileAtomically (temp file in the same folder, fsync, rename).
  using FileWriter = std::function<bool(const std::string& path, std::string_view image)>;
  using Clock = std::function<base::DateTime()>;

  TFreeBase();
  // Closes (and so saves) a database that is still open.
  ~TFreeBase();
  TFreeBase(const TFreeBase&) = delete;
  TFreeBase& operator=(const TFreeBase&) = delete;

  // The lock every operation takes; hold it (base::RecursiveMutexLock) to make several
  // operations one. Recursive for that reason alone: each operation takes it again.
  base::RecursiveMutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // ---- open, close, flush ----
  bool Active() const;
  // true opens: a missing file gives a new database (created on disk at once under
  // kCreateNotExists, at the first save under kReadWrite, never under kReadOnly); an existing
  // one is loaded. false saves and closes. LastError tells the outcome; the same value again
  // only sets LastError 1.
  void SetActive(bool active);
  std::string FileName() const;
  void SetFileName(std::string file_name);  // ignored while Active
  TFBOpenFlag OpenFlag() const;
  void SetOpenFlag(TFBOpenFlag flag);  // ignored while Active
  // Bytes of the file after the last load or save; 0 for a new, unsaved database and closed.
  std::int64_t CurrentFileSize() const;
  int LastError() const;
  void SetOnError(ErrorEvent handler);
  // Saves the whole tree: true and LastError 0 when the file now holds it; false with
  // LastError 4 when the save failed (the old file is then untouched) or 6 when not Active.
  bool Flush();

  // Runs `change` on the tree and saves it, as one step under the lock: kDone when the file now
  // holds the result. When `change` returns false (kRefused) or the save fails (kWriteFailed,
  // LastError 4, OnError called) the tree is put back as it was before the call, so the running
  // process never holds a change that the file does not: an acknowledged change survives a
  // crash, a refused one is gone. Not Active: kWriteFailed, `change` not run. A change run
  // inside another is saved (or undone) with the outer one.
  StoreResult Change(const std::function<bool()>& change);

  // The title is the root's name; set only while Active. Stored cut to 31 characters.
  void SetTitle(std::string_view title);
  std::string Title() const;
  // Header dates of the open database (0 when closed).
  base::DateTime CreatedDate() const;
  base::DateTime SavedDate() const;

  // ---- path operations: while not Active each finds nothing, reads give the default and
  // writes return false. A write creates the nodes on the way and never changes the type of an
  // existing entry: it adds an entry of its own type beside one of another type. ----

  // The entry of `type` at `path`; kRoot gives the root whatever the path.
  std::optional<EntryInfo> GetEntry(std::string_view path, EntryType type) const;
  // The children of the node at `path` (of the root when `type` is kRoot), in order; nothing
  // when there is no such node.
  std::optional<std::vector<EntryInfo>> ListChildren(std::string_view path,
                                                     EntryType type = EntryType::kNode) const;
  // Calls `visit` with the entry under the lock; false (not called) when there is none. The
  // reference is valid only during the call, and `visit` must not change the database.
  bool VisitEntry(std::string_view path, EntryType type,
                  const std::function<void(const TFBEntry&)>& visit) const;
  // Destroys the first entry of `type` at `path` with everything below it; not saved.
  bool DeleteEntry(std::string_view path, EntryType type);

  // Finds or creates the node at `path` and every node on the way; false when that is not
  // possible (not Active, an empty path or one ending in a backslash, nesting too deep).
  bool CreateNode(std::string_view path);
  bool WriteInteger(std::string_view path, std::int32_t value);
  std::int32_t ReadInteger(std::string_view path, std::int32_t default_value) const;
  bool WriteString(std::string_view path, std::string_view value);
  std::string ReadString(std::string_view path, std::string_view default_value) const;
  // Date-times and other numbers; stored as 80-bit extended.
  bool WriteFloat(std::string_view path, double value);
  double ReadFloat(std::string_view path, double default_value) const;
  bool WriteWideString(std::string_view path, std::u16string_view value);
  std::u16string ReadWideString(std::string_view path, std::u16string_view default_value) const;
  bool WriteBinary(std::string_view path, std::span<const std::uint8_t> data);
  std::optional<std::vector<std::uint8_t>> ReadBinary(std::string_view path) const;

  // ---- injection points for tests ----
  void SetFileWriter(FileWriter writer);
  void SetClock(Clock clock);
  // The store's notion of now (base::Now unless a clock was injected).
  base::DateTime Now() const;

 private:
  // Where an entry lies: `parent->children[index]`.
  struct Slot {
    TFBEntry* parent = nullptr;
    std::size_t index = 0;
    TFBEntry* Get() const { return parent ? &parent->children[index] : nullptr; }
  };

  Slot Locate(std::string_view path, EntryType type, bool create) REQUIRES(mutex_);
  const TFBEntry* Find(std::string_view path, EntryType type) const REQUIRES(mutex_);
  TFBEntry* FindOrCreate(std::string_view path, EntryType type) REQUIRES(mutex_);
  void Open() REQUIRES(mutex_);
  void Close() REQUIRES(mutex_);
  bool Save() REQUIRES(mutex_);
  void NewDatabase() REQUIRES(mutex_);
  void ReportError() REQUIRES(mutex_);

  mutable base::RecursiveMutex mutex_;
  bool active_ GUARDED_BY(mutex_) = false;
  std::string file_name_ GUARDED_BY(mutex_);
  TFBOpenFlag open_flag_ GUARDED_BY(mutex_) = TFBOpenFlag::kReadWrite;
  std::int64_t current_file_size_ GUARDED_BY(mutex_) = 0;
  int last_error_ GUARDED_BY(mutex_) = kFbOk;
  ErrorEvent on_error_ GUARDED_BY(mutex_);
  FileWriter writer_ GUARDED_BY(mutex_);
  Clock clock_ GUARDED_BY(mutex_);
  FileHeader header_ GUARDED_BY(mutex_);
  TFBEntry root_ GUARDED_BY(mutex_);
  int change_depth_ GUARDED_BY(mutex_) = 0;  // Change calls under way on the lock's holder
};

// The process's one database: installed by startup, removed at shutdown. Callers keep the
// returned pointer only for the operation at hand; a database removed meanwhile stays valid
// until they drop it (and, being closed by then, answers as a closed database). Any thread.
std::shared_ptr<TFreeBase> Database();
// Installs `database` (null removes it) and returns the one installed before.
std::shared_ptr<TFreeBase> SetDatabase(std::shared_ptr<TFreeBase> database);

}  // namespace storage
