/*
 * Checks the file codec of free_base_format.h against fixed bytes and against itself. The
 * extended-float tests pin exact encodings, run random doubles through both conversions, and,
 * where long double is the x87 type, compare with the host's own conversions. The image tests
 * build trees, encode them, decode the bytes back and compare. They also feed hand-built or cut
 * images that the decoder has to refuse, and helpers such as WithRecords and Le32 assemble those
 * images byte by byte after the layout in the header.
 */
#include "storage/free_base_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace storage {
namespace {

// Copies the string's bytes into the vector type whose span DecodeImage takes.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Doubles are compared by bit pattern so that 0.0 and -0.0 count as different.
std::uint64_t BitsOf(double d) { return std::bit_cast<std::uint64_t>(d); }

// ---- 80-bit extended numbers ----

struct ExtendedCase {
  std::string name;
  double value;
  std::uint64_t significand;
  std::uint16_t sign_exponent;
};
// gtest prints a parameter through PrintTo; without it the struct would show as raw bytes, so the
// case name is printed instead.
void PrintTo(const ExtendedCase& c, std::ostream* os) { *os << c.name; }

class ExtendedEncodingTest : public testing::TestWithParam<ExtendedCase> {};

// Fixed encodings: a wrong bias, a dropped integer bit or a mishandled subnormal changes them.
TEST_P(ExtendedEncodingTest, EncodesAndDecodesExactly) {
  const ExtendedCase& c = GetParam();
  Extended80 x = ExtendedFromDouble(c.value);
  EXPECT_EQ(x.significand, c.significand);
  EXPECT_EQ(x.sign_exponent, c.sign_exponent);
  // Decodes from the expected fields, not from x, so a wrong encoder cannot hide behind a decoder
  // that is wrong the same way.
  EXPECT_EQ(BitsOf(DoubleFromExtended({c.significand, c.sign_exponent})), BitsOf(c.value));
}

// Worked examples: 1.0 is the integer bit alone with the bias 16383 (0x3FFF); -2.5 is 1.25 × 2^1,
// so significand 0xA000... with exponent 0x4000 plus the sign bit; the smallest subnormal 2^-1074
// becomes a normal extended number with exponent 16383 - 1074 = 0x3BCD; the double maximum has
// exponent 16383 + 1023 = 0x43FE.
INSTANTIATE_TEST_SUITE_P(
    Values, ExtendedEncodingTest,
    testing::Values(
        ExtendedCase{"Zero", 0.0, 0, 0}, ExtendedCase{"NegativeZero", -0.0, 0, 0x8000},
        ExtendedCase{"One", 1.0, 0x8000000000000000, 0x3FFF},
        ExtendedCase{"MinusTwoAndAHalf", -2.5, 0xA000000000000000, 0xC000},
        ExtendedCase{"DateWithNoon", 45000.5, 0xAFC8800000000000, 0x400E},
        ExtendedCase{"SmallestSubnormal", std::numeric_limits<double>::denorm_min(),
                     0x8000000000000000, 0x3BCD},
        ExtendedCase{"LargestSubnormal", std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF}),
                     0xFFFFFFFFFFFFF000, 0x3C00},
        ExtendedCase{"Largest", std::numeric_limits<double>::max(), 0xFFFFFFFFFFFFF800, 0x43FE},
        ExtendedCase{"Infinity", std::numeric_limits<double>::infinity(), 0x8000000000000000,
                     0x7FFF},
        ExtendedCase{"MinusInfinity", -std::numeric_limits<double>::infinity(), 0x8000000000000000,
                     0xFFFF}),
    [](const auto& p) { return p.param.name; });

TEST(ExtendedTest, EveryDoubleSurvivesTheRoundTrip) {
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 200000; ++i) {
    // Random 64-bit patterns reach every class of double, subnormals, infinities and NaNs
    // included.
    const double d = std::bit_cast<double>(random());
    const double back = DoubleFromExtended(ExtendedFromDouble(d));
    // NaN payloads are not compared bit for bit; only that the value stays a NaN.
    if (std::isnan(d)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      // ASSERT stops at the first mismatch instead of reporting thousands.
      ASSERT_EQ(BitsOf(back), BitsOf(d)) << d;
    }
  }
}

struct RoundingCase {
  std::string name;
  std::uint64_t significand;
  std::uint16_t sign_exponent;
  double expected;
};
void PrintTo(const RoundingCase& c, std::ostream* os) { *os << c.name; }

class ExtendedRoundingTest : public testing::TestWithParam<RoundingCase> {};

// Values a double cannot hold: rounding to nearest-even, overflow, gradual underflow.
TEST_P(ExtendedRoundingTest, RoundsToNearestEven) {
  const RoundingCase& c = GetParam();
  EXPECT_EQ(BitsOf(DoubleFromExtended({c.significand, c.sign_exponent})), BitsOf(c.expected));
}

// A double keeps the top 53 significand bits (bits 63..11), so bit 10 is half an ulp: 0x...400 is
// an exact tie and goes to the even 1.0, while 0x...C00 also has bit 11 set and rounds up to 1 +
// 2^-51. Exponent 0x3BCC is 2^-1075, half the smallest subnormal, so the integer bit alone ties to
// zero and one more bit rounds up. The unnormal 0x4000... at the bias is 0.5 × 2^0.
INSTANTIATE_TEST_SUITE_P(
    Values, ExtendedRoundingTest,
    testing::Values(
        // 1 + 2^-53 is halfway between 1 and the next double: ties go to the even 1.
        RoundingCase{"TieGoesToEven", 0x8000000000000400, 0x3FFF, 1.0},
        RoundingCase{"AboveTieRoundsUp", 0x8000000000000401, 0x3FFF, 1.0 + 0x1p-52},
        RoundingCase{"OddTieRoundsUp", 0x8000000000000C00, 0x3FFF, 1.0 + 0x1p-51},
        RoundingCase{"CarryIntoNextBinade", 0xFFFFFFFFFFFFFFFF, 0x3FFF, 2.0},
        RoundingCase{"CarryOverflowsToInfinity", 0xFFFFFFFFFFFFFFFF, 0x43FE,
                     std::numeric_limits<double>::infinity()},
        RoundingCase{"BeyondDoubleRange", 0x8000000000000000, 0x4400,
                     std::numeric_limits<double>::infinity()},
        RoundingCase{"NegativeBeyondRange", 0x8000000000000000, 0xC400,
                     -std::numeric_limits<double>::infinity()},
        RoundingCase{"HalfOfSmallestSubnormalIsZero", 0x8000000000000000, 0x3BCC, 0.0},
        RoundingCase{"AboveHalfOfSmallestSubnormal", 0x8000000000000001, 0x3BCC,
                     std::numeric_limits<double>::denorm_min()},
        RoundingCase{"FarBelowRange", 0x8000000000000000, 0x0001, 0.0},
        RoundingCase{"SubnormalRoundsUpToNormal", 0xFFFFFFFFFFFFFFFF, 0x3C00,
                     std::numeric_limits<double>::min()},
        RoundingCase{"UnnormalReadByValue", 0x4000000000000000, 0x3FFF, 0.5}),
    [](const auto& p) { return p.param.name; });

TEST(ExtendedTest, NanStaysNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Extended80 x = ExtendedFromDouble(nan);
  // The sign of the NaN is not fixed, so the sign bit is masked off before checking the exponent.
  EXPECT_EQ(x.sign_exponent & 0x7FFF, 0x7FFF);
  EXPECT_TRUE(std::isnan(DoubleFromExtended(x)));
  // A payload only in bits a double cannot keep must still read as a NaN, not infinity.
  EXPECT_TRUE(std::isnan(DoubleFromExtended({0x8000000000000001, 0x7FFF})));
}

// Where the host's long double is the x87 format, its conversions are an independent oracle.
TEST(ExtendedTest, AgreesWithTheHostsExtendedType) {
  // Only an x87 long double has a 64-bit significand in at least 10 bytes; elsewhere its bytes do
  // not match Extended80 and the test is skipped.
  if constexpr (std::numeric_limits<long double>::digits != 64 || sizeof(long double) < 10) {
    GTEST_SKIP() << "long double is not the 80-bit extended type here";
  } else {
    std::mt19937_64 random(7);
    for (int i = 0; i < 100000; ++i) {
      const double d = std::bit_cast<double>(random());
      if (std::isnan(d)) continue;
      // On such a host widening a double is exact, and the first 8 bytes hold the significand and
      // the next 2 the sign and exponent, the layout Extended80 names.
      const long double ld = d;
      Extended80 want{};
      std::memcpy(&want.significand, &ld, 8);
      std::memcpy(&want.sign_exponent, reinterpret_cast<const char*>(&ld) + 8, 2);
      ASSERT_EQ(ExtendedFromDouble(d), want) << d;

      // Normal extended numbers around and beyond the double range.
      Extended80 x{
          random() | 0x8000000000000000,
          static_cast<std::uint16_t>((random() & 0x8000) | (16383 - 1200 + random() % 2400))};
      // x draws its exponent from 16383 ± 1200, beyond the double's ±1023 either way, so overflow
      // and underflow are both reached, and its top bit is forced on so every value is normal; the
      // host's narrowing below rounds to nearest-even, the rule DoubleFromExtended must match.
      long double source = 0;
      std::memcpy(&source, &x.significand, 8);
      std::memcpy(reinterpret_cast<char*>(&source) + 8, &x.sign_exponent, 2);
      ASSERT_EQ(BitsOf(DoubleFromExtended(x)), BitsOf(static_cast<double>(source)))
          << std::hex << x.significand << " " << x.sign_exponent;
    }
  }
}

// ---- file images ----

// The 83 bytes of a new database titled "Chorvalix db" holding one empty node Servers.
std::string ExampleImage(double created, double saved) {
  // Built by hand from the layout rather than by EncodeImage, so an encoder fault cannot shape the
  // expected bytes; the six bytes after the signature are header size 64, version 1 and the
  // reserved zero.
  std::string out = "RRFB";
  out += std::string("\x40\x00\x01\x00\x00\x00", 6);
  // Each date goes in as the raw bits of the double, least significant byte first.
  for (double d : {created, saved}) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  std::string title = "Chorvalix db";
  // The title field is 32 bytes, NUL-padded after the 12 characters.
  title.resize(32, '\0');
  out += title;
  out += std::string(6, '\0');  // root tag, reserved
  // One node record: type 1, name length 7, the name, tag 0; a node carries no value, only its
  // child list.
  out += std::string("\x01\x07\x00\x00\x00", 5) + "Servers" + std::string(4, '\0');
  out += std::string(3, '\0');  // end of Servers' list, end of the root's list, final byte
  return out;
}

TEST(ImageTest, NewDatabaseWithServersNodeIsTheKnown83Bytes) {
  TFBEntry root(EntryType::kRoot, "Chorvalix db");
  root.children.emplace_back(EntryType::kNode, "Servers");
  const std::string image = EncodeImage({45000.25, 45001.5}, root);
  // 83 = 64 header bytes + 16 for the Servers record (1 + 4 + 7 + 4) + 3 end bytes.
  ASSERT_EQ(image.size(), 83u);
  EXPECT_EQ(image, ExampleImage(45000.25, 45001.5));
}

TEST(ImageTest, TitleIsCutTo31CharactersAndEndsAtItsTerminator) {
  TFBEntry root(EntryType::kRoot, std::string(40, 'T'));
  auto image = Bytes(EncodeImage({}, root));
  // The title field starts at offset 26 (4 signature bytes, three u16s, two f64s), so byte 26 + 31
  // must be the terminator after 31 characters.
  EXPECT_EQ(image[26 + 31], 0);
  auto decoded = DecodeImage(image);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->root.name, std::string(31, 'T'));

  // Bytes after the terminator mean nothing.
  image[26 + 5] = 0;
  // The NUL at 26 + 5 ends the title after five characters, so this 'x' is never read.
  image[26 + 6] = 'x';
  decoded = DecodeImage(image);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->root.name, "TTTTT");
}

// A tree with every type and the awkward values: negative numbers, empty texts, an empty
// binary, wide characters outside ASCII, tags, nested nodes, and siblings that share a name
// but not a type.
TFBEntry SampleTree() {
  TFBEntry root(EntryType::kRoot, "sample");
  root.tag = 0xDEADBEEF;
  TFBEntry& a = root.children.emplace_back(EntryType::kNode, "A");
  a.tag = 7;
  a.children.emplace_back(EntryType::kString, "B").value = std::string("text");
  a.children.emplace_back(EntryType::kInteger, "B").value = std::int32_t{-123456};
  a.children.emplace_back(EntryType::kString, "Empty");
  a.children.emplace_back(EntryType::kBinary, "NoBytes");
  a.children.emplace_back(EntryType::kBinary, "Bytes").value =
      std::vector<std::uint8_t>{0, 1, 0xFF};
  a.children.emplace_back(EntryType::kWideString, "Wide").value =
      std::u16string(u"Grüße €\U0001F600");
  a.children.emplace_back(EntryType::kFloat, "When").value = ExtendedFromDouble(45123.75);
  TFBEntry& inner = a.children.emplace_back(EntryType::kNode, "");
  // Tags with the top bit set check that they are carried as unsigned 32-bit values; the empty
  // name of this node must survive like any other.
  inner.tag = 0xFFFFFFFF;
  inner.children.emplace_back(EntryType::kInteger, "Min").value =
      std::numeric_limits<std::int32_t>::min();
  root.children.emplace_back(EntryType::kNode, "Z");
  root.children.emplace_back(EntryType::kNode, "a");  // after Z: insertion order, not sorted
  return root;
}

// Recurses field by field so a failure names the entry where the trees part; ASSERT on the child
// count returns from this call only, before the loop could index past the shorter list.
void ExpectSameTree(const TFBEntry& x, const TFBEntry& y) {
  EXPECT_EQ(x.entry_type, y.entry_type);
  EXPECT_EQ(x.name, y.name);
  EXPECT_EQ(x.tag, y.tag);
  EXPECT_EQ(x.value, y.value) << x.name;
  ASSERT_EQ(x.children.size(), y.children.size()) << x.name;
  for (std::size_t i = 0; i < x.children.size(); ++i) ExpectSameTree(x.children[i], y.children[i]);
}

TEST(ImageTest, RoundTripKeepsOrderTagsAndEveryValue) {
  const TFBEntry tree = SampleTree();
  const std::string image = EncodeImage({1.5, 2.5}, tree);
  auto decoded = DecodeImage(Bytes(image));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.created, 1.5);
  EXPECT_EQ(decoded->header.saved, 2.5);
  ExpectSameTree(decoded->root, tree);
  // Re-encoding the decoded tree must give identical bytes, so nothing is lost or reordered on the
  // way.
  EXPECT_EQ(EncodeImage(decoded->header, decoded->root), image);
}

TEST(ImageTest, EmptyValuesTakeOnlyTheirLengthField) {
  TFBEntry root(EntryType::kRoot, "");
  root.children.emplace_back(EntryType::kString, "s");
  root.children.emplace_back(EntryType::kBinary, "b");
  root.children.emplace_back(EntryType::kWideString, "w");
  // The 2 after the records are the end of the root's list and the final byte: 64 + 3 × 14 + 2 =
  // 108.
  const std::string image = EncodeImage({}, root);
  // Each record: type, name length, one name byte, tag, length 0.
  EXPECT_EQ(image.size(), 64u + 3 * (1 + 4 + 1 + 4 + 4) + 2);
}

TEST(ImageTest, WideStringsAreUtf16LittleEndian) {
  TFBEntry root(EntryType::kRoot, "");
  root.children.emplace_back(EntryType::kWideString, "w").value = std::u16string(u"\u00E9\u20AC");
  const std::string image = EncodeImage({}, root);
  // The record's prefix is 10 bytes (type 1, name length 4, name 1, tag 4); then count 2, é as E9
  // 00, € as AC 20, and the two end bytes.
  EXPECT_EQ(image.substr(64 + 10), std::string("\x02\x00\x00\x00\xE9\x00\xAC\x20\x00\x00", 10));
}

TEST(ImageTest, EveryTruncationIsRefused) {
  const std::string image = EncodeImage({}, SampleTree());
  // The final zero byte after the root's list is not needed to read the tree.
  for (std::size_t size = 0; size + 1 < image.size(); ++size) {
    // Every shorter prefix, the empty input included, ends inside some field and must fail.
    auto bytes = Bytes(image.substr(0, size));
    ASSERT_FALSE(DecodeImage(bytes)) << "cut at " << size;
  }
  EXPECT_TRUE(DecodeImage(Bytes(image.substr(0, image.size() - 1))));
}

// A minimal valid image followed by `records` and the two end bytes.
std::vector<std::uint8_t> WithRecords(const std::string& records) {
  // Keeping only the 64 header bytes drops the root's empty list and final byte, so the two zeros
  // appended after the records close the list again.
  std::string image = EncodeImage({}, TFBEntry(EntryType::kRoot, "t"));
  image.resize(64);
  image += records;
  image += std::string(2, '\0');
  return Bytes(image);
}

// Little-endian u32, as the format writes lengths and tags.
std::string Le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

struct BadImage {
  std::string name;
  std::vector<std::uint8_t> bytes;
};
void PrintTo(const BadImage& c, std::ostream* os) { *os << c.name; }

// Changes one byte of a valid empty image, so each case breaks exactly one header rule.
std::vector<std::uint8_t> PatchedHeader(std::size_t offset, std::uint8_t value) {
  auto bytes = WithRecords("");
  bytes[offset] = value;
  return bytes;
}

class BadImageTest : public testing::TestWithParam<BadImage> {};

TEST_P(BadImageTest, IsRefused) { EXPECT_FALSE(DecodeImage(GetParam().bytes)); }

// Offsets: 3 is the signature's last byte, 4 the low byte of the header size, 6 the low byte of
// the version. Le32(0xFFFFFFFF) is -1 and 0x80000000 is INT32_MIN as an i32; 0x7FFFFFFF and a wide
// count of 0x40000000 (2^31 bytes) reach far past the input. ShortFloat leaves 7 + 2 bytes where
// 10 are needed, and NodeListNeverEnds stops right after a node record, so its child list has no
// end byte.
INSTANTIATE_TEST_SUITE_P(
    Images, BadImageTest,
    testing::Values(
        BadImage{"Empty", {}},
        BadImage{"EightBytes", Bytes(std::string("RRFB\x40\x00\x01\x00", 8))},
        BadImage{"WrongSignature", PatchedHeader(3, 'X')},
        BadImage{"Version2", PatchedHeader(6, 2)},
        BadImage{"HeaderSizeAbove64", PatchedHeader(4, 65)},
        BadImage{"HeaderSizeBelow8", PatchedHeader(4, 7)},
        BadImage{"HeaderSizeHuge",
                 [] {
                   // Together with the next line the header size becomes 0xFFFF.
                   auto b = PatchedHeader(4, 0xFF);
                   b[5] = 0xFF;
                   return b;
                 }()},
        BadImage{"TypeSeven", WithRecords(std::string("\x07") + Le32(0) + Le32(0))},
        BadImage{"TypeAbove", WithRecords(std::string("\xFF") + Le32(0) + Le32(0))},
        BadImage{"NegativeNameLength", WithRecords(std::string("\x02") + Le32(0xFFFFFFFF))},
        BadImage{"NameLongerThanFile", WithRecords(std::string("\x02") + Le32(1000) + "ab")},
        BadImage{"HugeStringLength",
                 WithRecords(std::string("\x03") + Le32(1) + "s" + Le32(0) + Le32(0x7FFFFFFF))},
        BadImage{"NegativeBinarySize",
                 WithRecords(std::string("\x04") + Le32(1) + "b" + Le32(0) + Le32(0x80000000))},
        BadImage{"WideCountPastTheEnd",
                 WithRecords(std::string("\x06") + Le32(1) + "w" + Le32(0) + Le32(0x40000000))},
        BadImage{"ShortFloat",
                 WithRecords(std::string("\x05") + Le32(1) + "f" + Le32(0) + std::string(7, '\0'))},
        BadImage{"NodeListNeverEnds",
                 Bytes(EncodeImage({}, TFBEntry(EntryType::kRoot, "")).substr(0, 64) +
                       std::string("\x01") + Le32(0) + Le32(0))}),
    [](const auto& p) { return p.param.name; });

// Each level is a node named n holding the next; the depth zeros then close the lists innermost
// first, and WithRecords closes the root's list.
std::vector<std::uint8_t> NestedNodes(int depth) {
  std::string records;
  for (int i = 0; i < depth; ++i) records += std::string("\x01") + Le32(1) + "n" + Le32(0);
  records += std::string(static_cast<std::size_t>(depth), '\0');
  return WithRecords(records);
}

TEST(ImageTest, NestingIsBounded) {
  // The root's children are at depth 1, so depth kMaxNesting is the deepest accepted and one more
  // is refused.
  EXPECT_TRUE(DecodeImage(NestedNodes(kMaxNesting)));
  EXPECT_FALSE(DecodeImage(NestedNodes(kMaxNesting + 1)));
  // Far deeper than any stack would take if the reader recursed without a bound.
  EXPECT_FALSE(DecodeImage(NestedNodes(200000)));
}

TEST(ImageTest, OlderVersionAndTrailingBytesAreAccepted) {
  // Version 0 is below the limit of 1; the three bytes appended after the final byte are then
  // ignored.
  auto bytes = PatchedHeader(6, 0);
  EXPECT_TRUE(DecodeImage(bytes));
  bytes.insert(bytes.end(), {1, 2, 3});
  EXPECT_TRUE(DecodeImage(bytes));
}

TEST(FindChildTest, MatchesNameWithoutCaseAndTypeExactly) {
  const TFBEntry tree = SampleTree();
  const TFBEntry& a = tree.children[0];
  // Finds the integer B although the string B comes first: the name ignores case, the type must
  // match exactly.
  const TFBEntry* b = FindChild(a, "b", EntryType::kInteger);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::get<std::int32_t>(b->value), -123456);
  EXPECT_EQ(FindChild(a, "B", EntryType::kFloat), nullptr);
  EXPECT_EQ(FindChild(tree, "A", EntryType::kNode), &a);
  // Names are not trimmed, so a trailing space makes a different name.
  EXPECT_EQ(FindChild(tree, "A ", EntryType::kNode), nullptr);
}

}  // namespace
}  // namespace storage
