// TFreeBase's changes: the path writes with their undo steps and journal ops, Change with its
// commit and roll-back, and the journal's appends (opening, replay and whole-file saves are in
// free_base.cc).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "storage/free_base.h"

namespace storage {
namespace {

// Unsaved writes made outside any change (login counts) go to the journal once they reach this
// size, so that a server whose accounts never change does not hold them without end.
constexpr std::size_t kPendingLimit = 64u << 10;

}  // namespace

bool TFreeBase::WriteAndSync(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ::fdatasync(fd) == 0;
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
  OpenJournal(path);
  journal_end_ = header.size();
}

// The journal holds what the file holds (passwords among it): it gets the file's mode, and its
// owner where this process may give it, before any record goes in.
void TFreeBase::OpenJournal(const std::string& path) {
  journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat file {};
  if (journal_fd_ < 0 || ::stat(file_name_.c_str(), &file) != 0) return;
  if (::fchmod(journal_fd_, file.st_mode & 07777) != 0) {
    CloseJournal();  // never append secrets to a journal more open than the file
    return;
  }
  if (file.st_uid != ::geteuid() || file.st_gid != ::getegid()) {
    (void)::fchown(journal_fd_, file.st_uid, file.st_gid);
  }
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

bool TFreeBase::Commit() {
  if (!active_ || open_flag_ == TFBOpenFlag::kReadOnly) return false;
  if (journal_fd_ < 0 || journal_end_ + pending_ops_.size() > journal_limit_) return Save();
  if (pending_ops_.empty()) return true;
  if (!AppendToJournal(EncodeJournalRecord(pending_ops_))) return false;
  pending_ops_.clear();
  return true;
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

}  // namespace storage
