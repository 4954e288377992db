// Test helper of every floor that writes accounts or channels: a database in a fresh temp folder,
// installed as the process's database, whose saves fail while `full` is set, as on a full disk;
// and whole files read and written as bytes.
// Unit tests only; one test thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "base/server_functions.h"
#include "storage/free_base.h"

namespace storage::testing_storage {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct TempDatabase {
  // Makes the folder ("<prefix>-XXXXXX" under the temp folder), opens "server.db" in it and
  // installs it. Call from SetUp under ASSERT_NO_FATAL_FAILURE.
  void Open(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    db = std::make_shared<TFreeBase>();
    db->SetOpenFlag(TFBOpenFlag::kCreateNotExists);
    db->SetFileName(File());
    db->SetFileWriter([this](const std::string& path, std::string_view image) {
      return !full && base::WriteFileAtomically(path, image);
    });
    // A full disk takes part of a journal record before it refuses the rest.
    db->SetJournalWriter([this](int fd, std::uint64_t offset, std::string_view bytes) {
      const std::size_t taken = full ? bytes.size() / 2 : bytes.size();
      return ::pwrite(fd, bytes.data(), taken, static_cast<off_t>(offset)) ==
                 static_cast<ssize_t>(taken) &&
             !full && ::fdatasync(fd) == 0;
    });
    db->SetActive(true);
    ASSERT_TRUE(db->Active());
    SetDatabase(db);
  }
  // Uninstalls and drops the database and removes the folder.
  void Close() {
    SetDatabase(nullptr);
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::string File() const { return (dir / "server.db").string(); }

  std::filesystem::path dir;
  std::shared_ptr<TFreeBase> db;
  bool full = false;
};

}  // namespace storage::testing_storage
