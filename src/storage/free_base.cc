#include "storage/free_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <utility>

namespace storage {
namespace {

constexpr std::string_view kNewTitle = "unbenannt";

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

TFreeBase::TFreeBase() : writer_(base::WriteFileAtomically), clock_(base::Now) {}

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
        if (!writer_(file_name_, EncodeImage(header_, root_))) last_error_ = kFbCannotCreate;
      }
    } else {
      std::optional<DecodedImage> image;
      if (auto bytes = ReadWholeFile(file_name_)) image = DecodeImage(*bytes);
      if (image) {
        header_ = image->header;
        root_ = std::move(image->root);
        current_file_size_ = FileSizeOf(file_name_);
      } else {
        last_error_ = kFbInvalidFile;
      }
    }
  } catch (const std::bad_alloc&) {
    last_error_ = kFbInvalidFile;  // a file too big to hold is one we cannot read
  }
  if (last_error_ != kFbOk) {
    root_ = TFBEntry();
    header_ = FileHeader{};
    current_file_size_ = 0;
  }
  active_ = last_error_ == kFbOk;
}

void TFreeBase::Close() {
  last_error_ = Save() ? kFbOk : kFbSaveFailed;
  root_ = TFBEntry();
  header_ = FileHeader{};
  current_file_size_ = 0;
  active_ = false;
}

bool TFreeBase::Save() {
  if (!active_ || open_flag_ == TFBOpenFlag::kReadOnly) return false;
  try {
    header_.saved = clock_();
    std::string image = EncodeImage(header_, root_);
    if (writer_(file_name_, image)) {
      current_file_size_ = static_cast<std::int64_t>(image.size());
      return true;
    }
  } catch (const std::exception&) {
    // An image that cannot be built is a failed save; the old file stays.
  }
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

StoreResult TFreeBase::Change(const std::function<bool()>& change) {
  base::RecursiveMutexLock lock(mutex_);
  if (!active_) return StoreResult::kWriteFailed;
  // The save writes the whole tree anyway, so a copy of it is the cheapest undo that is sure to
  // be complete, whatever `change` touched. The copy is taken before the change: unsaved login
  // counts made before it survive the undo, as they would have survived without the change.
  const TFBEntry root_before = root_;
  const FileHeader header_before = header_;
  bool applied = false;
  ++change_depth_;
  try {
    applied = change();
  } catch (...) {
    --change_depth_;
    root_ = root_before;
    header_ = header_before;
    throw;
  }
  --change_depth_;
  StoreResult result = StoreResult::kRefused;
  if (applied) result = change_depth_ > 0 || Flush() ? StoreResult::kDone : StoreResult::kWriteFailed;
  if (result != StoreResult::kDone) {
    root_ = root_before;
    header_ = header_before;
  }
  return result;
}

void TFreeBase::SetTitle(std::string_view title) {
  base::RecursiveMutexLock lock(mutex_);
  if (active_) root_.name = std::string(title);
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
TFreeBase::Slot TFreeBase::Locate(std::string_view path, EntryType type, bool create) {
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
    }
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

TFBEntry* TFreeBase::FindOrCreate(std::string_view path, EntryType type) {
  return Locate(path, type, true).Get();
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
  Slot slot = Locate(path, type, false);
  if (!slot.parent) return false;
  auto& siblings = slot.parent->children;
  siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(slot.index));
  return true;
}

bool TFreeBase::CreateNode(std::string_view path) {
  base::RecursiveMutexLock lock(mutex_);
  return FindOrCreate(path, EntryType::kNode) != nullptr;
}

bool TFreeBase::WriteInteger(std::string_view path, std::int32_t value) {
  base::RecursiveMutexLock lock(mutex_);
  TFBEntry* entry = FindOrCreate(path, EntryType::kInteger);
  if (!entry) return false;
  entry->value = value;
  return true;
}

std::int32_t TFreeBase::ReadInteger(std::string_view path, std::int32_t default_value) const {
  base::RecursiveMutexLock lock(mutex_);
  const TFBEntry* entry = Find(path, EntryType::kInteger);
  const auto* value = entry ? std::get_if<std::int32_t>(&entry->value) : nullptr;
  return value ? *value : default_value;
}

bool TFreeBase::WriteString(std::string_view path, std::string_view value) {
  base::RecursiveMutexLock lock(mutex_);
  TFBEntry* entry = FindOrCreate(path, EntryType::kString);
  if (!entry) return false;
  entry->value = std::string(value);
  return true;
}

std::string TFreeBase::ReadString(std::string_view path, std::string_view default_value) const {
  base::RecursiveMutexLock lock(mutex_);
  const TFBEntry* entry = Find(path, EntryType::kString);
  const auto* value = entry ? std::get_if<std::string>(&entry->value) : nullptr;
  return value ? *value : std::string(default_value);
}

bool TFreeBase::WriteFloat(std::string_view path, double value) {
  base::RecursiveMutexLock lock(mutex_);
  TFBEntry* entry = FindOrCreate(path, EntryType::kFloat);
  if (!entry) return false;
  entry->value = ExtendedFromDouble(value);
  return true;
}

double TFreeBase::ReadFloat(std::string_view path, double default_value) const {
  base::RecursiveMutexLock lock(mutex_);
  const TFBEntry* entry = Find(path, EntryType::kFloat);
  const auto* value = entry ? std::get_if<Extended80>(&entry->value) : nullptr;
  return value ? DoubleFromExtended(*value) : default_value;
}

bool TFreeBase::WriteWideString(std::string_view path, std::u16string_view value) {
  base::RecursiveMutexLock lock(mutex_);
  TFBEntry* entry = FindOrCreate(path, EntryType::kWideString);
  if (!entry) return false;
  entry->value = std::u16string(value);
  return true;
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
  TFBEntry* entry = FindOrCreate(path, EntryType::kBinary);
  if (!entry) return false;
  entry->value = std::vector<std::uint8_t>(data.begin(), data.end());
  return true;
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
