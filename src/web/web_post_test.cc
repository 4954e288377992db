#include "web/web_post.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/settings.h"

namespace web {
namespace {

// Each case fails for a real mistake: a lower-case hex digit, a byte above 0x7F taken as a
// negative char, a symbol that a generic URL encoder leaves alone ("-._~*"), "%20" for a blank.
struct EncodeCase {
  std::string name;
  std::string value;
  std::string encoded;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeFormValueTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeFormValueTest, KeepsOnlyAsciiLettersAndDigits) {
  EXPECT_EQ(EncodeFormValue(GetParam().value), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EncodeFormValueTest,
    testing::Values(EncodeCase{"LettersAndDigits", "AZaz09Server2", "AZaz09Server2"},
                    EncodeCase{"BlankIsPlus", "my server  x", "my+server++x"},
                    EncodeCase{"UnreservedSymbolsEncodedToo", "a-b.c_d~e*", "a%2Db%2Ec%5Fd%7Ee%2A"},
                    EncodeCase{"FormSyntaxEncoded", "a=b&c+d%", "a%3Db%26c%2Bd%25"},
                    EncodeCase{"UpperCaseHex", "\n\x1F/:@", "%0A%1F%2F%3A%40"},
                    EncodeCase{"NonAsciiBytes", "Caf\xC3\xA9 \xFF", "Caf%C3%A9+%FF"},
                    EncodeCase{"NulByte", std::string("a\0b", 3), "a%00b"},
                    EncodeCase{"Empty", "", ""}),
    [](const auto& p) { return p.param.name; });

TEST(EncodeFormTest, JoinsInOrderAndLeavesOutEmptyFields) {
  EXPECT_EQ(EncodeForm({{"b_name", "x y"}, {"empty", ""}, {"a_name", "1"}, {"last", ""}}),
            "b_name=x+y&a_name=1");
  EXPECT_EQ(EncodeForm({{"only", ""}}), "");
  EXPECT_EQ(EncodeForm({}), "");
}

ServerDescription SampleServer() {
  ServerDescription d;
  d.platform = "Linux";
  d.version_major = 2;
  d.version_minor = 0;
  d.version_release = 18;
  d.version_build = 31;
  d.udp_port = 8767;
  d.name = "My Server";
  d.uptime_seconds = 4242;
  d.has_password = true;
  d.server_type = 1 | 4;
  d.clients_current = 3;
  d.clients_maximum = 12;
  d.channels_current = 5;
  d.link_url = "http://example.invalid/own";
  return d;
}

TEST(BuildFormFieldsTest, AllFieldsInTheirOrderWithoutThePassword) {
  base::ProcessSettings settings;
  settings.web_post.admin_email = "ops@example.invalid";
  settings.web_post.isp_link_url = "";
  settings.main.tcp_query_port = 51234;
  ServerDescription server = SampleServer();
  EXPECT_EQ(BuildFormFields(settings, server),
            (FormFields{{"server_adminemail", "ops@example.invalid"},
                        {"server_isplinkurl", ""},
                        {"server_ispname", "Private"},
                        {"server_ispcountry", "Earth"},
                        {"server_platform", "Linux"},
                        {"server_version_major", "2"},
                        {"server_version_minor", "0"},
                        {"server_version_release", "18"},
                        {"server_version_build", "31"},
                        {"server_port", "8767"},
                        {"server_name", "My Server"},
                        {"server_uptime", "4242"},
                        {"server_password", "1"},
                        {"server_type1", "clan"},
                        {"server_type2", "freeware"},
                        {"clients_current", "3"},
                        {"clients_maximum", "12"},
                        {"channels_current", "5"},
                        {"server_linkurl", "http://example.invalid/own"},
                        {"server_queryport", "51234"}}));
  // The empty ISP link is left out of the body, not sent as "server_isplinkurl=".
  const std::string body = EncodeForm(BuildFormFields(settings, server));
  EXPECT_EQ(body.find("server_isplinkurl"), std::string::npos);
  EXPECT_EQ(body.rfind("server_adminemail=ops%40example%2Einvalid&server_ispname=Private&", 0), 0u);
}

TEST(BuildFormFieldsTest, TypeAndPasswordFlags) {
  struct Case {
    std::uint16_t type;
    bool password;
    const char* type1;
    const char* type2;
    const char* password_text;
  };
  // Public (2) and commercial (8) are the absence of the clan (1) and freeware (4) bits.
  for (const Case& c :
       {Case{0, false, "public", "commercial", "0"},
        Case{2 | 8, false, "public", "commercial", "0"}, Case{1, true, "clan", "commercial", "1"},
        Case{4, false, "public", "freeware", "0"}, Case{0xFFFF, true, "clan", "freeware", "1"}}) {
    SCOPED_TRACE(c.type);
    ServerDescription server = SampleServer();
    server.server_type = c.type;
    server.has_password = c.password;
    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : BuildFormFields(base::ProcessSettings{}, server)) {
      fields[name] = value;
    }
    EXPECT_EQ(fields["server_type1"], c.type1);
    EXPECT_EQ(fields["server_type2"], c.type2);
    EXPECT_EQ(fields["server_password"], c.password_text);
  }
}

// Runs one cycle over servers "a" and "b" against fakes and returns each post as "url|body".
struct CycleFixture {
  base::ProcessSettings settings;
  std::map<std::string, ServerDescription> servers;
  // Servers that vanish after their first look-up (stopped while their posts went out).
  std::map<std::string, int> lookups_left;
  std::vector<std::string> posts;
  std::stop_source stop;
  std::size_t stop_after_posts = 0;  // 0: never

  std::vector<std::string> Run() {
    auto describe = [this](const std::string& id) -> std::optional<ServerDescription> {
      auto it = servers.find(id);
      if (it == servers.end()) return std::nullopt;
      if (auto left = lookups_left.find(id); left != lookups_left.end() && left->second-- <= 0) {
        return std::nullopt;
      }
      return it->second;
    };
    auto post = [this](const std::string& url, const std::string& body) {
      posts.push_back(url + "|" + body);
      if (posts.size() == stop_after_posts) stop.request_stop();
    };
    PostAllServers({"a", "b"}, settings, describe, post, stop.get_token());
    return posts;
  }
};

std::string BodyOf(const base::ProcessSettings& settings, const ServerDescription& server) {
  return EncodeForm(BuildFormFields(settings, server));
}

TEST(PostAllServersTest, EachServerGoesToTheListsThenToItsOwnAddress) {
  CycleFixture f;
  f.settings.default_post_url = " http://builtin.invalid/ ";
  f.settings.web_post.post_url = "  http://list.invalid/post\t";
  ServerDescription a = SampleServer();
  a.link_url = "  http://own.invalid/a  ";
  ServerDescription b = SampleServer();
  b.name = "B";
  b.link_url = "   ";  // blank only: no own post
  f.servers = {{"a", a}, {"b", b}};
  const std::string body_a = BodyOf(f.settings, a);
  const std::string body_b = BodyOf(f.settings, b);
  EXPECT_EQ(f.Run(), (std::vector<std::string>{
                         "http://builtin.invalid/|" + body_a,
                         "http://list.invalid/post|" + body_a,
                         "http://own.invalid/a|" + body_a,
                         "http://builtin.invalid/|" + body_b,
                         "http://list.invalid/post|" + body_b,
                     }));
}

TEST(PostAllServersTest, EmptyAddressesAreSkipped) {
  CycleFixture f;  // no built-in address and no "PostURL": only the servers' own addresses
  ServerDescription a = SampleServer();
  a.link_url = "http://own.invalid/a";
  f.servers = {{"a", a}};
  EXPECT_EQ(f.Run(), (std::vector<std::string>{"http://own.invalid/a|" + BodyOf(f.settings, a)}));
}

TEST(PostAllServersTest, ServerStoppedBeforeItsTurnSendsAnEmptyFormToTheListsOnly) {
  CycleFixture f;
  f.settings.web_post.post_url = "http://list.invalid/";
  ServerDescription a = SampleServer();
  a.link_url = "http://own.invalid/a";
  f.servers = {{"a", a}};
  f.lookups_left = {{"a", 0}};
  ServerDescription b = SampleServer();
  b.link_url = "http://own.invalid/b";
  f.servers["b"] = b;
  // "b" is there at its first look-up and gone at the second: its form reaches the list, its
  // own address gets nothing.
  f.lookups_left["b"] = 1;
  EXPECT_EQ(f.Run(), (std::vector<std::string>{"http://list.invalid/|",
                                               "http://list.invalid/|" + BodyOf(f.settings, b)}));
}

TEST(PostAllServersTest, StopRequestedEndsTheCycleBeforeTheNextServer) {
  CycleFixture f;
  f.settings.web_post.post_url = "http://list.invalid/";
  f.servers = {{"a", SampleServer()}, {"b", SampleServer()}};
  f.stop_after_posts = 1;
  EXPECT_EQ(f.Run().size(), 2u);  // "a" to the list and to its own address; "b" never
}

}  // namespace
}  // namespace web
