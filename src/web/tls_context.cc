#include "web/tls_context.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace web {
namespace {

namespace ssl = boost::asio::ssl;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// OpenSSL reports a file it cannot open as a library error without saying which; opening it
// first gives the operator the system's reason ("No such file or directory", "Permission
// denied", "Is a directory").
void CheckReadable(const std::string& what, const std::string& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  char probe = 0;
  if (!file.is_open() || (!file.read(&probe, 1) && !file.eof())) {
    const int error = errno != 0 ? errno : EIO;
    throw std::runtime_error(what + " " + Quoted(path) + ": " +
                             std::generic_category().message(error));
  }
}

[[noreturn]] void Refuse(const std::string& what, const std::string& path,
                         const boost::system::error_code& ec) {
  throw std::runtime_error(what + " " + Quoted(path) + ": " + ec.message());
}

}  // namespace

ssl::context MakeServerTlsContext(const std::string& certificate_file,
                                  const std::string& private_key_file) {
  const std::string certificate_what = "certificate file";
  const std::string key_what = "private key file";
  CheckReadable(certificate_what, certificate_file);
  CheckReadable(key_what, private_key_file);

  ssl::context context(ssl::context::tls_server);
  // SSLv3, TLS 1.0 and 1.1 are broken or withdrawn; renegotiation started by a client costs the
  // server a handshake for each ask and buys an administration page nothing.
  if (::SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("TLS 1.2 is not available");
  }
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
  ::SSL_CTX_set_options(context.native_handle(),
                        SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Without a callback OpenSSL would prompt on the terminal for an encrypted key's passphrase
  // and hold the start; an empty answer makes such a key fail to load instead.
  context.set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });

  boost::system::error_code ec;
  context.use_certificate_chain_file(certificate_file, ec);
  if (ec) Refuse(certificate_what, certificate_file, ec);
  context.use_private_key_file(private_key_file, ssl::context::pem, ec);
  if (ec) Refuse(key_what, private_key_file, ec);
  // Loading a key of another type than the certificate's does not compare them; this does.
  if (::SSL_CTX_check_private_key(context.native_handle()) != 1) {
    throw std::runtime_error(key_what + " " + Quoted(private_key_file) +
                             ": the key does not belong to the certificate in " +
                             Quoted(certificate_file));
  }
  return context;
}

}  // namespace web
