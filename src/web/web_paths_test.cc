#include "web/web_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace web {
namespace {

namespace fs = std::filesystem;

// A document folder with a page, a sub folder and two symbolic links (one staying inside, one
// leading out to a secret beside the folder), and the canonical root the resolver expects.
class ResolveTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "web-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    fs::create_directories(base_ / "httpdocs" / "sub");
    fs::create_directories(base_ / "httpdocs2");
    std::ofstream(base_ / "httpdocs" / "index.html") << "page";
    std::ofstream(base_ / "server.ini") << "secret";
    fs::create_symlink(base_ / "server.ini", base_ / "httpdocs" / "leak.txt");
    fs::create_symlink(base_ / "httpdocs" / "index.html",
                       base_ / "httpdocs" / "sub" / "alias.html");
    fs::create_directory_symlink(base_, base_ / "httpdocs" / "up");
    root_ = fs::canonical(base_ / "httpdocs");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  fs::path root_;
};

TEST_F(ResolveTest, DocumentsInsideTheRootMapOntoIt) {
  struct Case {
    std::string_view document;
    fs::path expected;  // relative to the root
  };
  const Case cases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"\\index.html", "index.html"},
      {"/sub/../index.html", "index.html"},
      {"/./sub/./x.png", "sub/x.png"},
      {"//sub\\\\x.png", "sub/x.png"},
      {"/missing/deeper/file.css", "missing/deeper/file.css"},
      {"/sub/alias.html", "sub/alias.html"},  // a link that stays inside
      {"/etc/passwd", "etc/passwd"},          // an absolute-looking document stays below the root
      {"/...", "..."},                        // three dots are a name
      {"/sub/..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.document));
    const ResolvedPath resolved = ResolveDocumentPath(root_, c.document);
    ASSERT_TRUE(resolved.inside);
    EXPECT_EQ(resolved.path, c.expected.empty() ? root_ : root_ / c.expected);
  }
}

TEST_F(ResolveTest, DocumentsThatLeaveTheRootAreRefused) {
  const std::string_view cases[] = {
      "/../server.ini",
      "/..\\server.ini",
      "..",
      "/sub/../../server.ini",
      "/sub/..\\..\\server.ini",
      std::string_view("/index.html\0.png", 16),  // a NUL byte never reaches the file system
      "/leak.txt",                                // a link inside leading out
      "/up/server.ini",                           // a folder link leading out
      "/up/httpdocs2/x",                          // a sibling whose name starts like the root's
  };
  for (std::string_view document : cases) {
    SCOPED_TRACE(std::string(document));
    EXPECT_FALSE(ResolveDocumentPath(root_, document).inside);
  }
}

TEST(PercentDecodeTest, DecodesEscapesAndKeepsBrokenOnes) {
  EXPECT_EQ(PercentDecode("%2e%2E/a%20b", false), "../a b");
  EXPECT_EQ(PercentDecode("..%5cserver.ini", false), "..\\server.ini");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(PercentDecode("a+b", true), "a b");
  EXPECT_EQ(PercentDecode("%00", false), std::string(1, '\0'));
  EXPECT_EQ(PercentDecode("100%", false), "100%");
  EXPECT_EQ(PercentDecode("%4", false), "%4");
  EXPECT_EQ(PercentDecode("%zz%4g", false), "%zz%4g");
}

TEST(ParseUrlEncodedTest, PairsInOrderDecoded) {
  ParamList params;
  ParseUrlEncoded("username=ad%6Din&password=a+b&&flag&serverport=8767&username=second", params);
  ASSERT_EQ(params.Size(), 5u);
  EXPECT_EQ(params.Get("USERNAME"), "admin");  // the first of a repeated name
  EXPECT_EQ(params.Get("password"), "a b");
  EXPECT_TRUE(params.Has("flag"));
  EXPECT_EQ(params.Get("flag"), "");
  EXPECT_EQ(params.Get("serverport"), "8767");
}

TEST(GetMIMETypeTest, KnownExtensionsAnyCaseElseOctetStream) {
  EXPECT_EQ(GetMIMEType("a/logo.PNG"), "image/png");
  EXPECT_EQ(GetMIMEType("style.css"), "text/css");
  EXPECT_EQ(GetMIMEType("logo.svg"), "image/svg+xml");
  EXPECT_EQ(GetMIMEType("font.woff2"), "font/woff2");
  EXPECT_EQ(GetMIMEType("photo.jpeg"), "image/jpeg");
  EXPECT_EQ(GetMIMEType("server.ini"), "application/octet-stream");
  EXPECT_EQ(GetMIMEType("README"), "application/octet-stream");
}

TEST(SafeHeaderValueTest, ControlBytesCannotSplitAHeader) {
  EXPECT_EQ(SafeHeaderValue("error_box.html?error_text=the passwords dont match"),
            "error_box.html?error_text=the passwords dont match");
  EXPECT_EQ(SafeHeaderValue("x\r\nSet-Cookie: a=b"), "x%0D%0ASet-Cookie: a=b");
  EXPECT_EQ(SafeHeaderValue(std::string("a\0b\x7f\tc", 6)), "a%00b%7F%09c");
}

}  // namespace
}  // namespace web
