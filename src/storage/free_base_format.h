// The database file format: the entry tree held in memory, the 80-bit extended float of date
// values, and the codec between a tree and the bytes of a file. Pure functions over values; safe
// from any thread. TFreeBase (free_base.h) owns the tree and the file; the fuzz target drives the
// decoder directly.
//
// File layout (all integers little-endian): a 64-byte header, the root's child list, one 0x00.
//   header: "RRFB", u16 header size (64), u16 version (1), u16 0, f64 created, f64 saved,
//           32-byte NUL-terminated title (at most 31 characters), u32 root tag, u16 0
//   child list: entry records, then one 0x00 byte
//   record: u8 type (1..6), i32 name length, name bytes, u32 tag, value by type:
//           node: its child list; integer: i32; string: i32 length + bytes;
//           binary: i32 size + bytes; float: 10-byte x87 extended; wide string: i32 count +
//           2*count bytes UTF-16LE
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace storage {

enum class EntryType : std::uint8_t {
  kRoot = 0,  // the one root of the tree; never a record in the file
  kNode = 1,
  kInteger = 2,
  kString = 3,
  kBinary = 4,
  kFloat = 5,
  kWideString = 6,
};

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::size_t kTitleField = 32;  // bytes, terminator included
inline constexpr std::size_t kMaxTitleLength = 31;
// Deepest entry a file may hold or a path may create (the root's children are at depth 1).
// The server's own layout needs 6; the bound keeps loading, saving and destruction, which
// recurse per level, far from the end of the stack whatever a file says.
inline constexpr int kMaxNesting = 64;

// An x87 80-bit extended number as it lies in memory: the 64-bit significand with its explicit
// integer bit, then sign (bit 15) and the 15-bit exponent (bias 16383).
struct Extended80 {
  std::uint64_t significand = 0;
  std::uint16_t sign_exponent = 0;
  friend bool operator==(const Extended80&, const Extended80&) = default;
};

// Exact: every double, subnormals, infinities and NaNs included, has an extended twin.
Extended80 ExtendedFromDouble(double value);
// Rounded to nearest, ties to even; overflow gives infinity, underflow a subnormal or zero.
// Unnormal encodings (integer bit clear, exponent not 0) are read by their arithmetic value.
double DoubleFromExtended(Extended80 value);

struct TFBEntry;

// Finds a child by name in a node with many children (the accounts of a server) without walking
// them all. Built on the first lookup and extended as children are appended; whoever removes or
// inserts a child anywhere but at the end calls Invalidate on the parent. Guarded like the tree
// it indexes (by the database's lock), though lookups through a const tree may build it.
class ChildIndex {
 public:
  // The first child of `type` named `name` (ASCII case ignored), as FindChild.
  const TFBEntry* Find(const std::vector<TFBEntry>& children, std::string_view name,
                       EntryType type);
  void Invalidate();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  std::unordered_multimap<std::string, std::uint32_t, Hash, Equal> by_name_;
  std::size_t indexed_ = 0;  // children[0, indexed_) are in by_name_
};

// One entry of the tree. A root or node has children (in insertion order, the order of the
// file) and no value; every other type has the value of its type and no children.
struct TFBEntry {
  using Value = std::variant<std::monostate, std::int32_t, std::string, std::vector<std::uint8_t>,
                             Extended80, std::u16string>;

  TFBEntry() = default;
  TFBEntry(EntryType type, std::string entry_name);

  EntryType entry_type = EntryType::kRoot;
  std::string name;       // compared without regard to ASCII letter case
  std::uint32_t tag = 0;  // carried through load and save unchanged; 0 for new entries
  Value value;
  std::vector<TFBEntry> children;
  mutable ChildIndex child_index;  // of `children`; built only for long lists
};

// The first child of `parent` of `type` whose name equals `name` without regard to ASCII case.
const TFBEntry* FindChild(const TFBEntry& parent, std::string_view name, EntryType type);

// One entry record as the file lays it out (type, name, tag, value; a node with its child list):
// the journal of changes carries its values in this form.
void AppendEntryRecord(std::string& out, const TFBEntry& entry);
// The record at `bytes[pos]`, with `pos` moved past it; nothing (and `pos` unchanged) when no
// complete, valid record lies there.
std::optional<TFBEntry> ReadEntryRecord(std::span<const std::uint8_t> bytes, std::size_t& pos);

// The header fields that are not fixed by the format.
struct FileHeader {
  double created = 0;  // date-times: days since 1899-12-30, local time
  double saved = 0;
};

// A decoded file: the header's dates and the tree, whose root carries the title as its name
// and the header's root tag as its tag.
struct DecodedImage {
  FileHeader header;
  TFBEntry root;
};

// Nothing when `bytes` is not a valid database: 8 bytes or fewer, a wrong signature, a version
// above 1, a header size outside 8..64, a type byte above 6, a negative length or one reaching
// past the end, nesting deeper than kMaxNesting, or an end inside any field. Allocates no more
// than the input can justify. Bytes after the end of the root's list are ignored.
std::optional<DecodedImage> DecodeImage(std::span<const std::uint8_t> bytes);

// The file bytes for `root` (title: its name cut to 31 characters; root tag: its tag) with the
// given header dates.
std::string EncodeImage(const FileHeader& header, const TFBEntry& root);

}  // namespace storage
