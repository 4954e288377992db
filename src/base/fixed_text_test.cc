#include "base/fixed_text.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(FixedTextTest, AssignmentCutsToCapacity) {
  const std::string thirty(30, 'x');
  String29 text = thirty;
  EXPECT_EQ(text.size(), 29u);
  EXPECT_EQ(text.view(), thirty.substr(0, 29));
  String99 description = std::string(250, 'd');
  EXPECT_EQ(description.size(), 99u);
  String255 welcome = std::string(300, 'w');
  EXPECT_EQ(welcome.size(), 255u);
}

TEST(FixedTextTest, RawTextIsComparedWholeNotCutFirst) {
  // A stored password keeps 29 characters; the 30 a client sends must not match it.
  const std::string thirty(30, 'p');
  const String29 stored = thirty;
  EXPECT_FALSE(stored == thirty);
  EXPECT_FALSE(stored == std::string_view(thirty));
  EXPECT_TRUE(stored == thirty.substr(0, 29));
  EXPECT_TRUE(String29("abc") == "abc");
  EXPECT_FALSE(String29("abc") == "ABC");
}

TEST(FixedTextTest, WriteToFillsTheWholeFieldWithZerosPastTheText) {
  String29 text = "a long name of twenty-six c";
  text = "Bob";  // a shorter value must not leave the old characters behind
  std::array<std::uint8_t, String29::kFieldSize> field;
  field.fill(0xAA);
  text.WriteTo(field);
  std::array<std::uint8_t, String29::kFieldSize> expected{};
  expected[0] = 3;
  expected[1] = 'B';
  expected[2] = 'o';
  expected[3] = 'b';
  EXPECT_EQ(field, expected);
}

TEST(FixedTextTest, ReadUsesOnlyTheLengthByteAndClampsIt) {
  std::array<std::uint8_t, String29::kFieldSize> field;
  field.fill('z');
  field[0] = 2;
  EXPECT_EQ(String29::ReadFrom(field).view(), "zz");
  field[0] = 200;  // a peer's length byte beyond the field
  EXPECT_EQ(String29::ReadFrom(field).size(), 29u);
  field[0] = 0;
  EXPECT_TRUE(String29::ReadFrom(field).empty());
}

TEST(FixedTextTest, BoundedAccessRefusesFieldsThatLeaveTheBuffer) {
  std::vector<std::uint8_t> bytes(40, 0);
  EXPECT_TRUE(String29("hi").WriteAt(bytes, 10));
  EXPECT_FALSE(String29("hi").WriteAt(bytes, 11));
  ASSERT_TRUE(String29::ReadAt(bytes, 10).has_value());
  EXPECT_EQ(String29::ReadAt(bytes, 10)->view(), "hi");
  EXPECT_FALSE(String29::ReadAt(bytes, 11).has_value());
  EXPECT_FALSE(String29::ReadAt(bytes, std::numeric_limits<std::size_t>::max() - 5).has_value());
  EXPECT_FALSE(String29("hi").WriteAt(bytes, std::numeric_limits<std::size_t>::max()));
}

}  // namespace
}  // namespace base
