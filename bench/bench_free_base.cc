// Load and flush of a database the size of a busy installation: 10 virtual servers with 10,000
// accounts each. The file is rewritten whole on every account change, so flush time is what an
// AddUser or SaveUser costs; load time is what a start costs. Encode/decode isolate the CPU part
// from the file system's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

// A login on the last server: the account lookup walks the server's 10,000 account names.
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
