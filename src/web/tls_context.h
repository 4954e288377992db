// The web administration's TLS settings: a server context made from the operator's PEM files (a
// certificate chain and its private key), TLS 1.2 or newer, no renegotiation. Made once by the
// HTTP listener when it starts listening; its connection threads then only read it (OpenSSL lets
// any number of connections be made from one context at once).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace web {

// Loads `certificate_file` (the server's certificate first, then any intermediate ones) and
// `private_key_file`. Throws std::runtime_error whose message names the file at fault and why:
// missing or unreadable, no certificate or key in it, an encrypted key (nobody is there to type
// its passphrase, so none is asked for), or a key that does not belong to the certificate.
boost::asio::ssl::context MakeServerTlsContext(const std::string& certificate_file,
                                               const std::string& private_key_file);

}  // namespace web
