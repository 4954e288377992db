/*
 * Tests the line reader, the command-word matcher and the parameter splitter from query_line.h.
 * Each stream case is fed to a fresh LineReader as two pieces cut at many split points and as
 * fixed-size chunks, and every way of feeding must yield the same lines, with an overlong line
 * recorded as one marker. After each piece, Feed pulls events until none is left, so a line is
 * reported as soon as the piece that completes it arrives. Further cases pin MatchWord's rules for
 * case, spaces and whole words, and show that SplitParameters treats a run of spaces as one
 * separator.
 */
#include "query/query_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace query {
namespace {

// Feed records this in place of an overlong event's text, and the expected lists use the same
// pointer, so an overlong line compares equal to the marker.
constexpr const char* kOverlong = "<overlong>";

// Everything the reader yields for `input` fed as the given pieces, overlong notices as a marker.
std::vector<std::string> Feed(const std::vector<std::string_view>& pieces) {
  // A fresh reader per call, so nothing buffered from one way of splitting leaks into the next.
  LineReader reader;
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    reader.Append(std::span<const char>(piece.data(), piece.size()));
    // Draining after every Append means the following HasUnreadInput check holds even though
    // UnfinishedLineWaits leaves "hel" held back, so a held partial line does not count as unread
    // input.
    while (std::optional<LineEvent> event = reader.Next()) {
      out.push_back(event->kind == LineEvent::Kind::kOverlong ? kOverlong : event->text);
    }
    EXPECT_FALSE(reader.HasUnreadInput());
  }
  return out;
}

std::vector<std::string> FeedInChunks(std::string_view input, std::size_t chunk) {
  std::vector<std::string_view> pieces;
  // The last piece may be shorter: 10 bytes in chunks of 4 give pieces of 4, 4 and 2 bytes; an
  // empty input gives no pieces and so no lines.
  for (std::size_t i = 0; i < input.size(); i += chunk) pieces.push_back(input.substr(i, chunk));
  return Feed(pieces);
}

struct StreamCase {
  std::string name;
  std::string input;
  std::vector<std::string> lines;
};
// Lets gtest print a failing case by its name rather than by its bytes, some of which run to
// thousands of characters.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(std::size_t n, char c = 'a') { return std::string(n, c); }

std::vector<StreamCase> StreamCases() {
  // The limit counts the line's own bytes without its CR LF or LF, so exactly kMaxLineLength bytes
  // still arrive as a line. One byte more yields a single overlong marker however long the line
  // runs, and reading resumes after that line's end. Only the one CR directly before the LF is
  // removed.
  return {
      {"CrLfAndLfBothEndLines", "sl\r\npl 8767\nhelp\r\n", {"sl", "pl 8767", "help"}},
      {"EmptyLinesSkipped", "\n\r\n\nver\n\n", {"ver"}},
      {"CrInsideLineKept", "a\rb\n", {"a\rb"}},
      {"OnlyOneCrRemoved", "x\r\r\n", {"x\r"}},
      {"LoneCrIsNoLineEnd", "ver\rsl\n", {"ver\rsl"}},
      {"UnfinishedLineWaits", "sl\nhel", {"sl"}},
      {"NulBytesAreCharacters", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"ExactlyAtLimit", Repeat(kMaxLineLength) + "\n" + "ver\n", {Repeat(kMaxLineLength), "ver"}},
      {"AtLimitWithCr", Repeat(kMaxLineLength) + "\r\nver\n", {Repeat(kMaxLineLength), "ver"}},
      {"OneOverLimit", Repeat(kMaxLineLength + 1) + "\nver\n", {kOverlong, "ver"}},
      {"OneOverLimitWithCr", Repeat(kMaxLineLength + 1) + "\r\nver\n", {kOverlong, "ver"}},
      {"LongTailReportedOnce",
       "sl\n" + Repeat(3 * kMaxLineLength) + "\nver\n",
       {"sl", kOverlong, "ver"}},
      {"TwoOverlongLines",
       Repeat(kMaxLineLength + 5) + "\n" + Repeat(kMaxLineLength + 9) + "\n",
       {kOverlong, kOverlong}},
  };
}

class LineReaderTest : public testing::TestWithParam<StreamCase> {};

// Split points: every byte for short samples; for the long ones every byte around the limit and
// the ends, where an off-by-one in the bookkeeping of a split line would show.
std::vector<std::size_t> SplitPoints(const std::string& input) {
  // A set, because the windows around the bases can overlap on short long-inputs, and each split
  // point should be tried once.
  std::set<std::size_t> points;
  if (input.size() <= 256) {
    for (std::size_t i = 0; i <= input.size(); ++i) points.insert(i);
  } else {
    // Each base yields split points base-2 through base+3, kept within 0 and the input size; base
    // 0 gives 0 to 3, and kMaxLineLength gives kMaxLineLength-2 to kMaxLineLength+3.
    for (std::size_t base :
         {std::size_t{0}, std::size_t{3}, kMaxLineLength, kMaxLineLength + 3, input.size() - 6}) {
      for (std::size_t d = 0; d < 6; ++d) {
        if (base + d <= input.size() && base + d >= 2) points.insert(base + d - 2);
      }
    }
  }
  return {points.begin(), points.end()};
}

TEST_P(LineReaderTest, SameLinesWhereverTheInputIsSplit) {
  const StreamCase& c = GetParam();
  for (std::size_t split : SplitPoints(c.input)) {
    SCOPED_TRACE("split at " + std::to_string(split));
    const std::string_view input = c.input;
    // A split at 0 makes the first piece empty, so Append must accept an empty span without
    // emitting anything.
    EXPECT_EQ(Feed({input.substr(0, split), input.substr(split)}), c.lines);
  }
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    // Byte-at-a-time feeding is skipped for inputs over 1024 bytes to bound run time; chunks of 7
    // and 4096 still cover them.
    if (chunk == 1 && c.input.size() > 1024) continue;
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    EXPECT_EQ(FeedInChunks(c.input, chunk), c.lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, LineReaderTest, testing::ValuesIn(StreamCases()),
                         [](const auto& p) { return p.param.name; });

TEST(LineReaderPullTest, PullsOneLineAtATimeAndHoldsTheRest) {
  LineReader reader;
  const std::string_view input = "sl\nver\nhelp\n";
  reader.Append(std::span<const char>(input.data(), input.size()));
  ASSERT_EQ(reader.Next()->text, "sl");
  // After one Next the other two lines are still buffered, so a caller can stop pulling and resume
  // later without losing them.
  EXPECT_TRUE(reader.HasUnreadInput());  // the caller may stop here while its output drains
  ASSERT_EQ(reader.Next()->text, "ver");
  ASSERT_EQ(reader.Next()->text, "help");
  // Once every line has been pulled, Next returns an empty optional.
  EXPECT_FALSE(reader.Next());
  EXPECT_FALSE(reader.HasUnreadInput());
}

struct MatchCase {
  std::string name;
  std::string line;
  std::string word;
  std::optional<std::string> parameters;  // nothing: the line is not that command
};
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchWordTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchWordTest, MatchesTheWholeWordWithCaseAndSpaceRules) {
  const MatchCase& c = GetParam();
  std::optional<std::string_view> parameters = MatchWord(c.line, c.word);
  // Presence is compared first, so a case that expects no match never dereferences an empty
  // optional.
  ASSERT_EQ(parameters.has_value(), c.parameters.has_value());
  if (parameters) {
    EXPECT_EQ(*parameters, *c.parameters);
  }
}

// Matching ignores case, but the word must start the line and be followed by the end of the line
// or a space, not a tab or more letters. Only that one space is consumed, so "si  8767" keeps "
// 8767" and "sl " gives an empty text.
INSTANTIATE_TEST_SUITE_P(
    Lines, MatchWordTest,
    testing::Values(MatchCase{"WholeWord", "sl", "sl", ""},
                    MatchCase{"UpperCase", "SL", "sl", ""},
                    MatchCase{"MixedCaseWithParameter", "Si 8767", "si", "8767"},
                    MatchCase{"TwoSpacesKeepSecond", "si  8767", "si", " 8767"},
                    MatchCase{"TrailingSpace", "sl ", "sl", ""},
                    MatchCase{"TabIsNoSeparator", "sl\t", "sl", std::nullopt},
                    MatchCase{"WordPrefixOfLonger", "slx", "sl", std::nullopt},
                    MatchCase{"MsgallIsNotMsg", "msgall hi", "msg", std::nullopt},
                    MatchCase{"MsgallIsMsgall", "msgall hi", "msgall", "hi"},
                    MatchCase{"MsgWithText", "msg hi there", "msg", "hi there"},
                    MatchCase{"MsgallAlone", "MSGALL", "msgall", ""},
                    MatchCase{"LeadingSpace", " sl", "sl", std::nullopt},
                    MatchCase{"PartialWord", "s", "sl", std::nullopt},
                    MatchCase{"QuitWithWords", "quit now", "quit", "now"},
                    MatchCase{"LongestWord", "ChangeUserRights bob 1 0", "changeuserrights",
                              "bob 1 0"}),
    [](const auto& p) { return p.param.name; });

TEST(SplitParametersTest, RunsOfSpacesAreOneSeparator) {
  using V = std::vector<std::string_view>;
  // Only spaces separate parameters: a tab stays inside a word, case is kept, and empty or
  // all-space input gives no words.
  EXPECT_EQ(SplitParameters(""), V{});
  EXPECT_EQ(SplitParameters("   "), V{});
  EXPECT_EQ(SplitParameters("a"), V{"a"});
  EXPECT_EQ(SplitParameters("  My   Server "), (V{"My", "Server"}));
  EXPECT_EQ(SplitParameters("a\tb c"), (V{"a\tb", "c"}));
  EXPECT_EQ(SplitParameters("CaSe"), V{"CaSe"});
}

}  // namespace
}  // namespace query
