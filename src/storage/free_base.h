// TFreeBase: the process's database file, a tree of named entries held wholly in memory while
// open. Each change is appended to a journal beside the file and synced; the file is written out
// whole on a flush, on close and when the journal has grown past a bound. Entries are addressed
// by backslash paths ("\Servers\server_cfg Default\Users\admin\NickName"); names compare
// without regard to ASCII case. Used by the account and channel records, startup and the front
// ends.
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
#include "storage/free_base_journal.h"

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
  // Writes `bytes` at `offset` of the open journal and syncs them (fdatasync); false when either
  // failed, whatever part of the bytes reached the file. Default: pwrite and fdatasync.
  using JournalWriter =
      std::function<bool(int fd, std::uint64_t offset, std::string_view bytes)>;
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
  // one is loaded and the journal beside it replayed, up to its first record that is not
  // intact (a record torn by a crash; it is cut off unless kReadOnly). A journal whose header
  // is damaged fails the open as an invalid file. false saves the whole file, removes the
  // journal and closes. LastError tells the outcome; the same value again only sets LastError 1.
  void SetActive(bool active);
  std::string FileName() const;
  void SetFileName(std::string file_name);  // ignored while Active
  TFBOpenFlag OpenFlag() const;
  void SetOpenFlag(TFBOpenFlag flag);  // ignored while Active
  // Bytes of the file after the last load or save; 0 for a new, unsaved database and closed.
  std::int64_t CurrentFileSize() const;
  int LastError() const;
  void SetOnError(ErrorEvent handler);
  // Saves the whole tree and starts an empty journal: true and LastError 0 when the file now
  // holds it; false with LastError 4 when the save failed (the old file and journal are then
  // untouched) or 6 when not Active.
  bool Flush();

  // Runs `change` on the tree and makes it durable, as one step under the lock: kDone when the
  // disk now holds the result (one journal record, synced; or a whole-file save when the journal
  // is over its bound or cannot be used). The record also carries the unsaved writes made
  // before the change outside any (the login counts). When `change` returns false (kRefused) or
  // the write fails (kWriteFailed, LastError 4, OnError called) the writes of `change` are undone
  // step by step, so the running process never holds a change that the disk does not: an
  // acknowledged change survives a crash, a refused one is gone. Not Active: kWriteFailed,
  // `change` not run. A change run inside another is written (or undone) with the outer one.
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

  // The journal's path: FileName with ".journal" appended.
  std::string JournalFileName() const;
  // Past this many bytes of journal a change saves the whole file instead (default 8 MiB):
  // the bound of what an open replays.
  void SetJournalLimit(std::uint64_t bytes);

  // ---- injection points for tests ----
  void SetFileWriter(FileWriter writer);
  void SetJournalWriter(JournalWriter writer);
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
  // The way Locate went: the child index taken at each level, and the level of the first
  // entry it created (-1: none). Index paths stay valid for undo, which runs in exact reverse.
  struct Trace {
    std::vector<std::uint32_t> indices;
    int created_at = -1;
  };
  // One step that puts the tree back as it was before one write of a change.
  struct UndoStep {
    enum class Kind : std::uint8_t { kRemoveLast, kRestoreValue, kReinsert, kRestoreTitle };
    Kind kind = Kind::kRemoveLast;
    std::vector<std::uint32_t> where;  // index path of the entry
    TFBEntry entry;                    // the old value, the removed entry, or the old title
  };

  Slot Locate(std::string_view path, EntryType type, bool create, Trace* trace = nullptr)
      REQUIRES(mutex_);
  const TFBEntry* Find(std::string_view path, EntryType type) const REQUIRES(mutex_);
  bool WriteValue(std::string_view path, EntryType type, TFBEntry::Value value) REQUIRES(mutex_);
  bool CreateNodeLocked(std::string_view path) REQUIRES(mutex_);
  bool DeleteEntryLocked(std::string_view path, EntryType type) REQUIRES(mutex_);
  void SetTitleLocked(std::string title) REQUIRES(mutex_);
  void Record(JournalOpKind kind, TFBEntry op) REQUIRES(mutex_);
  void PushUndo(UndoStep::Kind kind, const Trace& trace, TFBEntry entry) REQUIRES(mutex_);
  void RollBack(std::size_t undo_mark, std::size_t pending_mark) REQUIRES(mutex_);
  void Open() REQUIRES(mutex_);
  void Close() REQUIRES(mutex_);
  // Saves the whole tree; then starts an empty journal, or (`closing`) removes it.
  bool Save(bool closing = false) REQUIRES(mutex_);
  // Makes the pending ops durable: one journal record, or a whole-file save.
  bool Commit() REQUIRES(mutex_);
  bool ReplayJournal() REQUIRES(mutex_);
  void ApplyJournalOp(JournalOp& op) REQUIRES(mutex_);
  bool AppendToJournal(std::string_view record) REQUIRES(mutex_);
  void StartJournal() REQUIRES(mutex_);
  void OpenJournal(const std::string& path) REQUIRES(mutex_);
  void CloseJournal() REQUIRES(mutex_);
  void NewDatabase() REQUIRES(mutex_);
  void ReportError() REQUIRES(mutex_);
  // The default JournalWriter.
  static bool WriteAndSync(int fd, std::uint64_t offset, std::string_view bytes);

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
  bool replaying_ GUARDED_BY(mutex_) = false;  // writes of a replay are not recorded again

  // The journal. `base_`: the file as last loaded or saved, which the journal applies to
  // (`base_known_` false while the file does not exist). `journal_fd_` -1: no journal to append
  // to (none yet, a stale one, or one that a failed write left unusable): the next change saves
  // the whole file, which starts a fresh journal.
  JournalBase base_ GUARDED_BY(mutex_);
  bool base_known_ GUARDED_BY(mutex_) = false;
  int journal_fd_ GUARDED_BY(mutex_) = -1;
  std::uint64_t journal_end_ GUARDED_BY(mutex_) = 0;  // bytes of intact journal
  std::uint64_t journal_limit_ GUARDED_BY(mutex_);
  JournalWriter journal_writer_ GUARDED_BY(mutex_);
  std::string pending_ops_ GUARDED_BY(mutex_);  // ops not yet in the journal, encoded
  std::vector<UndoStep> undo_ GUARDED_BY(mutex_);  // of the change under way
};

// The process's one database: installed by startup, removed at shutdown. Callers keep the
// returned pointer only for the operation at hand; a database removed meanwhile stays valid
// until they drop it (and, being closed by then, answers as a closed database). Any thread.
std::shared_ptr<TFreeBase> Database();
// Installs `database` (null removes it) and returns the one installed before.
std::shared_ptr<TFreeBase> SetDatabase(std::shared_ptr<TFreeBase> database);

}  // namespace storage
