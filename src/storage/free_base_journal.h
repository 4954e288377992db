// The journal of a database file: the changes made since the file was last written whole,
// appended beside it ("<file>.journal") as checksummed records, so that a change costs what it
// changes. This is the codec only (pure functions, any thread); TFreeBase owns the file.
//
// Layout (integers little-endian):
//   header (28 bytes): "RRFBJRNL", u32 version (1), u32 CRC-32 of the database file it applies
//                      to, u64 that file's size, u32 CRC-32 of the 24 bytes before it
//   record:            u32 payload length, u32 CRC-32 of the length field and the payload,
//                      payload = ops, each one u8 kind and one entry record of the file format
//                      whose name is the op's path
// A record is written whole and synced before its change is acknowledged, so only the last one
// can be torn by a crash; reading stops at the first record that is not complete and intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/free_base_format.h"

namespace storage {

inline constexpr std::string_view kJournalSuffix = ".journal";
inline constexpr std::size_t kJournalHeaderSize = 28;
inline constexpr std::size_t kJournalRecordHeaderSize = 8;

// The database file a journal applies to. A journal whose base is not the file beside it was
// left behind by a whole-file save that it already went into: it is not replayed.
struct JournalBase {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  friend bool operator==(const JournalBase&, const JournalBase&) = default;
};
JournalBase BaseOf(std::span<const std::uint8_t> file_bytes);

// What one op does, replayed on the tree with the path rules of the database.
enum class JournalOpKind : std::uint8_t {
  kWrite = 1,       // find or create the entry of the record's type at the path; set its value
  kCreateNode = 2,  // find or create the node at the path
  kDelete = 3,      // destroy the first entry of the record's type at the path
  kSetTitle = 4,    // the record's string value becomes the title
};

struct JournalOp {
  JournalOpKind kind = JournalOpKind::kWrite;
  TFBEntry entry;  // name: the path; type and value as the kind needs
};

// Appends one op to a record's payload.
void AppendJournalOp(std::string& payload, JournalOpKind kind, const TFBEntry& entry);
// The ops of a payload; nothing when it is not a sequence of valid ops.
std::optional<std::vector<JournalOp>> DecodeJournalOps(std::span<const std::uint8_t> payload);

std::string EncodeJournalHeader(const JournalBase& base);
std::string EncodeJournalRecord(std::string_view payload);

struct JournalScan {
  std::optional<JournalBase> base;  // nothing: not a journal (a short or damaged header)
  std::vector<std::span<const std::uint8_t>> payloads;  // of the intact records, in order
  std::size_t intact_end = 0;  // where the first record that is not intact begins (or the end)
};
// Reads a whole journal file; the spans point into `bytes`.
JournalScan ScanJournal(std::span<const std::uint8_t> bytes);

}  // namespace storage
