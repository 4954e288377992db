/*
 * Tests for TFreeBase, a tree of named, typed entries addressed by backslash paths and saved as
 * one file image. Each test runs in a fresh temporary folder, and the fixture's Open builds a
 * database with a clock that returns `now_`, so the saved dates are known. The tests cover the
 * exact bytes of a first save, how paths match, how values survive a save and reload, the error
 * codes, the rollback of Change and calls from several threads. The last test covers the
 * process-wide database slot set by SetDatabase.
 */
#include "storage/free_base.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/test_database.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

using testing_storage::ReadFile;
using testing_storage::WriteFile;

class FreeBaseTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing Xs inside the string's own buffer, so `pattern` holds the
    // created folder's name once the call returns.
    std::string pattern = (fs::temp_directory_path() / "freebase-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "server.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A database on `path_` opened with `flag` and a clock that returns `now_`.
  std::unique_ptr<TFreeBase> Open(TFBOpenFlag flag = TFBOpenFlag::kCreateNotExists) {
    auto db = std::make_unique<TFreeBase>();
    db->SetClock([this] { return now_; });
    db->SetOpenFlag(flag);
    db->SetFileName(path_.string());
    db->SetActive(true);
    return db;
  }

  fs::path dir_;
  fs::path path_;
  // The clock value that a save writes as a date; tests change it before a flush to see which date
  // reaches the file.
  double now_ = 45000.25;
};

TEST_F(FreeBaseTest, FirstStartWritesTheKnownImage) {
  auto db = Open();
  ASSERT_EQ(db->LastError(), kFbOk);
  ASSERT_TRUE(db->Active());
  // The file exists at once and already opens: a crash before the first flush must not leave
  // a file that no later start can read.
  EXPECT_TRUE(fs::exists(path_));
  // Nothing has been saved by this database yet, so the size it reports stays 0 even though the
  // file already exists.
  EXPECT_EQ(db->CurrentFileSize(), 0);
  EXPECT_EQ(db->Title(), "unbenannt");

  db->SetTitle("Chorvalix db");
  ASSERT_TRUE(db->CreateNode("Servers"));
  now_ = 45001.5;
  ASSERT_TRUE(db->Flush());
  // The header fills the first 64 bytes (4 + 6 + 2×8 + 12 title bytes + 26 zero bytes) and the
  // "Servers" node record adds 19 more, giving 83.
  EXPECT_EQ(db->CurrentFileSize(), 83);

  std::string expected = "RRFB" + std::string("\x40\x00\x01\x00\x00\x00", 6);
  // The open date comes first and the flush date second, each as the eight bytes of the double,
  // lowest byte first.
  for (double d : {45000.25, 45001.5}) {
    auto bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  expected += "Chorvalix db" + std::string(20 + 6, '\0');
  expected += std::string("\x01\x07\x00\x00\x00", 5) + "Servers" + std::string(4 + 3, '\0');
  EXPECT_EQ(ReadFile(path_), expected);
}

TEST_F(FreeBaseTest, PathFormsAndLetterCase) {
  auto db = Open();
  ASSERT_TRUE(db->WriteInteger("A\\B", 5));
  // A leading separator is optional, repeated separators collapse and letter case is ignored, so
  // all four forms reach the same entry.
  for (const char* same : {"A\\B", "\\A\\B", "\\\\A\\\\\\B", "a\\b"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(db->ReadInteger(same, -1), 5);
  }
  // A trailing separator, or a path with no segment at all, addresses nothing: reads give the
  // default and writes and node creation fail.
  for (const char* nothing : {"\\A\\B\\", "\\", "", "\\\\", "A\\B\\\\"}) {
    SCOPED_TRACE(nothing);
    EXPECT_EQ(db->ReadInteger(nothing, -1), -1);
    EXPECT_FALSE(db->WriteInteger(nothing, 9));
    EXPECT_FALSE(db->CreateNode(nothing));
  }
  ASSERT_TRUE(db->WriteInteger("\\a\\\\b", 6));  // found, not added
  // A second write through a different spelling reuses the existing entry, so "A" still has one
  // child.
  EXPECT_EQ(db->ListChildren("A")->size(), 1u);
  auto entry = db->GetEntry("a\\B", EntryType::kInteger);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "B");  // the name keeps the case it was created with
  // Asking for the root type ignores the path and gives the root, which carries the title.
  EXPECT_EQ(db->GetEntry("anything", EntryType::kRoot)->name, "unbenannt");
}

TEST_F(FreeBaseTest, SiblingsOfDifferentTypeShareAName) {
  auto db = Open();
  ASSERT_TRUE(db->WriteString("\\A\\B", "text"));
  // Lookup matches on name and type together, so a string and an integer named B live side by
  // side.
  EXPECT_EQ(db->ReadInteger("\\A\\B", 7), 7);
  ASSERT_TRUE(db->WriteInteger("\\A\\B", 1));
  EXPECT_EQ(db->ReadString("\\A\\B", ""), "text");
  // An inner segment only matches a node.
  EXPECT_FALSE(db->GetEntry("\\A\\B\\C", EntryType::kInteger));
  ASSERT_TRUE(db->WriteInteger("\\A\\B\\C", 3));
  ASSERT_TRUE(db->Flush());
  db.reset();

  db = Open();
  auto children = db->ListChildren("\\A");
  ASSERT_TRUE(children);
  // Children keep the order in which they were created: string, then integer, then node.
  ASSERT_EQ(children->size(), 3u);
  EXPECT_EQ((*children)[0].type, EntryType::kString);
  EXPECT_EQ((*children)[1].type, EntryType::kInteger);
  EXPECT_EQ((*children)[2].type, EntryType::kNode);
  EXPECT_EQ(db->ReadString("\\A\\B", ""), "text");
  EXPECT_EQ(db->ReadInteger("\\A\\B", 0), 1);
  EXPECT_EQ(db->ReadInteger("\\A\\B\\C", 0), 3);
}

TEST_F(FreeBaseTest, ValuesSurviveSaveAndReload) {
  auto db = Open();
  const std::vector<std::uint8_t> bytes = {0, 0xFF, 7};
  ASSERT_TRUE(db->WriteInteger("\\V\\Negative", -42));
  ASSERT_TRUE(db->WriteString("\\V\\Empty", ""));
  ASSERT_TRUE(db->WriteString("\\V\\Bytes", std::string("a\0b\xFF", 4)));
  ASSERT_TRUE(db->WriteBinary("\\V\\NoData", {}));
  ASSERT_TRUE(db->WriteBinary("\\V\\Data", bytes));
  ASSERT_TRUE(db->WriteWideString("\\V\\Wide", u"Zoë 漢字 \U0001F600"));
  ASSERT_TRUE(db->WriteFloat("\\V\\Date", 45123.123456789));
  ASSERT_TRUE(db->CreateNode("\\V\\Last"));
  db->SetActive(false);  // closing saves
  ASSERT_EQ(db->LastError(), kFbOk);

  db = Open();
  EXPECT_EQ(db->ReadInteger("\\V\\Negative", 0), -42);
  EXPECT_EQ(db->ReadString("\\V\\Empty", "default"), "");
  EXPECT_EQ(db->ReadString("\\V\\Bytes", ""), std::string("a\0b\xFF", 4));
  EXPECT_EQ(db->ReadBinary("\\V\\NoData"), std::vector<std::uint8_t>{});
  EXPECT_EQ(db->ReadBinary("\\V\\Data"), bytes);
  EXPECT_EQ(db->ReadWideString("\\V\\Wide", u""), u"Zoë 漢字 \U0001F600");
  EXPECT_EQ(db->ReadFloat("\\V\\Date", 0), 45123.123456789);
  std::vector<std::string> names;
  const auto children = db->ListChildren("V");
  ASSERT_TRUE(children);
  for (const EntryInfo& child : *children) names.push_back(child.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Negative", "Empty", "Bytes", "NoData", "Data", "Wide",
                                             "Date", "Last"}));
}

// A hand-built image with tags and a float that a double cannot hold must come back byte for byte
// after a flush, apart from the save date.
TEST_F(FreeBaseTest, TagsAndUnknownFloatBitsPassThroughUnchanged) {
  TFBEntry root(EntryType::kRoot, "tagged");
  root.tag = 0x01020304;
  TFBEntry& node = root.children.emplace_back(EntryType::kNode, "N");
  node.tag = 0xCAFEBABE;
  // An extended value no double can hold: a flush must not round it.
  node.children.emplace_back(EntryType::kFloat, "F").value = Extended80{0x8000000000000001, 0x3FFF};
  node.children.back().tag = 99;
  const std::string image = EncodeImage({1.0, 2.0}, root);
  WriteFile(path_, image);

  auto db = Open();
  ASSERT_EQ(db->LastError(), kFbOk);
  // Opening an existing file reports that file's size, unlike a first start, which reports 0.
  EXPECT_EQ(db->CurrentFileSize(), static_cast<std::int64_t>(image.size()));
  EXPECT_EQ(db->GetEntry("N", EntryType::kNode)->tag, 0xCAFEBABEu);
  now_ = 3.0;  // the saved date is the only field a flush changes
  ASSERT_TRUE(db->Flush());
  EXPECT_EQ(ReadFile(path_), EncodeImage({1.0, 3.0}, root));
}

TEST_F(FreeBaseTest, LongTitleIsStoredCut) {
  auto db = Open();
  db->SetTitle(std::string(40, 'x'));
  EXPECT_EQ(db->Title(), std::string(40, 'x'));
  db->SetActive(false);
  db = Open();
  // The title stays whole in memory, but the file keeps only its first 31 characters.
  EXPECT_EQ(db->Title(), std::string(31, 'x'));
}

TEST_F(FreeBaseTest, DeleteEntryRemovesTheSubtree) {
  auto db = Open();
  ASSERT_TRUE(db->WriteInteger("\\S\\U\\bob\\X", 1));
  ASSERT_TRUE(db->WriteInteger("\\S\\U\\amy\\X", 2));
  // The type must match: asking for an integer named bob does not find the node, and a second
  // delete of the node fails.
  EXPECT_FALSE(db->DeleteEntry("\\S\\U\\bob", EntryType::kInteger));
  EXPECT_TRUE(db->DeleteEntry("\\S\\U\\BOB", EntryType::kNode));
  EXPECT_FALSE(db->GetEntry("\\S\\U\\bob\\X", EntryType::kInteger));
  EXPECT_EQ(db->ReadInteger("\\S\\U\\amy\\X", 0), 2);
  EXPECT_FALSE(db->DeleteEntry("\\S\\U\\bob", EntryType::kNode));
  db->SetActive(false);
  db = Open();
  ASSERT_EQ(db->ListChildren("\\S\\U")->size(), 1u);
}

TEST_F(FreeBaseTest, NestingDeeperThanTheBoundIsRefused) {
  auto db = Open();
  std::string path;
  // Exactly kMaxNesting nested nodes are accepted; a value one level below them is refused.
  for (int i = 0; i < kMaxNesting; ++i) path += "\\n";
  EXPECT_TRUE(db->CreateNode(path));
  EXPECT_FALSE(db->WriteInteger(path + "\\v", 1));
  EXPECT_TRUE(db->Flush());
  db.reset();
  db = Open();
  EXPECT_EQ(db->LastError(), kFbOk);
  EXPECT_TRUE(db->GetEntry(path, EntryType::kNode));
}

// ---- error codes ----

TEST_F(FreeBaseTest, ActiveTwiceAndFlushWhileClosed) {
  auto db = Open();
  db->SetActive(true);
  // Opening an open database changes nothing and reports kFbActiveUnchanged, and so does closing a
  // closed one.
  EXPECT_EQ(db->LastError(), kFbActiveUnchanged);
  EXPECT_TRUE(db->Active());
  db->SetActive(false);
  EXPECT_EQ(db->LastError(), kFbOk);
  EXPECT_EQ(db->CurrentFileSize(), 0);
  db->SetActive(false);
  EXPECT_EQ(db->LastError(), kFbActiveUnchanged);
  EXPECT_FALSE(db->Flush());
  EXPECT_EQ(db->LastError(), kFbNotActive);
}

TEST_F(FreeBaseTest, EmptyFileNameAndUncreatableFile) {
  TFreeBase db;
  db.SetActive(true);
  // With no file name, opening fails at once and the database stays closed.
  EXPECT_EQ(db.LastError(), kFbNoFileName);
  EXPECT_FALSE(db.Active());

  WriteFile(dir_ / "plain", "x");  // a file where a folder should be
  path_ = dir_ / "plain" / "server.db";
  auto db2 = Open();
  EXPECT_EQ(db2->LastError(), kFbCannotCreate);
  EXPECT_FALSE(db2->Active());
}

TEST_F(FreeBaseTest, InvalidFilesLeaveTheDatabaseClosedAndTheFileAlone) {
  // Each bad image is built from a valid one: empty, a short header, a changed first byte, a
  // changed byte 6, the 64 header bytes alone, and the header followed by a record the reader
  // rejects.
  const std::string valid = EncodeImage({}, TFBEntry(EntryType::kRoot, "t"));
  std::string version2 = valid;
  version2[6] = 2;
  std::string type7 = valid.substr(0, 64) + std::string("\x07\0\0\0\0\0\0\0\0\0\0", 11);
  for (const std::string& bytes :
       {std::string(), std::string("RRFB\x40\0\x01\0", 8), "XRFB" + valid.substr(4), version2,
        valid.substr(0, 64), type7}) {
    SCOPED_TRACE(bytes.size());
    WriteFile(path_, bytes);
    auto db = Open();
    EXPECT_EQ(db->LastError(), kFbInvalidFile);
    EXPECT_FALSE(db->Active());
    // After a failed open, every read gives its default and every write or flush fails, because
    // the database never became active.
    EXPECT_EQ(db->CurrentFileSize(), 0);
    EXPECT_EQ(db->ReadInteger("\\A", 3), 3);
    EXPECT_FALSE(db->WriteInteger("\\A", 1));
    EXPECT_FALSE(db->GetEntry("\\A", EntryType::kRoot));
    EXPECT_FALSE(db->Flush());
    EXPECT_EQ(db->LastError(), kFbNotActive);
    db.reset();
    EXPECT_EQ(ReadFile(path_), bytes);  // kept for the operator to inspect
  }
}

TEST_F(FreeBaseTest, FailedSaveKeepsTheOldFileAndReports) {
  auto db = Open();
  ASSERT_TRUE(db->WriteString("\\Keep", "old"));
  ASSERT_TRUE(db->Flush());
  const std::string before = ReadFile(path_);

  std::vector<int> reported;
  // The error callback receives the database and the code by reference; it is called once for the
  // failed save.
  db->SetOnError([&](TFreeBase& sender, int& code) {
    EXPECT_EQ(&sender, db.get());
    reported.push_back(code);
  });
  // A file writer that always fails stands for a save that cannot reach the disk.
  db->SetFileWriter([](const std::string&, std::string_view) { return false; });
  ASSERT_TRUE(db->WriteString("\\Keep", "new"));
  EXPECT_FALSE(db->Flush());
  EXPECT_EQ(db->LastError(), kFbSaveFailed);
  EXPECT_EQ(ReadFile(path_), before);
  // A failed save leaves both the file and the reported size at their last good state.
  EXPECT_EQ(db->CurrentFileSize(), static_cast<std::int64_t>(before.size()));
  EXPECT_EQ(reported, std::vector<int>{kFbSaveFailed});
  // The change is still held and reaches the file with the next flush that succeeds.
  db->SetFileWriter(base::WriteFileAtomically);
  EXPECT_TRUE(db->Flush());
  db.reset();
  db = Open();
  EXPECT_EQ(db->ReadString("\\Keep", ""), "new");
}

// Change saves what it applied, and puts the tree back when the change refuses or the save
// fails, so that memory never holds what the file does not; a change inside another is saved
// with the outer one.
TEST_F(FreeBaseTest, ChangeCommitsOrRollsBack) {
  auto db = Open();
  ASSERT_TRUE(db->WriteString("\\Keep", "old"));
  ASSERT_TRUE(db->Flush());
  const std::string before = ReadFile(path_);
  // Both writers count each call, so `writes` shows how many times a change reached the disk.
  int writes = 0;  // whole-file saves and journal appends
  bool disk_full = true;
  db->SetFileWriter([&](const std::string& path, std::string_view image) {
    ++writes;
    return !disk_full && base::WriteFileAtomically(path, image);
  });
  db->SetJournalWriter([&](int fd, std::uint64_t offset, std::string_view bytes) {
    ++writes;
    return !disk_full && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(bytes.size());
  });
  auto change_keep = [&](bool applied) {
    return db->Change([&] {
      db->WriteString("\\Keep", "new");
      db->WriteInteger("\\Added\\Value", 1);
      return applied;
    });
  };

  // The first change applies but its save fails, so it is rolled back; the refused one never tries
  // to save, which leaves one write in all.
  EXPECT_EQ(change_keep(true), StoreResult::kWriteFailed);
  EXPECT_EQ(db->LastError(), kFbSaveFailed);
  EXPECT_EQ(change_keep(false), StoreResult::kRefused);
  EXPECT_EQ(writes, 1) << "a refused change writes nothing";
  EXPECT_EQ(db->ReadString("\\Keep", ""), "old");
  EXPECT_FALSE(db->GetEntry("\\Added", EntryType::kNode));
  EXPECT_EQ(ReadFile(path_), before);

  disk_full = false;
  // The inner Change runs inside the outer one and is saved with it, so the pair adds one write,
  // not two.
  EXPECT_EQ(db->Change([&] { return change_keep(true) == StoreResult::kDone; }),
            StoreResult::kDone);
  EXPECT_EQ(writes, 2) << "the inner change is saved with the outer one";
  db.reset();
  db = Open();
  EXPECT_EQ(db->ReadString("\\Keep", ""), "new");
  EXPECT_EQ(db->ReadInteger("\\Added\\Value", 0), 1);

  db->SetActive(false);
  // A change on a closed database cannot be saved and reports kWriteFailed.
  EXPECT_EQ(db->Change([] { return true; }), StoreResult::kWriteFailed);
}

TEST_F(FreeBaseTest, SaveIntoAVanishedFolderFails) {
  path_ = dir_ / "sub" / "server.db";
  auto db = Open(TFBOpenFlag::kReadWrite);
  ASSERT_EQ(db->LastError(), kFbOk);  // ReadWrite creates the file only at the first save
  EXPECT_FALSE(fs::exists(path_));
  // The folder does not exist yet, so the first save fails; once the folder is made, the same
  // database saves.
  EXPECT_FALSE(db->Flush());
  EXPECT_EQ(db->LastError(), kFbSaveFailed);
  fs::create_directory(dir_ / "sub");
  EXPECT_TRUE(db->Flush());
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(FreeBaseTest, OnErrorMayChangeTheCode) {
  TFreeBase db;
  db.SetOnError([](TFreeBase&, int& code) { code = 42; });
  // Flushing a database that was never opened fails; the callback replaces the code, and LastError
  // then reports the replaced value.
  EXPECT_FALSE(db.Flush());
  EXPECT_EQ(db.LastError(), 42);
}

TEST_F(FreeBaseTest, ReadOnlyNeverWrites) {
  auto db = Open(TFBOpenFlag::kReadOnly);
  ASSERT_EQ(db->LastError(), kFbOk);
  // A read-only database accepts writes into memory but refuses every save, including the save
  // made on close, so no file ever appears.
  EXPECT_TRUE(db->WriteInteger("\\A", 1));  // held in memory
  EXPECT_FALSE(db->Flush());
  EXPECT_EQ(db->LastError(), kFbSaveFailed);
  db->SetActive(false);
  EXPECT_EQ(db->LastError(), kFbSaveFailed);
  EXPECT_FALSE(db->Active());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(FreeBaseTest, FileNameAndFlagAreFixedWhileOpen) {
  auto db = Open();
  db->SetFileName((dir_ / "other.db").string());
  db->SetOpenFlag(TFBOpenFlag::kReadOnly);
  // While open, the name and flag setters leave the values that were used to open the file in
  // place.
  EXPECT_EQ(db->FileName(), path_.string());
  EXPECT_EQ(db->OpenFlag(), TFBOpenFlag::kCreateNotExists);
}

TEST_F(FreeBaseTest, ConcurrentCallersNeverCorruptTheTree) {
  auto db = Open();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  {
    // The jthreads join when this block ends, so the final flush runs only after every thread has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&db, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string path = "\\T" + std::to_string(t) + "\\k" + std::to_string(i);
          db->WriteInteger(path, i);
          db->WriteString("\\Shared\\" + std::to_string(i % 7), path);
          db->ListChildren("\\Shared");
          if (i % 50 == 0) db->Flush();
          if (i % 3 == 0)
            db->DeleteEntry("\\Shared\\" + std::to_string((i + 1) % 7), EntryType::kString);
        }
      });
    }
  }
  ASSERT_TRUE(db->Flush());
  db.reset();
  db = Open();
  ASSERT_EQ(db->LastError(), kFbOk);
  for (int t = 0; t < kThreads; ++t) {
    const std::string node = "\\T" + std::to_string(t);
    // Each thread wrote to its own node, so every one of its 300 keys must survive, whatever the
    // shared node went through.
    ASSERT_EQ(db->ListChildren(node)->size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_EQ(db->ReadInteger(node + "\\k" + std::to_string(i), -1), i);
    }
  }
}

TEST(DatabaseTest, InstallAndRemove) {
  auto db = std::make_shared<TFreeBase>();
  // SetDatabase returns the database it replaces, which is null for an empty slot.
  EXPECT_EQ(SetDatabase(db), nullptr);
  EXPECT_EQ(Database(), db);
  EXPECT_EQ(SetDatabase(nullptr), db);
  EXPECT_EQ(Database(), nullptr);
}

}  // namespace
}  // namespace storage
