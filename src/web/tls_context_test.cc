// The TLS context refuses every pair of files that would not serve, naming the file and why.
#include "web/tls_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "web/test_certificates.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using namespace testing_tls;

class TlsContextTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    Key rsa = RsaKey();
    Key other_rsa = RsaKey();
    Key ec = EcKey();
    Write("cert.pem", SelfSignedPem(rsa.get()));
    Write("key.pem", KeyPem(rsa.get()));
    Write("other_key.pem", KeyPem(other_rsa.get()));
    Write("ec_key.pem", KeyPem(ec.get()));
    Write("encrypted_key.pem", KeyPem(rsa.get(), "passphrase"));
    Write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
    Write("empty.pem", "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(TlsContextTest, MatchingPairLoadsWithTls12AtLeast) {
  boost::asio::ssl::context context = MakeServerTlsContext(Path("cert.pem"), Path("key.pem"));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context.native_handle()), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get_options(context.native_handle()) & SSL_OP_NO_RENEGOTIATION, 0u);
}

TEST_F(TlsContextTest, RefusalNamesTheFileAndTheReason) {
  struct Case {
    const char* name;
    const char* certificate;
    const char* key;
    // Parts the message must hold.
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"MissingCertificate", "none.pem", "key.pem", "certificate file", "No such file"},
      {"MissingKey", "cert.pem", "none.pem", "private key file", "No such file"},
      {"CertificateIsAFolder", ".", "key.pem", "certificate file", "Is a directory"},
      {"NoCertificateInTheFile", "garbage.pem", "key.pem", "certificate file", ""},
      {"EmptyCertificateFile", "empty.pem", "key.pem", "certificate file", ""},
      {"KeyFileHoldsACertificate", "cert.pem", "cert.pem", "private key file", ""},
      {"KeyOfAnotherCertificate", "cert.pem", "other_key.pem", "private key file", ""},
      {"KeyOfAnotherType", "cert.pem", "ec_key.pem", "private key file", ""},
      {"EncryptedKeyIsNotPromptedFor", "cert.pem", "encrypted_key.pem", "private key file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MakeServerTlsContext(Path(c.certificate), Path(c.key));
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      const std::string file =
          std::string(c.file) + " \"" +
          Path(std::string(c.file) == "certificate file" ? c.certificate : c.key) + "\": ";
      EXPECT_NE(message.find(file), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_GT(message.size(), file.size()) << "no reason given";
    }
  }
}

}  // namespace
}  // namespace web
