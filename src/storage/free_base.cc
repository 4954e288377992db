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

void LogStore(base::MessageType type, const std::string& text,
              base::MessageDepth depth = base::MessageDepth::kImportant) {
  base::Log(type, depth, "DATABASE", text);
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

// One op of the journal, through the same path operations that recorded it.
void TFreeBase::ApplyJournalOp(JournalOp& op) {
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
    for (JournalOp& op : *ops) ApplyJournalOp(op);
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
  OpenJournal(path);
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

void TFreeBase::SetTitle(std::string_view title) {
  base::RecursiveMutexLock lock(mutex_);
  if (active_) SetTitleLocked(std::string(title));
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
