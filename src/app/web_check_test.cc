#include "app/web_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace app {
namespace {

// Each case fails for a real mistake: "<br>" matched in one letter case only, CR LF giving an
// empty or CR-ended line, a key compared with its blanks, a "MYIP=" or "IPv6=" line taken for
// "IP", a later "IP" line winning over the first.
struct AnswerCase {
  std::string name;
  std::string answer;
  std::optional<std::string> ip;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ExternalAddressAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ExternalAddressAnswerTest, FindsTheIpLine) {
  EXPECT_EQ(ValueOfKey(SplitAnswerLines(GetParam().answer), "IP"), GetParam().ip);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExternalAddressAnswerTest,
    testing::Values(
        AnswerCase{"CrLf", "Host=x\r\nIP=203.0.113.7\r\nPort=1\r\n", "203.0.113.7"},
        AnswerCase{"LfOnly", "IP=203.0.113.7\nPort=1", "203.0.113.7"},
        AnswerCase{"CrOnly", "Port=1\rIP=203.0.113.7", "203.0.113.7"},
        AnswerCase{"UpperBreakTag", "Port=1<BR>IP=203.0.113.7<BR>", "203.0.113.7"},
        AnswerCase{"LowerBreakTag", "<html>Port=1<br>IP=198.51.100.2<br></html>", "198.51.100.2"},
        AnswerCase{"MixedCaseBreakTag", "Port=1<bR>IP=198.51.100.2<Br>Port=2", "198.51.100.2"},
        AnswerCase{"SpacesAroundKeyAndValue", "  ip  =  192.0.2.1 \t\r\n", "192.0.2.1"},
        AnswerCase{"OnlyTheWholeKey", "MYIP=1.1.1.1\nIPv6=::1\nIP=192.0.2.1", "192.0.2.1"},
        AnswerCase{"FirstLineWins", "IP=192.0.2.1\nIP=192.0.2.2", "192.0.2.1"},
        AnswerCase{"EmptyValue", "IP=\nPort=1", ""},
        AnswerCase{"ValueKeepsLaterEquals", "IP=a=b", "a=b"},
        AnswerCase{"NoIpLine", "Port=1<br>Host=example\r\n", std::nullopt},
        AnswerCase{"KeyWithoutEquals", "IP 192.0.2.1", std::nullopt},
        AnswerCase{"Empty", "", std::nullopt}),
    [](const auto& p) { return p.param.name; });

TEST(SplitAnswerLinesTest, SplitsAtEveryBreakAndDropsEmptyLines) {
  EXPECT_EQ(SplitAnswerLines("a\r\n\r\nb<br><BR> c \nd<br"),
            (std::vector<std::string>{"a", "b", "c", "d<br"}));
}

}  // namespace
}  // namespace app
