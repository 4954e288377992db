// Load and flush of a database the size of a busy installation: 10 virtual servers with 10,000
// accounts each. Load time is what a start costs, with a journal at its bound on top of the file
// the worst case; flush time is what a close or a journal past its bound costs (a change costs
// one journal record). Encode/decode isolate the CPU part from the file system's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/free_base.h"
#include "storage/freebase_users.h"

namespace {

namespace fs = std::filesystem;
using storage::EntryType;
using storage::TFBEntry;

constexpr int kServers = 10;
constexpr int kAccountsPerServer = 10000;

template <typename T>
void Add(TFBEntry& parent, EntryType type, const char* name, T value) {
  parent.children.emplace_back(type, name).value = std::move(value);
}

// The tree as the account operations lay it out, built directly: writing 100,000 accounts
// through the path operations would measure the set-up, not the file.
TFBEntry BuildTree() {
  TFBEntry root(EntryType::kRoot, "Chorvalix db");
  TFBEntry& servers = root.children.emplace_back(EntryType::kNode, "Servers");
  for (int s = 0; s < kServers; ++s) {
    TFBEntry& server =
        servers.children.emplace_back(EntryType::kNode, "server_cfg " + std::to_string(8767 + s));
    TFBEntry& users = server.children.emplace_back(EntryType::kNode, "Users");
    users.children.reserve(kAccountsPerServer);
    for (int u = 0; u < kAccountsPerServer; ++u) {
      const std::string login = "player" + std::to_string(u);
      TFBEntry& account = users.children.emplace_back(EntryType::kNode, login);
      Add(account, EntryType::kString, "LogInName", login);
      Add(account, EntryType::kString, "LogInPassWord", std::string("pw") + std::to_string(u * 7));
      Add(account, EntryType::kString, "NickName", "Nick " + login);
      Add(account, EntryType::kInteger, "Priviliges", std::int32_t{4});
      Add(account, EntryType::kString, "RegisteredBy", login);
      Add(account, EntryType::kInteger, "Logins", std::int32_t{u % 50});
      Add(account, EntryType::kFloat, "Created", storage::ExtendedFromDouble(45000.5 + u));
      Add(account, EntryType::kFloat, "LastChanged", storage::ExtendedFromDouble(45100.25 + u));
    }
  }
  return root;
}

// One database file for the whole run, in a fresh temporary folder.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "bench-freebase-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = (dir_ / "server.db").string();
    image_ = storage::EncodeImage({45000.0, 45000.0}, BuildTree());
    if (!base::WriteFileAtomically(path_, image_)) throw std::runtime_error("write failed");
  }
  ~Fixture() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }
  const std::string& image() const { return image_; }

 private:
  fs::path dir_;
  std::string path_;
  std::string image_;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

std::unique_ptr<storage::TFreeBase> OpenDatabase(storage::TFBOpenFlag flag) {
  auto db = std::make_unique<storage::TFreeBase>();
  db->SetOpenFlag(flag);
  db->SetFileName(Shared().path());
  db->SetActive(true);
  return db;
}

void BM_LoadDatabase(benchmark::State& state) {
  for (auto _ : state) {
    // Read-only, so that closing at the end of the iteration writes nothing.
    auto db = OpenDatabase(storage::TFBOpenFlag::kReadOnly);
    if (db->LastError() != storage::kFbOk) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(db);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Shared().image().size()));
}
BENCHMARK(BM_LoadDatabase)->Unit(benchmark::kMillisecond);

// The database as a crash leaves it with its journal nearly at its bound (8 MiB of account
// additions on top of the file), in a folder of its own.
class JournalFixture {
 public:
  JournalFixture() {
    std::string pattern = (fs::temp_directory_path() / "bench-journal-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directory(dir_ / "live");
    fs::copy_file(Shared().path(), dir_ / "live" / "server.db");
    {
      auto db = std::make_shared<storage::TFreeBase>();
      db->SetFileName((dir_ / "live" / "server.db").string());
      // Unsynced appends: the set-up writes some 20,000 records.
      db->SetJournalWriter([](int fd, std::uint64_t offset, std::string_view bytes) {
        return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(bytes.size());
      });
      db->SetActive(true);
      storage::SetDatabase(db);
      const fs::path journal = db->JournalFileName();
      storage::UserAccount account;
      account.password = "password";
      account.nick_name = "a nick name";
      account.registered_by = "Server";
      std::uintmax_t size = 0;
      std::uintmax_t step = 0;
      for (int i = 0; size + 2 * step < (8u << 20); ++i) {
        account.login_name = "joined" + std::to_string(i);
        if (storage::AddUser(account, "server_cfg 8767") != storage::StoreResult::kDone) {
          throw std::runtime_error("AddUser failed");
        }
        const std::uintmax_t now = fs::exists(journal) ? fs::file_size(journal) : 0;
        if (now > size) step = now - size;
        size = now;
        records_ = i + 1;
      }
      fs::create_directory(dir_ / "crash");
      fs::copy_file(dir_ / "live" / "server.db", dir_ / "crash" / "server.db");
      fs::copy_file(journal, dir_ / "crash" / "server.db.journal");
      journal_bytes_ = size;
      storage::SetDatabase(nullptr);
    }
    path_ = (dir_ / "crash" / "server.db").string();
  }
  ~JournalFixture() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }
  int records() const { return records_; }
  std::uintmax_t journal_bytes() const { return journal_bytes_; }

 private:
  fs::path dir_;
  std::string path_;
  int records_ = 0;
  std::uintmax_t journal_bytes_ = 0;
};

void BM_LoadDatabaseWithFullJournal(benchmark::State& state) {
  static JournalFixture fixture;
  for (auto _ : state) {
    auto db = std::make_unique<storage::TFreeBase>();
    db->SetOpenFlag(storage::TFBOpenFlag::kReadOnly);
    db->SetFileName(fixture.path());
    db->SetActive(true);
    if (db->LastError() != storage::kFbOk) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(db);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["journal_records"] = fixture.records();
  state.counters["journal_bytes"] = static_cast<double>(fixture.journal_bytes());
}
BENCHMARK(BM_LoadDatabaseWithFullJournal)->Unit(benchmark::kMillisecond);

void BM_FlushDatabase(benchmark::State& state) {
  auto db = OpenDatabase(storage::TFBOpenFlag::kReadWrite);
  for (auto _ : state) {
    if (!db->Flush()) state.SkipWithError("flush failed");
  }
  state.SetBytesProcessed(state.iterations() * db->CurrentFileSize());
  state.counters["file_bytes"] = static_cast<double>(db->CurrentFileSize());
}
BENCHMARK(BM_FlushDatabase)->Unit(benchmark::kMillisecond);

void BM_DecodeImage(benchmark::State& state) {
  const std::string& image = Shared().image();
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  for (auto _ : state) {
    auto decoded = storage::DecodeImage(bytes);
    benchmark::DoNotOptimize(decoded);
    state.PauseTiming();
    decoded.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_DecodeImage)->Unit(benchmark::kMillisecond);

void BM_EncodeImage(benchmark::State& state) {
  const TFBEntry tree = BuildTree();
  for (auto _ : state) {
    std::string image = storage::EncodeImage({45000.0, 45000.0}, tree);
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Shared().image().size()));
}
BENCHMARK(BM_EncodeImage)->Unit(benchmark::kMillisecond);

// A login on the last server: the account found by name among the server's 10,000.
void BM_LoadUserWorstCase(benchmark::State& state) {
  std::shared_ptr<storage::TFreeBase> db = OpenDatabase(storage::TFBOpenFlag::kReadOnly);
  storage::SetDatabase(db);
  const std::string server = "server_cfg " + std::to_string(8767 + kServers - 1);
  const std::string login = "PLAYER" + std::to_string(kAccountsPerServer - 1);
  for (auto _ : state) {
    auto account = storage::LoadUser(login, server, true);
    if (!account) state.SkipWithError("account not found");
    benchmark::DoNotOptimize(account);
  }
  storage::SetDatabase(nullptr);
}
BENCHMARK(BM_LoadUserWorstCase)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
