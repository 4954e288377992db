#include "storage/free_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <exception>
#include <new>
#include <utility>

#include "base/log.h"

namespace storage {
namespace {

constexpr std::string_view kNewTitle = "unbenannt";
constexpr std::uint64_t kDefaultJournalLimit = 8u << 20;
constexpr double kLaterThanAnyDate = std::numeric_limits<double>::infinity();
// Unsaved writes made outside any change (login counts) go to the journal once they reach this
// size, so that a server whose accounts never change does not hold them without end.
constexpr std::size_t kPendingLimit = 64u << 10;

void LogStore(base::MessageType type, const std::string& text,
              base::MessageDepth depth = base::MessageDepth::kImportant) {
  base::Log(type, depth, "DATABASE", text);
}

bool WriteAndSync(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ::fdatasync(fd) == 0;
}

std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view StripLeadingBackslashes(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  return path;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::int64_t FileSizeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

// The whole file, or nothing when it cannot be read completely.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (ok) result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

EntryInfo InfoOf(const TFBEntry& entry) { return {entry.entry_type, entry.name, entry.tag}; }

}  // namespace

TFreeBase::TFreeBase()
    : writer_(base::WriteFileAtomically),
      clock_(base::Now),
      journal_limit_(kDefaultJournalLimit),
      journal_writer_(WriteAndSync) {}

TFreeBase::~TFreeBase() {
  base::RecursiveMutexLock lock(mutex_);
  if (!active_) return;
  try {
    Close();
  } catch (...) {  // a destructor never throws; the tree goes with the object anyway
  }
}

bool TFreeBase::Active() const {
  base::RecursiveMutexLock lock(mutex_);
  return active_;
}

void TFreeBase::SetActive(bool active) {
  base::RecursiveMutexLock lock(mutex_);
  if (active == active_) {
    last_error_ = kFbActiveUnchanged;
    return;
  }
  if (active) {
    Open();
  } else {
    Close();
  }
  ReportError();
}

std::string TFreeBase::FileName() const {
  base::RecursiveMutexLock lock(mutex_);
  return file_name_;
}

void TFreeBase::SetFileName(std::string file_name) {
  base::RecursiveMutexLock lock(mutex_);
  if (!active_) file_name_ = std::move(file_name);
}

TFBOpenFlag TFreeBase::OpenFlag() const {
  base::RecursiveMutexLock lock(mutex_);
  return open_flag_;
}

void TFreeBase::SetOpenFlag(TFBOpenFlag flag) {
  base::RecursiveMutexLock lock(mutex_);
  if (!active_) open_flag_ = flag;
}

std::int64_t TFreeBase::CurrentFileSize() const {
  base::RecursiveMutexLock lock(mutex_);
  return current_file_size_;
}

int TFreeBase::LastError() const {
  base::RecursiveMutexLock lock(mutex_);
  return last_error_;
}

void TFreeBase::SetOnError(ErrorEvent handler) {
  base::RecursiveMutexLock lock(mutex_);
  on_error_ = std::move(handler);
}

void TFreeBase::SetFileWriter(FileWriter writer) {
  base::RecursiveMutexLock lock(mutex_);
  writer_ = std::move(writer);
}

void TFreeBase::SetJournalWriter(JournalWriter writer) {
  base::RecursiveMutexLock lock(mutex_);
  journal_writer_ = std::move(writer);
}

void TFreeBase::SetJournalLimit(std::uint64_t bytes) {
  base::RecursiveMutexLock lock(mutex_);
  journal_limit_ = bytes;
}

std::string TFreeBase::JournalFileName() const {
  base::RecursiveMutexLock lock(mutex_);
  return file_name_ + std::string(kJournalSuffix);
}

void TFreeBase::SetClock(Clock clock) {
  base::RecursiveMutexLock lock(mutex_);
  clock_ = std::move(clock);
}

base::DateTime TFreeBase::Now() const {
  base::RecursiveMutexLock lock(mutex_);
  return clock_();
}

void TFreeBase::NewDatabase() {
  header_ = FileHeader{};
  header_.created = clock_();
  header_.saved = header_.created;
  root_ = TFBEntry(EntryType::kRoot, std::string(kNewTitle));
  current_file_size_ = 0;
}

void TFreeBase::Open() {
  last_error_ = kFbOk;
  base_known_ = false;
  if (file_name_.empty()) {
    last_error_ = kFbNoFileName;
    return;
  }
  try {
    if (!FileExists(file_name_)) {
      NewDatabase();
      if (open_flag_ == TFBOpenFlag::kCreateNotExists) {
        // Created at once so that an unwritable place is reported now. It gets the image of
        // the new, empty database rather than zero bytes: a process that dies before its
        // first flush must not leave a file that no later start can open.
        const std::string image = EncodeImage(header_, root_);
        if (writer_(file_name_, image)) {
          base_ = BaseOf(BytesOf(image));
          base_known_ = true;
        } else {
          last_error_ = kFbCannotCreate;
        }
      }
    } else {
      std::optional<DecodedImage> image;
      auto bytes = ReadWholeFile(file_name_);
      if (bytes) image = DecodeImage(*bytes);
      if (image) {
        header_ = image->header;
        root_ = std::move(image->root);
        current_file_size_ = static_cast<std::int64_t>(bytes->size());
        base_ = BaseOf(*bytes);
        base_known_ = true;
      } else {
        last_error_ = kFbInvalidFile;
      }
    }
    if (last_error_ == kFbOk) {
      active_ = true;  // the replay goes through the path operations, which need it
      if (!ReplayJournal()) last_error_ = kFbInvalidFile;
    }
  } catch (const std::bad_alloc&) {
    last_error_ = kFbInvalidFile;  // a file too big to hold is one we cannot read
  }
  if (last_error_ != kFbOk) {
    CloseJournal();
    root_ = TFBEntry();
    header_ = FileHeader{};
    current_file_size_ = 0;
  }
  pending_ops_.clear();
  undo_.clear();
  active_ = last_error_ == kFbOk;
}

// Applies the journal beside the file and, unless read-only, keeps it open for appending after
// its last intact record. False only when a journal is there and cannot be one.
bool TFreeBase::ReplayJournal() {
  const std::string path = file_name_ + std::string(kJournalSuffix);
  if (!FileExists(path)) return true;
  auto bytes = ReadWholeFile(path);
  if (!bytes) {
    LogStore(base::MessageType::kError, "unable to read the journal " + path);
    return false;
  }
  if (bytes->empty()) return true;  // as good as none: nothing was ever appended to it
  const JournalScan scan = ScanJournal(*bytes);
  if (!scan.base) {
    LogStore(base::MessageType::kError, "the journal " + path + " is damaged");
    return false;
  }
  if (!base_known_ || *scan.base != base_) {
    // Left by a whole-file save that already holds its changes (or beside a file that was
    // replaced): the next change replaces it with a fresh one.
    LogStore(base::MessageType::kWarning, "the journal " + path + " is older than the database; ignored");
    return true;
  }
  std::uint64_t intact_end = kJournalHeaderSize;
  replaying_ = true;
  for (const auto payload : scan.payloads) {
    auto ops = DecodeJournalOps(payload);
    if (!ops) break;
    for (JournalOp& op : *ops) {
      switch (op.kind) {
        case JournalOpKind::kWrite:
          WriteValue(op.entry.name, op.entry.entry_type, std::move(op.entry.value));
          break;
        case JournalOpKind::kCreateNode:
          CreateNodeLocked(op.entry.name);
          break;
        case JournalOpKind::kDelete:
          DeleteEntryLocked(op.entry.name, op.entry.entry_type);
          break;
        case JournalOpKind::kSetTitle:
          if (const auto* title = std::get_if<std::string>(&op.entry.value)) SetTitleLocked(*title);
          break;
      }
    }
    intact_end = static_cast<std::uint64_t>(payload.data() + payload.size() - bytes->data());
  }
  replaying_ = false;
  const std::size_t replayed = scan.payloads.size();
  if (replayed > 0) {
    LogStore(base::MessageType::kAll,
             std::to_string(replayed) + " changes replayed from the journal " + path,
             base::MessageDepth::kInfo);
  }
  if (intact_end < bytes->size()) {
    LogStore(base::MessageType::kWarning,
             "the journal " + path + " ends in an incomplete change (" +
                 std::to_string(bytes->size() - intact_end) + " bytes), which is dropped");
  }
  if (open_flag_ == TFBOpenFlag::kReadOnly) return true;
  journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  journal_end_ = intact_end;
  // The torn tail goes before anything is appended behind it; failing that, the next change
  // saves the whole file instead.
  if (journal_fd_ >= 0 && intact_end < bytes->size() &&
      (::ftruncate(journal_fd_, static_cast<off_t>(intact_end)) != 0 ||
       ::fdatasync(journal_fd_) != 0)) {
    CloseJournal();
  }
  return true;
}

void TFreeBase::CloseJournal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
  journal_end_ = 0;
}

// A fresh journal for the file just saved: written whole beside it and renamed into place, so
// a crash leaves either the old journal (whose base no longer matches) or the new, empty one.
void TFreeBase::StartJournal() {
  CloseJournal();
  const std::string path = file_name_ + std::string(kJournalSuffix);
  const std::string header = EncodeJournalHeader(base_);
  if (!writer_(path, header)) return;  // the next change saves the whole file again
  journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  journal_end_ = header.size();
}

bool TFreeBase::AppendToJournal(std::string_view record) {
  if (journal_writer_(journal_fd_, journal_end_, record)) {
    journal_end_ += record.size();
    return true;
  }
  // Part of the record may have reached the file: cut it off, so that the next record follows
  // the last intact one. When even that fails, the journal is not used again.
  if (::ftruncate(journal_fd_, static_cast<off_t>(journal_end_)) != 0 ||
      ::fdatasync(journal_fd_) != 0) {
    CloseJournal();
  }
  return false;
}

void TFreeBase::Close() {
  last_error_ = Save(true) ? kFbOk : kFbSaveFailed;
  CloseJournal();
  root_ = TFBEntry();
  header_ = FileHeader{};
  current_file_size_ = 0;
  pending_ops_.clear();
  undo_.clear();
  active_ = false;
}

bool TFreeBase::Save(bool closing) {
  if (!active_ || open_flag_ == TFBOpenFlag::kReadOnly) return false;
  const FileHeader header_before = header_;
  try {
    // Later than every earlier save, even when the clock stands still or goes back: no two
    // saves of the file give the same bytes, so a journal left beside an earlier image can
    // never be taken for the journal of this one.
    header_.saved = std::max(clock_(), std::nextafter(header_.saved, kLaterThanAnyDate));
    std::string image = EncodeImage(header_, root_);
    if (writer_(file_name_, image)) {
      current_file_size_ = static_cast<std::int64_t>(image.size());
      base_ = BaseOf(BytesOf(image));
      base_known_ = true;
      pending_ops_.clear();
      if (closing) {
        // The file holds everything: the journal goes (should its removal be lost, its base
        // no longer matches the file and it is ignored).
        CloseJournal();
        ::unlink((file_name_ + std::string(kJournalSuffix)).c_str());
      } else {
        StartJournal();
      }
      return true;
    }
  } catch (const std::exception&) {
    // An image that cannot be built is a failed save; the old file stays.
  }
  header_ = header_before;
  current_file_size_ = FileSizeOf(file_name_);
  return false;
}

bool TFreeBase::Commit() {
  if (!active_ || open_flag_ == TFBOpenFlag::kReadOnly) return false;
  if (journal_fd_ < 0 || journal_end_ + pending_ops_.size() > journal_limit_) return Save();
  if (pending_ops_.empty()) return true;
  if (!AppendToJournal(EncodeJournalRecord(pending_ops_))) return false;
  pending_ops_.clear();
  return true;
}

void TFreeBase::ReportError() {
  if (last_error_ != kFbOk && on_error_) on_error_(*this, last_error_);
}

bool TFreeBase::Flush() {
  base::RecursiveMutexLock lock(mutex_);
  bool ok = false;
  if (!active_) {
    last_error_ = kFbNotActive;
  } else {
    ok = Save();
    last_error_ = ok ? kFbOk : kFbSaveFailed;
  }
  ReportError();
  return ok;
}

StoreResult TFreeBase::Change(const std::function<bool()>& change) {
  base::RecursiveMutexLock lock(mutex_);
  if (!active_) return StoreResult::kWriteFailed;
  // Unsaved writes made before the change (login counts) stay whatever becomes of it, as they
  // would have without it: only the change's own writes are undone.
  const std::size_t pending_mark = pending_ops_.size();
  const std::size_t undo_mark = undo_.size();
  bool applied = false;
  ++change_depth_;
  try {
    applied = change();
  } catch (...) {
    --change_depth_;
    RollBack(undo_mark, pending_mark);
    throw;
  }
  --change_depth_;
  if (!applied) {
    RollBack(undo_mark, pending_mark);
    return StoreResult::kRefused;
  }
  if (change_depth_ > 0) return StoreResult::kDone;  // written or undone with the outer one
  const bool ok = Commit();
  last_error_ = ok ? kFbOk : kFbSaveFailed;
  if (ok) {
    undo_.clear();
  } else {
    RollBack(undo_mark, pending_mark);
  }
  ReportError();
  return ok ? StoreResult::kDone : StoreResult::kWriteFailed;
}

void TFreeBase::RollBack(std::size_t undo_mark, std::size_t pending_mark) {
  while (undo_.size() > undo_mark) {
    UndoStep step = std::move(undo_.back());
    undo_.pop_back();
    if (step.kind == UndoStep::Kind::kRestoreTitle) {
      root_.name = std::move(step.entry.name);
      continue;
    }
    TFBEntry* parent = &root_;
    bool found = !step.where.empty();
    for (std::size_t level = 0; found && level + 1 < step.where.size(); ++level) {
      found = step.where[level] < parent->children.size();
      if (found) parent = &parent->children[step.where[level]];
    }
    const std::size_t index = found ? step.where.back() : 0;
    auto& children = parent->children;
    const auto at = children.begin() + static_cast<std::ptrdiff_t>(index);
    switch (step.kind) {
      case UndoStep::Kind::kRemoveLast:
        if (found && index < children.size()) {
          children.erase(at);
          parent->child_index.Invalidate();
        }
        break;
      case UndoStep::Kind::kRestoreValue:
        if (found && index < children.size()) at->value = std::move(step.entry.value);
        break;
      case UndoStep::Kind::kReinsert:
        if (found && index <= children.size()) {
          children.insert(at, std::move(step.entry));
          parent->child_index.Invalidate();
        }
        break;
      case UndoStep::Kind::kRestoreTitle:
        break;
    }
  }
  pending_ops_.resize(std::min(pending_mark, pending_ops_.size()));
}

void TFreeBase::Record(JournalOpKind kind, TFBEntry op) {
  if (replaying_) return;
  AppendJournalOp(pending_ops_, kind, op);
  // Writes outside any change are not acknowledged to anybody; once there are many of them
  // they go to the journal on their own (on failure they wait for the next change).
  if (change_depth_ == 0 && pending_ops_.size() >= kPendingLimit && journal_fd_ >= 0 &&
      open_flag_ != TFBOpenFlag::kReadOnly && journal_end_ + pending_ops_.size() <= journal_limit_ &&
      AppendToJournal(EncodeJournalRecord(pending_ops_))) {
    pending_ops_.clear();
  }
}

void TFreeBase::PushUndo(UndoStep::Kind kind, const Trace& trace, TFBEntry entry) {
  if (change_depth_ == 0 || replaying_) return;
  UndoStep step;
  step.kind = kind;
  step.where = trace.indices;
  if (kind == UndoStep::Kind::kRemoveLast) {
    step.where.resize(static_cast<std::size_t>(trace.created_at) + 1);
  }
  step.entry = std::move(entry);
  undo_.push_back(std::move(step));
}

void TFreeBase::SetTitle(std::string_view title) {
  base::RecursiveMutexLock lock(mutex_);
  if (active_) SetTitleLocked(std::string(title));
}

void TFreeBase::SetTitleLocked(std::string title) {
  if (change_depth_ > 0 && !replaying_) {
    TFBEntry old;
    old.name = root_.name;
    PushUndo(UndoStep::Kind::kRestoreTitle, Trace{}, std::move(old));
  }
  TFBEntry op(EntryType::kString, std::string());
  op.value = title;
  root_.name = std::move(title);
  Record(JournalOpKind::kSetTitle, std::move(op));
}

std::string TFreeBase::Title() const {
  base::RecursiveMutexLock lock(mutex_);
  return active_ ? root_.name : std::string();
}

base::DateTime TFreeBase::CreatedDate() const {
  base::RecursiveMutexLock lock(mutex_);
  return header_.created;
}

base::DateTime TFreeBase::SavedDate() const {
  base::RecursiveMutexLock lock(mutex_);
  return header_.saved;
}

// The path rules: leading backslashes go; an empty path or one ending in a backslash
// addresses nothing; runs of backslashes separate like one; inner segments match nodes only,
// the last segment the requested type; the first match in child order wins.
TFreeBase::Slot TFreeBase::Locate(std::string_view path, EntryType type, bool create,
                                  Trace* trace) {
  if (!active_ || type == EntryType::kRoot) return {};
  path = StripLeadingBackslashes(path);
  if (path.empty() || path.back() == '\\') return {};
  TFBEntry* current = &root_;
  int depth = 1;  // of the children of `current`
  for (;;) {
    const std::size_t cut = path.find('\\');
    const bool last = cut == std::string_view::npos;
    const std::string_view segment = path.substr(0, cut);
    const EntryType wanted = last ? type : EntryType::kNode;
    const TFBEntry* found = FindChild(*current, segment, wanted);
    std::size_t index = 0;
    if (found) {
      index = static_cast<std::size_t>(found - current->children.data());
    } else {
      if (!create || depth > kMaxNesting) return {};
      current->children.emplace_back(wanted, std::string(segment));
      index = current->children.size() - 1;
      if (trace && trace->created_at < 0) {
        trace->created_at = static_cast<int>(trace->indices.size());
      }
    }
    if (trace) trace->indices.push_back(static_cast<std::uint32_t>(index));
    if (last) return {current, index};
    current = &current->children[index];
    ++depth;
    path = StripLeadingBackslashes(path.substr(cut));
  }
}

const TFBEntry* TFreeBase::Find(std::string_view path, EntryType type) const {
  // Locate does not change the tree when asked not to create.
  return const_cast<TFreeBase*>(this)->Locate(path, type, false).Get();
}

bool TFreeBase::WriteValue(std::string_view path, EntryType type, TFBEntry::Value value) {
  Trace trace;
  TFBEntry* entry = Locate(path, type, true, &trace).Get();
  if (!entry) return false;
  if (trace.created_at >= 0) {
    PushUndo(UndoStep::Kind::kRemoveLast, trace, TFBEntry());
  } else if (change_depth_ > 0 && !replaying_) {
    TFBEntry old;
    old.value = entry->value;
    PushUndo(UndoStep::Kind::kRestoreValue, trace, std::move(old));
  }
  entry->value = std::move(value);
  if (!replaying_) {
    TFBEntry op(type, std::string(path));
    op.value = entry->value;
    Record(JournalOpKind::kWrite, std::move(op));
  }
  return true;
}

bool TFreeBase::CreateNodeLocked(std::string_view path) {
  Trace trace;
  if (!Locate(path, EntryType::kNode, true, &trace).Get()) return false;
  if (trace.created_at >= 0) {
    PushUndo(UndoStep::Kind::kRemoveLast, trace, TFBEntry());
    Record(JournalOpKind::kCreateNode, TFBEntry(EntryType::kNode, std::string(path)));
  }
  return true;
}

bool TFreeBase::DeleteEntryLocked(std::string_view path, EntryType type) {
  Trace trace;
  Slot slot = Locate(path, type, false, &trace);
  if (!slot.parent) return false;
  auto& siblings = slot.parent->children;
  const auto at = siblings.begin() + static_cast<std::ptrdiff_t>(slot.index);
  if (change_depth_ > 0 && !replaying_) {
    PushUndo(UndoStep::Kind::kReinsert, trace, std::move(*at));
  }
  siblings.erase(at);
  slot.parent->child_index.Invalidate();
  Record(JournalOpKind::kDelete, TFBEntry(type, std::string(path)));
  return true;
}

std::optional<EntryInfo> TFreeBase::GetEntry(std::string_view path, EntryType type) const {
  base::RecursiveMutexLock lock(mutex_);
  if (!active_) return std::nullopt;
  if (type == EntryType::kRoot) return InfoOf(root_);
  if (const TFBEntry* entry = Find(path, type)) return InfoOf(*entry);
  return std::nullopt;
}

std::optional<std::vector<EntryInfo>> TFreeBase::ListChildren(std::string_view path,
                                                              EntryType type) const {
  base::RecursiveMutexLock lock(mutex_);
  std::optional<std::vector<EntryInfo>> result;
  VisitEntry(path, type, [&](const TFBEntry& entry) {
    result.emplace();
    result->reserve(entry.children.size());
    for (const TFBEntry& child : entry.children) result->push_back(InfoOf(child));
  });
  return result;
}

bool TFreeBase::VisitEntry(std::string_view path, EntryType type,
                           const std::function<void(const TFBEntry&)>& visit) const {
  base::RecursiveMutexLock lock(mutex_);
  if (!active_) return false;
  const TFBEntry* entry = type == EntryType::kRoot ? &root_ : Find(path, type);
  if (!entry) return false;
  visit(*entry);
  return true;
}

bool TFreeBase::DeleteEntry(std::string_view path, EntryType type) {
  base::RecursiveMutexLock lock(mutex_);
  return DeleteEntryLocked(path, type);
}

bool TFreeBase::CreateNode(std::string_view path) {
  base::RecursiveMutexLock lock(mutex_);
  return CreateNodeLocked(path);
}

bool TFreeBase::WriteInteger(std::string_view path, std::int32_t value) {
  base::RecursiveMutexLock lock(mutex_);
  return WriteValue(path, EntryType::kInteger, value);
}

std::int32_t TFreeBase::ReadInteger(std::string_view path, std::int32_t default_value) const {
  base::RecursiveMutexLock lock(mutex_);
  const TFBEntry* entry = Find(path, EntryType::kInteger);
  const auto* value = entry ? std::get_if<std::int32_t>(&entry->value) : nullptr;
  return value ? *value : default_value;
}

bool TFreeBase::WriteString(std::string_view path, std::string_view value) {
  base::RecursiveMutexLock lock(mutex_);
  return WriteValue(path, EntryType::kString, std::string(value));
}

std::string TFreeBase::ReadString(std::string_view path, std::string_view default_value) const {
  base::RecursiveMutexLock lock(mutex_);
  const TFBEntry* entry = Find(path, EntryType::kString);
  const auto* value = entry ? std::get_if<std::string>(&entry->value) : nullptr;
  return value ? *value : std::string(default_value);
}

bool TFreeBase::WriteFloat(std::string_view path, double value) {
  base::RecursiveMutexLock lock(mutex_);
  return WriteValue(path, EntryType::kFloat, ExtendedFromDouble(value));
}

double TFreeBase::ReadFloat(std::string_view path, double default_value) const {
  base::RecursiveMutexLock lock(mutex_);
  const TFBEntry* entry = Find(path, EntryType::kFloat);
  const auto* value = entry ? std::get_if<Extended80>(&entry->value) : nullptr;
  return value ? DoubleFromExtended(*value) : default_value;
}

bool TFreeBase::WriteWideString(std::string_view path, std::u16string_view value) {
  base::RecursiveMutexLock lock(mutex_);
  return WriteValue(path, EntryType::kWideString, std::u16string(value));
}

std::u16string TFreeBase::ReadWideString(std::string_view path,
                                         std::u16string_view default_value) const {
  base::RecursiveMutexLock lock(mutex_);
  const TFBEntry* entry = Find(path, EntryType::kWideString);
  const auto* value = entry ? std::get_if<std::u16string>(&entry->value) : nullptr;
  return value ? *value : std::u16string(default_value);
}

bool TFreeBase::WriteBinary(std::string_view path, std::span<const std::uint8_t> data) {
  base::RecursiveMutexLock lock(mutex_);
  return WriteValue(path, EntryType::kBinary, std::vector<std::uint8_t>(data.begin(), data.end()));
}

std::optional<std::vector<std::uint8_t>> TFreeBase::ReadBinary(std::string_view path) const {
  base::RecursiveMutexLock lock(mutex_);
  const TFBEntry* entry = Find(path, EntryType::kBinary);
  const auto* value = entry ? std::get_if<std::vector<std::uint8_t>>(&entry->value) : nullptr;
  if (!value) return std::nullopt;
  return *value;
}

namespace {
base::Mutex g_database_mutex;
std::shared_ptr<TFreeBase> g_database GUARDED_BY(g_database_mutex);
}  // namespace

std::shared_ptr<TFreeBase> Database() {
  base::MutexLock lock(g_database_mutex);
  return g_database;
}

std::shared_ptr<TFreeBase> SetDatabase(std::shared_ptr<TFreeBase> database) {
  base::MutexLock lock(g_database_mutex);
  std::swap(g_database, database);
  return database;
}

}  // namespace storage
