/*
 * Reads and writes the database image, a fixed header followed by the root's child list, where
 * each record is a type byte, name, tag and typed value, and a zero type byte closes a list; all
 * fields are little-endian. Decoding runs through a bounded Reader, with ReadChildList,
 * ReadRecordInto and ReadValue recursing into one another. Encoding mirrors that path through
 * WriteChildList and WriteRecord, after ChildListSize has sized the output once. The file also
 * converts between 80-bit extended floats and doubles, gives new entries a default value for their
 * type, and finds children by name, building a lazy hash index only for parents with many
 * children.
 */
#include "storage/free_base_format.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/server_functions.h"

namespace storage {
namespace {

static_assert(std::numeric_limits<double>::is_iec559, "the date fields are IEEE 754 doubles");

// The explicit integer bit of an extended significand; doubles leave it implicit, so converting
// sets it above the 52 fraction bits shifted up by 11.
constexpr std::uint64_t kIntegerBit = std::uint64_t{1} << 63;
constexpr int kExtendedBias = 16383;
constexpr int kDoubleBias = 1023;
// An all-ones exponent marks infinity or NaN in the extended format.
constexpr std::uint16_t kExtendedMaxExponent = 0x7FFF;
constexpr std::uint64_t kDoubleFractionMask = (std::uint64_t{1} << 52) - 1;

// `value` shifted right by `shift` (>= 1) bits, rounded to nearest with ties to even.
std::uint64_t ShiftRightRounded(std::uint64_t value, int shift) {
  if (shift > 64) return 0;  // below half of the last place
  if (shift == 64) {
    // The half bit is bit 63; an exact half rounds to the even 0.
    return (value > kIntegerBit) ? 1 : 0;
  }
  std::uint64_t kept = value >> shift;
  std::uint64_t rest = value & ((std::uint64_t{1} << shift) - 1);
  std::uint64_t half = std::uint64_t{1} << (shift - 1);
  // Example: value 0b1011 with shift 2 keeps 0b10 and rest 0b11 exceeds half 0b10, so it gives 3;
  // value 0b0110 keeps 1 and rest equals half with kept odd, so it gives 2.
  if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
  return kept;
}

// ---- little-endian reading, bounded by the input ----

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Every advance first checks Left(), so pos_ never passes the end and this cannot wrap.
  std::size_t Left() const { return bytes_.size() - pos_; }
  std::size_t Consumed() const { return pos_; }
  bool Skip(std::size_t count) {
    if (count > Left()) return false;
    pos_ += count;
    return true;
  }
  std::optional<std::uint8_t> U8() {
    if (Left() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<std::uint16_t> U16() {
    if (Left() < 2) return std::nullopt;
    // Each byte is promoted to int before the shift, so the high byte keeps its bits.
    auto v = static_cast<std::uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> U32() {
    if (Left() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
  }
  std::optional<std::uint64_t> U64() {
    if (Left() < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return v;
  }
  // A length field: a signed 32-bit count of `unit`-byte items that must fit in what is left.
  std::optional<std::size_t> Length(std::size_t unit) {
    auto raw = U32();
    if (!raw) return std::nullopt;
    auto count = static_cast<std::int32_t>(*raw);
    if (count < 0) return std::nullopt;
    auto size = static_cast<std::size_t>(count);
    if (size > Left() / unit) return std::nullopt;
    return size;
  }
  // Every caller passes a count that Length has just bounded, so the subspan stays inside bytes_.
  std::span<const std::uint8_t> Take(std::size_t count) {  // caller checked Left()
    auto out = bytes_.subspan(pos_, count);
    pos_ += count;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

bool ReadValue(Reader& in, TFBEntry& entry, int depth);

// Reads the record after its type byte `type` (1..6) into a new last child of `parent`.
bool ReadRecordInto(Reader& in, std::uint8_t type, TFBEntry& parent, int depth) {
  if (type > static_cast<std::uint8_t>(EntryType::kWideString)) return false;
  // The depth cap bounds the recursion through nested nodes, so deeply nested input fails instead
  // of exhausting the stack.
  if (depth > kMaxNesting) return false;
  auto name_length = in.Length(1);
  if (!name_length) return false;
  auto name = in.Take(*name_length);
  auto tag = in.U32();
  if (!tag) return false;
  // The child is appended before its value is read; on failure the partial child stays, and
  // callers drop the whole result.
  TFBEntry& child = parent.children.emplace_back(static_cast<EntryType>(type),
                                                 std::string(name.begin(), name.end()));
  child.tag = *tag;
  return ReadValue(in, child, depth);
}

// Reads one child list into `parent`; `depth` is the depth of the children.
bool ReadChildList(Reader& in, TFBEntry& parent, int depth) {
  for (;;) {
    auto type = in.U8();
    if (!type) return false;
    // A zero type byte ends the list; running out of bytes before it is a failure.
    if (*type == 0) return true;
    if (!ReadRecordInto(in, *type, parent, depth)) return false;
  }
}

bool ReadValue(Reader& in, TFBEntry& entry, int depth) {
  switch (entry.entry_type) {
    case EntryType::kNode:
      // A node's value is its own child list, one level deeper.
      return ReadChildList(in, entry, depth + 1);
    case EntryType::kInteger: {
      auto v = in.U32();
      if (!v) return false;
      // Stored as 32 unsigned bits and reinterpreted as two's complement.
      entry.value = static_cast<std::int32_t>(*v);
      return true;
    }
    case EntryType::kString: {
      auto length = in.Length(1);
      if (!length) return false;
      auto bytes = in.Take(*length);
      entry.value = std::string(bytes.begin(), bytes.end());
      return true;
    }
    case EntryType::kBinary: {
      auto size = in.Length(1);
      if (!size) return false;
      auto bytes = in.Take(*size);
      entry.value = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      return true;
    }
    case EntryType::kFloat: {
      auto significand = in.U64();
      if (!significand) return false;
      auto sign_exponent = in.U16();
      if (!sign_exponent) return false;
      // Ten bytes: the 64-bit significand first, then the sign and exponent.
      entry.value = Extended80{*significand, *sign_exponent};
      return true;
    }
    case EntryType::kWideString: {
      auto count = in.Length(2);
      if (!count) return false;
      // Length(2) already checked that count * 2 bytes remain.
      auto bytes = in.Take(*count * 2);
      std::u16string text(*count, u'\0');
      for (std::size_t i = 0; i < *count; ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      }
      entry.value = std::move(text);
      return true;
    }
    // A root never appears as a record; it lives only in the header.
    case EntryType::kRoot:
      break;
  }
  return false;
}

// ---- little-endian writing ----

// Each field goes in with one append: the image of a large database is tens of megabytes.
template <typename T>
void PutLittleEndian(std::string& out, T v) {
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
  }
  // Example: PutU16 of 0x1234 appends 0x34 then 0x12.
  out.append(bytes, sizeof(T));
}
void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, std::uint16_t v) { PutLittleEndian(out, v); }
void PutU32(std::string& out, std::uint32_t v) { PutLittleEndian(out, v); }
void PutU64(std::string& out, std::uint64_t v) { PutLittleEndian(out, v); }
// A length field is a signed 32-bit count; anything larger cannot be written faithfully.
void PutLength(std::string& out, std::size_t count) {
  // The length_error propagates out of EncodeImage or AppendEntryRecord, so no partial image is
  // returned.
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("FreeBase: value too long for the file format");
  }
  PutU32(out, static_cast<std::uint32_t>(count));
}

void WriteChildList(std::string& out, const TFBEntry& parent);

void WriteRecord(std::string& out, const TFBEntry& entry) {
  // Same field order ReadRecordInto reads: type, name length, name, tag, then the value.
  PutU8(out, static_cast<std::uint8_t>(entry.entry_type));
  PutLength(out, entry.name.size());
  out.append(entry.name);
  PutU32(out, entry.tag);
  switch (entry.entry_type) {
    case EntryType::kNode:
      WriteChildList(out, entry);
      break;
    case EntryType::kInteger: {
      const auto* v = std::get_if<std::int32_t>(&entry.value);
      // A value whose variant alternative does not match the type is written as zero or empty, so
      // the record still decodes.
      PutU32(out, static_cast<std::uint32_t>(v ? *v : 0));
      break;
    }
    case EntryType::kString: {
      const auto* v = std::get_if<std::string>(&entry.value);
      PutLength(out, v ? v->size() : 0);
      if (v) out.append(*v);
      break;
    }
    case EntryType::kBinary: {
      const auto* v = std::get_if<std::vector<std::uint8_t>>(&entry.value);
      PutLength(out, v ? v->size() : 0);
      if (v) out.append(v->begin(), v->end());
      break;
    }
    case EntryType::kFloat: {
      const auto* v = std::get_if<Extended80>(&entry.value);
      Extended80 x = v ? *v : Extended80{};
      PutU64(out, x.significand);
      PutU16(out, x.sign_exponent);
      break;
    }
    case EntryType::kWideString: {
      const auto* v = std::get_if<std::u16string>(&entry.value);
      PutLength(out, v ? v->size() : 0);
      if (v) {
        for (char16_t c : *v) PutU16(out, static_cast<std::uint16_t>(c));
      }
      break;
    }
    case EntryType::kRoot:
      throw std::logic_error("FreeBase: a root inside the tree");
  }
}

void WriteChildList(std::string& out, const TFBEntry& parent) {
  for (const TFBEntry& child : parent.children) WriteRecord(out, child);
  PutU8(out, 0);
}

template <typename T>
std::size_t ValueSize(const TFBEntry& entry) {
  const auto* v = std::get_if<T>(&entry.value);
  return v ? v->size() : 0;
}

// Bytes the child list of `parent` takes in the file, so the image is allocated once.
std::size_t ChildListSize(const TFBEntry& parent) {
  // Mirrors WriteRecord per child: type byte, name length, name and tag, then the value. Example:
  // an integer child named "ab" takes 1+4+2+4+4 = 15 bytes, and a list holding only it takes 16.
  std::size_t size = 1;  // the end byte
  for (const TFBEntry& child : parent.children) {
    size += 1 + 4 + child.name.size() + 4;
    switch (child.entry_type) {
      case EntryType::kNode:
        size += ChildListSize(child);
        break;
      case EntryType::kInteger:
        size += 4;
        break;
      case EntryType::kString:
        size += 4 + ValueSize<std::string>(child);
        break;
      case EntryType::kBinary:
        size += 4 + ValueSize<std::vector<std::uint8_t>>(child);
        break;
      case EntryType::kFloat:
        size += 10;
        break;
      case EntryType::kWideString:
        size += 4 + 2 * ValueSize<std::u16string>(child);
        break;
      case EntryType::kRoot:
        break;
    }
  }
  return size;
}

}  // namespace

// Every double fits in the extended format exactly, so no rounding is needed. Example: 1.0 has
// exponent 1023 and fraction 0, giving significand 2^63 and exponent 16383.
Extended80 ExtendedFromDouble(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 63) << 15);
  const auto exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & kDoubleFractionMask;
  if (exponent == 0x7FF) {  // infinity or NaN: payload kept in the top fraction bits
    return {kIntegerBit | (fraction << 11),
            static_cast<std::uint16_t>(sign | kExtendedMaxExponent)};
  }
  if (exponent == 0) {
    // Zero keeps its sign, so -0.0 stays negative.
    if (fraction == 0) return {0, sign};
    // Subnormal double, fraction * 2^-1074; the extended range holds it as a normal number:
    // (fraction << shift) * 2^(e - bias - 63) = fraction * 2^-1074  =>  e = bias + 63 - 1074 -
    // shift
    const int shift = std::countl_zero(fraction);
    return {fraction << shift,
            static_cast<std::uint16_t>(sign | (kExtendedBias + 63 - 1074 - shift))};
  }
  return {kIntegerBit | (fraction << 11),
          static_cast<std::uint16_t>(sign | (exponent - kDoubleBias + kExtendedBias))};
}

double DoubleFromExtended(Extended80 value) {
  const std::uint64_t sign = static_cast<std::uint64_t>(value.sign_exponent >> 15) << 63;
  const int exponent = value.sign_exponent & kExtendedMaxExponent;
  std::uint64_t m = value.significand;
  if (exponent == kExtendedMaxExponent) {
    // Drops the integer bit, then keeps the top 52 of the remaining 63 fraction bits.
    const std::uint64_t fraction = (m << 1) >> 12;  // below the integer bit, top 52 bits
    // With no fraction bits set the value is infinity, whatever the integer bit says.
    if ((m << 1) == 0) return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52));
    // NaN: keep what payload fits and make sure it stays a NaN.
    return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52) |
                                 (fraction != 0 ? fraction : (std::uint64_t{1} << 51)));
  }
  // A zero significand is a signed zero at any exponent.
  if (m == 0) return std::bit_cast<double>(sign);
  // value = m * 2^e2, with the extended denormal exponent reading as 1.
  int e2 = (exponent == 0 ? 1 : exponent) - kExtendedBias - 63;
  // Normalizing puts the top set bit at bit 63, so significands without the integer bit take the
  // same path below.
  const int shift = std::countl_zero(m);
  m <<= shift;
  e2 -= shift;
  int unbiased = e2 + 63;  // value = 1.f * 2^unbiased
  // Beyond the double range the result is an infinity of the same sign.
  if (unbiased > kDoubleBias) return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52));
  if (unbiased >= 1 - kDoubleBias) {
    std::uint64_t q = ShiftRightRounded(m, 11);  // 53 significant bits, maybe carried to 2^53
    // Example: a significand of all ones rounds up to 2^53; it is halved and the exponent raised,
    // giving the next power of two.
    if (q == (std::uint64_t{1} << 53)) {
      q >>= 1;
      ++unbiased;
      if (unbiased > kDoubleBias) {
        return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52));
      }
    }
    const auto biased = static_cast<std::uint64_t>(unbiased + kDoubleBias);
    return std::bit_cast<double>(sign | (biased << 52) | (q & kDoubleFractionMask));
  }
  // Subnormal double: value = q * 2^-1074. A rounding carry into 2^52 lands exactly on the
  // smallest normal number's encoding.
  const int down = -(e2 + 1074);
  const std::uint64_t q = ShiftRightRounded(m, down);
  return std::bit_cast<double>(sign | q);
}

// The value alternative is set to match the type, so writers find it through get_if; roots and
// nodes keep no value.
TFBEntry::TFBEntry(EntryType type, std::string entry_name)
    : entry_type(type), name(std::move(entry_name)) {
  switch (type) {
    case EntryType::kInteger:
      value = std::int32_t{0};
      break;
    case EntryType::kString:
      value = std::string();
      break;
    case EntryType::kBinary:
      value = std::vector<std::uint8_t>();
      break;
    case EntryType::kFloat:
      value = Extended80{};
      break;
    case EntryType::kWideString:
      value = std::u16string();
      break;
    case EntryType::kRoot:
    case EntryType::kNode:
      break;
  }
}

namespace {
// Below this many children a walk is as quick as a hash lookup and needs no memory.
constexpr std::size_t kIndexedChildren = 16;
}  // namespace

std::size_t ChildIndex::Hash::operator()(std::string_view name) const {
  std::size_t hash = 14695981039346656037ULL;  // FNV-1a over the lower-cased bytes
  for (char c : name) {
    // Lower-casing each byte gives names that differ only in ASCII case the same hash.
    hash ^= static_cast<unsigned char>(base::AsciiLower(c));
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool ChildIndex::Equal::operator()(std::string_view a, std::string_view b) const {
  // Comparing sizes first rejects most mismatches before the text comparison.
  return a.size() == b.size() && base::SameText(a, b);
}

// Must be called after any insert or erase before the end of the list, because stored positions
// would then name other children; the next Find rebuilds the index from scratch.
void ChildIndex::Invalidate() {
  by_name_.clear();
  indexed_ = 0;
}

const TFBEntry* ChildIndex::Find(const std::vector<TFBEntry>& children, std::string_view name,
                                 EntryType type) {
  if (indexed_ > children.size()) Invalidate();  // shrunk behind our back: start again
  // Only children added since the last Find are indexed, so appends at the end need no Invalidate.
  for (; indexed_ < children.size(); ++indexed_) {
    by_name_.emplace(children[indexed_].name, static_cast<std::uint32_t>(indexed_));
  }
  const TFBEntry* first = nullptr;
  auto [it, end] = by_name_.equal_range(name);
  for (; it != end; ++it) {
    const TFBEntry& child = children[it->second];
    // Names may repeat; among matches of the right type the lowest address is the earliest in the
    // vector, the same child the linear walk in FindChild returns.
    if (child.entry_type == type && (!first || &child < first)) first = &child;
  }
  return first;
}

const TFBEntry* FindChild(const TFBEntry& parent, std::string_view name, EntryType type) {
  // Small parents are walked in order and never build an index.
  if (parent.children.size() >= kIndexedChildren) {
    return parent.child_index.Find(parent.children, name, type);
  }
  for (const TFBEntry& child : parent.children) {
    if (child.entry_type == type && child.name.size() == name.size() &&
        base::SameText(child.name, name)) {
      return &child;
    }
  }
  return nullptr;
}

void AppendEntryRecord(std::string& out, const TFBEntry& entry) { WriteRecord(out, entry); }

// pos moves past the record only on success; on failure it is left unchanged.
std::optional<TFBEntry> ReadEntryRecord(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  Reader in(bytes.subspan(pos));
  TFBEntry holder(EntryType::kNode, std::string());
  auto type = in.U8();
  // A zero type byte is a list end, not a record, so it is refused here.
  if (!type || *type == 0 || !ReadRecordInto(in, *type, holder, 1)) return std::nullopt;
  pos += in.Consumed();
  return std::move(holder.children.front());
}

std::optional<DecodedImage> DecodeImage(std::span<const std::uint8_t> bytes) {
  // Signature, header size and version take 8 bytes, so anything not longer cannot hold a child
  // list.
  if (bytes.size() <= 8) return std::nullopt;
  Reader in(bytes);
  static constexpr std::uint8_t kSignature[4] = {'R', 'R', 'F', 'B'};
  if (std::memcmp(bytes.data(), kSignature, 4) != 0) return std::nullopt;
  in.Skip(4);
  // Dereferencing is sound because more than 8 bytes were checked above.
  const std::uint16_t header_size = *in.U16();
  const std::uint16_t version = *in.U16();
  if (version > kFormatVersion) return std::nullopt;
  // The header is read into a 64-byte record: more cannot be held, fewer than the 8 bytes
  // already read cannot be meant.
  if (header_size < 8 || header_size > kHeaderSize) return std::nullopt;
  // The zero-filled buffer leaves the fields of a shorter header at zero.
  std::uint8_t header[kHeaderSize] = {};
  if (in.Left() < header_size - 8u) return std::nullopt;
  auto rest = in.Take(header_size - 8u);
  std::memcpy(header + 8, rest.data(), rest.size());

  auto u64_at = [&](std::size_t offset) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | header[offset + static_cast<std::size_t>(i)];
    return v;
  };
  DecodedImage image;
  // The dates follow the signature, header size, version and a 16-bit field at offset 8 that
  // EncodeImage writes as zero.
  image.header.created = std::bit_cast<double>(u64_at(10));
  image.header.saved = std::bit_cast<double>(u64_at(18));
  const auto* title = reinterpret_cast<const char*>(header + 26);
  image.root.entry_type = EntryType::kRoot;
  // strnlen stops at the first NUL or at the end of the field, whichever comes first.
  image.root.name.assign(title, ::strnlen(title, kTitleField));
  image.root.tag = static_cast<std::uint32_t>(header[58]) | (header[59] << 8) | (header[60] << 16) |
                   (static_cast<std::uint32_t>(header[61]) << 24);
  // Bytes after the root list's end byte are not examined.
  if (!ReadChildList(in, image.root, 1)) return std::nullopt;
  return image;
}

std::string EncodeImage(const FileHeader& header, const TFBEntry& root) {
  std::string out;
  out.reserve(kHeaderSize + ChildListSize(root) + 1);
  out.append("RRFB");
  PutU16(out, static_cast<std::uint16_t>(kHeaderSize));
  PutU16(out, kFormatVersion);
  PutU16(out, 0);
  PutU64(out, std::bit_cast<std::uint64_t>(header.created));
  PutU64(out, std::bit_cast<std::uint64_t>(header.saved));
  std::string_view title(root.name);
  // The title is clipped to kMaxTitleLength and cut at any NUL, because the decoder's strnlen
  // would stop there anyway; the rest of the field is zero padding.
  title = title.substr(0, std::min(title.size(), kMaxTitleLength));
  title = title.substr(0, title.find('\0'));
  out.append(title);
  out.append(kTitleField - title.size(), '\0');
  PutU32(out, root.tag);
  PutU16(out, 0);
  WriteChildList(out, root);
  // A second zero byte follows the root list's own end byte; the reserve above counts it.
  PutU8(out, 0);
  return out;
}

}  // namespace storage
