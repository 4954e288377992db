/*
 * Encodes and reads the journal kept beside a database file. An op is a kind byte plus one entry
 * record of the file format; EncodeJournalRecord frames a payload of ops with its length and a
 * CRC-32, and EncodeJournalHeader writes the signature, version and the base file's CRC and size
 * under a CRC of its own. ScanJournal checks that header, then walks records until one is short,
 * empty or fails its CRC. DecodeJournalOps turns an intact payload back into ops.
 */
#include "storage/free_base_journal.h"

#include <zlib.h>

#include <cstring>
#include <utility>

namespace storage {
namespace {

constexpr char kMagic[8] = {'R', 'R', 'F', 'B', 'J', 'R', 'N', 'L'};
constexpr std::uint32_t kJournalVersion = 1;

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t U32At(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Reads from the highest byte down, shifting left, so the byte at `at` ends lowest:
  // little-endian.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return v;
}
std::uint64_t U64At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return U32At(bytes, at) | (static_cast<std::uint64_t>(U32At(bytes, at + 4)) << 32);
}

// zlib's CRC-32, continued from `crc`, over any length.
std::uint32_t Crc(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const Bytef*>(data);
  uLong value = crc;
  while (size > 0) {
    // crc32 takes a uInt length, so longer input goes in chunks of 2^30 bytes, each continuing the
    // previous value.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    value = ::crc32(value, bytes, chunk);
    bytes += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

JournalBase BaseOf(std::span<const std::uint8_t> file_bytes) {
  return {file_bytes.size(), Crc(0, file_bytes.data(), file_bytes.size())};
}

void AppendJournalOp(std::string& payload, JournalOpKind kind, const TFBEntry& entry) {
  payload.push_back(static_cast<char>(kind));
  AppendEntryRecord(payload, entry);
}

std::optional<std::vector<JournalOp>> DecodeJournalOps(std::span<const std::uint8_t> payload) {
  std::vector<JournalOp> ops;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    const auto kind = static_cast<JournalOpKind>(payload[pos]);
    // A kind outside 1..4 or a bad record fails the whole payload, so no partial list of ops is
    // returned.
    if (kind < JournalOpKind::kWrite || kind > JournalOpKind::kSetTitle) return std::nullopt;
    ++pos;
    auto entry = ReadEntryRecord(payload, pos);
    if (!entry) return std::nullopt;
    ops.push_back({kind, std::move(*entry)});
  }
  return ops;
}

std::string EncodeJournalHeader(const JournalBase& base) {
  std::string out(kMagic, sizeof kMagic);
  PutU32(out, kJournalVersion);
  PutU32(out, base.crc);
  PutU64(out, base.size);
  // The header CRC covers the 24 bytes written so far: signature, version, base CRC and base size.
  PutU32(out, Crc(0, out.data(), out.size()));
  return out;
}

std::string EncodeJournalRecord(std::string_view payload) {
  std::string out;
  out.reserve(kJournalRecordHeaderSize + payload.size());
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  // The CRC covers the length field as well as the payload, so a damaged length is caught even
  // when it lands on a plausible end.
  const std::uint32_t crc = Crc(Crc(0, out.data(), 4), payload.data(), payload.size());
  PutU32(out, crc);
  out.append(payload);
  return out;
}

JournalScan ScanJournal(std::span<const std::uint8_t> bytes) {
  JournalScan scan;
  // Any header fault leaves base empty, which the JournalScan contract reads as not a journal.
  if (bytes.size() < kJournalHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      U32At(bytes, 8) != kJournalVersion || U32At(bytes, 24) != Crc(0, bytes.data(), 24)) {
    return scan;
  }
  // Size lies at offset 16 and CRC at 12, the order EncodeJournalHeader writes them.
  scan.base = JournalBase{U64At(bytes, 16), U32At(bytes, 12)};
  std::size_t pos = kJournalHeaderSize;
  while (bytes.size() - pos >= kJournalRecordHeaderSize) {
    const std::uint32_t length = U32At(bytes, pos);
    // A zero length or one past the remaining bytes ends the scan; pos never passes the size, so
    // these subtractions cannot wrap.
    if (length == 0 || length > bytes.size() - pos - kJournalRecordHeaderSize) break;
    const auto payload = bytes.subspan(pos + kJournalRecordHeaderSize, length);
    if (Crc(Crc(0, bytes.data() + pos, 4), payload.data(), payload.size()) !=
        U32At(bytes, pos + 4)) {
      break;
    }
    scan.payloads.push_back(payload);
    pos += kJournalRecordHeaderSize + length;
  }
  // With no intact record intact_end is 28, the end of the header.
  scan.intact_end = pos;
  return scan;
}

}  // namespace storage
