#include "storage/free_base_journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/free_base.h"
#include "storage/test_database.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

using testing_storage::ReadFile;
using testing_storage::WriteFile;

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Payload(std::string_view path, std::int32_t value) {
  TFBEntry entry(EntryType::kInteger, std::string(path));
  entry.value = value;
  std::string payload;
  AppendJournalOp(payload, JournalOpKind::kWrite, entry);
  return payload;
}

TEST(JournalCodecTest, OpsRoundTripAndBadPayloadsAreRefused) {
  std::string payload = Payload("\\A\\B", -7);
  TFBEntry title(EntryType::kString, "");
  title.value = std::string("Title");
  AppendJournalOp(payload, JournalOpKind::kSetTitle, title);
  AppendJournalOp(payload, JournalOpKind::kDelete, TFBEntry(EntryType::kFloat, "\\A\\C"));
  auto ops = DecodeJournalOps(Bytes(payload));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].kind, JournalOpKind::kWrite);
  EXPECT_EQ((*ops)[0].entry.name, "\\A\\B");
  EXPECT_EQ(std::get<std::int32_t>((*ops)[0].entry.value), -7);
  EXPECT_EQ(std::get<std::string>((*ops)[1].entry.value), "Title");
  EXPECT_EQ((*ops)[2].entry.entry_type, EntryType::kFloat);

  for (std::size_t cut = 1; cut < payload.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string head = payload.substr(0, cut);
    // Cut inside an op: refused; cut between ops: the ops before it.
    auto partial = DecodeJournalOps(Bytes(head));
    if (partial) {
      EXPECT_LT(partial->size(), 3u);
    }
  }
  std::string bad_kind = payload;
  bad_kind[0] = 9;
  EXPECT_FALSE(DecodeJournalOps(Bytes(bad_kind)));
}

// Reading stops at the first record that is not complete and intact, whatever is cut or
// flipped, and never drops a record before it.
TEST(JournalCodecTest, ScanKeepsEveryIntactRecordBeforeTheFirstBadOne) {
  const JournalBase base{1234, 0xCAFEF00D};
  const std::string header = EncodeJournalHeader(base);
  const std::string first = EncodeJournalRecord(Payload("\\A", 1));
  const std::string second = EncodeJournalRecord(Payload("\\B", 2));
  const std::string whole = header + first + second;

  JournalScan scan = ScanJournal(Bytes(whole));
  ASSERT_TRUE(scan.base);
  EXPECT_EQ(*scan.base, base);
  EXPECT_EQ(scan.payloads.size(), 2u);
  EXPECT_EQ(scan.intact_end, whole.size());

  const std::size_t second_at = header.size() + first.size();
  for (std::size_t cut = second_at; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    scan = ScanJournal(Bytes(whole.substr(0, cut)));
    EXPECT_EQ(scan.payloads.size(), 1u);
    EXPECT_EQ(scan.intact_end, second_at);
  }
  for (std::size_t flip = header.size(); flip < whole.size(); ++flip) {
    SCOPED_TRACE(flip);
    std::string damaged = whole;
    damaged[flip] = static_cast<char>(damaged[flip] ^ 0x40);
    scan = ScanJournal(Bytes(damaged));
    EXPECT_EQ(scan.payloads.size(), flip < second_at ? 0u : 1u);
  }
  for (std::size_t flip = 0; flip < header.size(); ++flip) {
    std::string damaged = whole;
    damaged[flip] = static_cast<char>(damaged[flip] ^ 0x01);
    EXPECT_FALSE(ScanJournal(Bytes(damaged)).base) << flip;
  }
  EXPECT_FALSE(ScanJournal(Bytes(header.substr(0, 27))).base);
}

// The database with its journal: what a crash leaves is taken as a copy of both files while the
// database is open, and opened in a second folder.
class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "live");
    fs::create_directory(dir_ / "crash");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<TFreeBase> Open(const std::string& folder,
                                  TFBOpenFlag flag = TFBOpenFlag::kCreateNotExists) {
    auto db = std::make_unique<TFreeBase>();
    db->SetClock([this] { return now_; });
    db->SetOpenFlag(flag);
    db->SetFileName((dir_ / folder / "server.db").string());
    db->SetJournalWriter([this](int fd, std::uint64_t offset, std::string_view bytes) {
      ++appends_;
      // A full disk takes part of the record before it refuses the rest.
      const std::size_t taken = full_ ? bytes.size() / 2 : bytes.size();
      return ::pwrite(fd, bytes.data(), taken, static_cast<off_t>(offset)) ==
                 static_cast<ssize_t>(taken) &&
             !full_;
    });
    db->SetFileWriter([this](const std::string& path, std::string_view image) {
      ++saves_;
      return !full_ && base::WriteFileAtomically(path, image);
    });
    db->SetActive(true);
    return db;
  }
  fs::path Live(const std::string& name = "server.db") const { return dir_ / "live" / name; }
  fs::path Crash(const std::string& name = "server.db") const { return dir_ / "crash" / name; }
  // The files as a kill at this moment leaves them.
  void CopyAsCrashLeavesThem() {
    for (const char* name : {"server.db", "server.db.journal"}) {
      fs::remove(Crash(name));
      if (fs::exists(Live(name))) fs::copy_file(Live(name), Crash(name));
    }
  }
  StoreResult Set(TFreeBase& db, const std::string& path, std::int32_t value) {
    return db.Change([&] { return db.WriteInteger(path, value); });
  }

  fs::path dir_;
  double now_ = 45000.5;
  int appends_ = 0;
  int saves_ = 0;
  bool full_ = false;
};

TEST_F(JournalTest, AChangeAppendsOneRecordAndACrashKeepsEveryAcknowledgedOne) {
  auto db = Open("live");
  ASSERT_TRUE(db->Flush());
  const std::string saved = ReadFile(Live());
  const int saves_before = saves_;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Set(*db, "\\N\\V" + std::to_string(i), i), StoreResult::kDone);
  ASSERT_EQ(db->Change([&] { return db->DeleteEntry("\\N\\V3", EntryType::kInteger); }),
            StoreResult::kDone);
  db->SetTitle("Renamed");
  ASSERT_EQ(Set(*db, "\\N\\V0", 100), StoreResult::kDone);  // carries the title along
  EXPECT_EQ(appends_, 22);
  EXPECT_EQ(saves_, saves_before) << "no change rewrites the file";
  EXPECT_EQ(ReadFile(Live()), saved);

  CopyAsCrashLeavesThem();
  auto after = Open("crash");
  ASSERT_EQ(after->LastError(), kFbOk);
  EXPECT_EQ(after->Title(), "Renamed");
  EXPECT_EQ(after->ReadInteger("\\N\\V0", -1), 100);
  EXPECT_EQ(after->ReadInteger("\\N\\V3", -1), -1);
  EXPECT_EQ(after->ReadInteger("\\N\\V19", -1), 19);
  EXPECT_EQ(after->ListChildren("\\N")->size(), 19u);
}

// A clean close folds the journal into the file, which is then exactly what the file format
// gives for the content, and removes the journal; a database reopened from a crash and closed
// writes the same bytes as one that never crashed.
TEST_F(JournalTest, CloseWritesTheImageOfTheContentAndRemovesTheJournal) {
  auto db = Open("live");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Set(*db, "\\N\\V" + std::to_string(i), i), StoreResult::kDone);
  CopyAsCrashLeavesThem();
  db->SetActive(false);
  ASSERT_EQ(db->LastError(), kFbOk);
  EXPECT_FALSE(fs::exists(Live("server.db.journal")));
  const std::string bytes = ReadFile(Live());
  auto decoded = DecodeImage(Bytes(bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(EncodeImage(decoded->header, decoded->root), bytes);

  auto recovered = Open("crash");
  ASSERT_EQ(recovered->ReadInteger("\\N\\V4", -1), 4);
  recovered->SetActive(false);
  EXPECT_EQ(ReadFile(Crash()), bytes);
  EXPECT_FALSE(fs::exists(Crash("server.db.journal")));
}

// A crash can tear only the last record: at every cut through it the database opens with every
// record before it, the torn bytes are cut off, and later changes append after the last intact
// record.
TEST_F(JournalTest, ATornLastRecordIsDroppedAndNothingBeforeIt) {
  auto db = Open("live");
  ASSERT_EQ(Set(*db, "\\A", 1), StoreResult::kDone);  // the first change saves the whole file
  ASSERT_EQ(Set(*db, "\\B", 2), StoreResult::kDone);
  const auto intact = fs::file_size(Live("server.db.journal"));
  ASSERT_EQ(Set(*db, "\\C", 3), StoreResult::kDone);
  CopyAsCrashLeavesThem();
  const std::string journal = ReadFile(Crash("server.db.journal"));
  for (std::size_t cut = intact; cut < journal.size(); ++cut) {
    SCOPED_TRACE(cut);
    CopyAsCrashLeavesThem();
    WriteFile(Crash("server.db.journal"), journal.substr(0, cut));
    {
      auto after = Open("crash");
      ASSERT_EQ(after->LastError(), kFbOk);
      EXPECT_EQ(after->ReadInteger("\\B", -1), 2);
      EXPECT_EQ(after->ReadInteger("\\C", -1), -1);
      EXPECT_EQ(fs::file_size(Crash("server.db.journal")), intact);
      ASSERT_EQ(Set(*after, "\\D", 4), StoreResult::kDone);
      fs::copy_file(Crash("server.db.journal"), dir_ / "again", fs::copy_options::overwrite_existing);
    }
    // The record after the cut is found by the next open.
    fs::rename(dir_ / "again", Crash("server.db.journal"));
    fs::copy_file(Live(), Crash(), fs::copy_options::overwrite_existing);
    auto again = Open("crash", TFBOpenFlag::kReadOnly);
    EXPECT_EQ(again->ReadInteger("\\D", -1), 4);
    EXPECT_EQ(again->ReadInteger("\\C", -1), -1);
  }
}

// A whole-file save whose journal was not yet replaced when the process died leaves the old
// journal beside the new file: it applies to another file and is not replayed again.
TEST_F(JournalTest, AJournalOfAnEarlierFileIsIgnored) {
  auto db = Open("live");
  ASSERT_EQ(Set(*db, "\\Count", 1), StoreResult::kDone);
  ASSERT_EQ(db->Change([&] { return db->CreateNode("\\Node"); }), StoreResult::kDone);
  const std::string old_journal = ReadFile(Live("server.db.journal"));
  ASSERT_TRUE(db->Flush());
  ASSERT_EQ(db->Change([&] { return db->DeleteEntry("\\Node", EntryType::kNode); }),
            StoreResult::kDone);
  ASSERT_TRUE(db->Flush());
  CopyAsCrashLeavesThem();
  WriteFile(Crash("server.db.journal"), old_journal);
  auto after = Open("crash");
  ASSERT_EQ(after->LastError(), kFbOk);
  EXPECT_FALSE(after->GetEntry("\\Node", EntryType::kNode));
  EXPECT_EQ(after->ReadInteger("\\Count", -1), 1);
  ASSERT_EQ(Set(*after, "\\Count", 2), StoreResult::kDone) << "replaced by a fresh journal";
  CopyAsCrashLeavesThem();
}

// The journal holds the accounts' passwords as the file does: it is no more open than the file.
TEST_F(JournalTest, TheJournalTakesTheModeOfTheFile) {
  auto db = Open("live");
  fs::permissions(Live(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(db->Flush());
  EXPECT_EQ(fs::status(Live("server.db.journal")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  db.reset();
  WriteFile(Crash(), ReadFile(Live()));
  fs::permissions(Crash(), fs::perms::owner_read | fs::perms::owner_write);
  auto other = Open("crash");
  ASSERT_EQ(Set(*other, "\\A", 1), StoreResult::kDone);
  EXPECT_EQ(fs::status(Crash("server.db.journal")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JournalTest, ADamagedJournalHeaderFailsTheOpenAndIsLeftAlone) {
  auto db = Open("live");
  ASSERT_EQ(Set(*db, "\\A", 1), StoreResult::kDone);
  ASSERT_EQ(Set(*db, "\\B", 2), StoreResult::kDone);
  CopyAsCrashLeavesThem();
  std::string journal = ReadFile(Crash("server.db.journal"));
  journal[9] = static_cast<char>(journal[9] ^ 1);
  WriteFile(Crash("server.db.journal"), journal);
  auto after = Open("crash");
  EXPECT_EQ(after->LastError(), kFbInvalidFile);
  EXPECT_FALSE(after->Active());
  EXPECT_EQ(ReadFile(Crash("server.db.journal")), journal);
}

// Past the bound a change saves the whole file and starts an empty journal, so an open never
// replays more than the bound.
TEST_F(JournalTest, AJournalPastItsBoundIsFoldedIntoTheFile) {
  auto db = Open("live");
  db->SetJournalLimit(200);
  ASSERT_EQ(Set(*db, "\\Start", 0), StoreResult::kDone);
  const int saves_before = saves_;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Set(*db, "\\N\\V" + std::to_string(i), i), StoreResult::kDone);
    EXPECT_LE(fs::file_size(Live("server.db.journal")), 200u);
  }
  EXPECT_GT(saves_, saves_before + 1);
  CopyAsCrashLeavesThem();
  auto after = Open("crash");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(after->ReadInteger("\\N\\V" + std::to_string(i), -1), i);
}

// A full disk tears the record it refuses: the change is undone in memory, the torn bytes are
// cut off, and what a crash then leaves holds every acknowledged change and nothing else.
TEST_F(JournalTest, AFailedAppendIsUndoneAndCutOff) {
  auto db = Open("live");
  ASSERT_EQ(Set(*db, "\\A", 1), StoreResult::kDone);
  ASSERT_EQ(Set(*db, "\\B", 1), StoreResult::kDone);
  const auto intact = fs::file_size(Live("server.db.journal"));
  full_ = true;
  EXPECT_EQ(Set(*db, "\\B", 2), StoreResult::kWriteFailed);
  EXPECT_EQ(db->Change([&] { return db->CreateNode("\\Gone\\Deep"); }), StoreResult::kWriteFailed);
  EXPECT_EQ(db->LastError(), kFbSaveFailed);
  EXPECT_EQ(db->ReadInteger("\\B", -1), 1);
  EXPECT_FALSE(db->GetEntry("\\Gone", EntryType::kNode));
  EXPECT_EQ(fs::file_size(Live("server.db.journal")), intact);
  full_ = false;
  ASSERT_EQ(Set(*db, "\\C", 3), StoreResult::kDone);
  CopyAsCrashLeavesThem();
  auto after = Open("crash");
  EXPECT_EQ(after->ReadInteger("\\B", -1), 1);
  EXPECT_EQ(after->ReadInteger("\\C", -1), 3);
  EXPECT_FALSE(after->GetEntry("\\Gone", EntryType::kNode));
}

// A refused change is undone step by step: the tree is exactly as before, deletions in a long
// (indexed) list included, and lookups in that list still find every entry.
TEST_F(JournalTest, ARefusedChangePutsTheTreeBackExactly) {
  auto db = Open("live");
  ASSERT_EQ(db->Change([&] {
    for (int i = 0; i < 40; ++i) db->WriteString("\\L\\K" + std::to_string(i), "v");
    return true;
  }), StoreResult::kDone);
  ASSERT_TRUE(db->Flush());
  const std::string before = ReadFile(Live()).substr(kHeaderSize);  // the saved date moves on
  EXPECT_EQ(db->Change([&] {
    db->DeleteEntry("\\L\\K5", EntryType::kString);
    db->WriteString("\\L\\K7", "changed");
    db->WriteInteger("\\L\\K7", 1);  // beside the string of the same name
    db->WriteString("\\L\\New\\Deep", "x");
    db->DeleteEntry("\\L\\K39", EntryType::kString);
    db->SetTitle("Other");
    return false;
  }), StoreResult::kRefused);
  EXPECT_EQ(db->ReadString("\\l\\k5", ""), "v");
  EXPECT_EQ(db->ReadString("\\L\\K39", ""), "v");
  EXPECT_EQ(db->ReadString("\\L\\K7", ""), "v");
  ASSERT_TRUE(db->Flush());
  EXPECT_EQ(ReadFile(Live()).substr(kHeaderSize), before);
}

}  // namespace
}  // namespace storage
