// Test helper of the web floor: one HTTP/1.1 client connection over loopback, in plain TCP or
// TLS (no certificate check), from a chosen local address, with every read bounded by a receive
// time-out so that a test never hangs on a server that says nothing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace web::testing_http {

struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string Header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + key.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

// "IDHTTPSESSIONID=<id>" from the reply's Set-Cookie header; empty when it set none.
inline std::string CookieOf(const Reply& reply) {
  const std::string set_cookie = reply.Header("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

class Client {
 public:
  struct Options {
    const char* source = "127.0.0.1";  // local address the connection comes from
    bool tls = false;
  };

  Client(std::uint16_t port, Options options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, options.source, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_ && options.tls) {
      context_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(context_);
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, "localhost");
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  explicit Client(std::uint16_t port) : Client(port, Options{}) {}
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connected, and under TLS the handshake done.
  bool Connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    if (ssl_) {
      return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
             static_cast<int>(bytes.size());
    }
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One reply; `with_body` false for the answer to HEAD. Nothing when the connection ended or
  // the time-out passed first.
  std::optional<Reply> Read(bool with_body = true) {
    Reply reply;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    reply.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    reply.status = std::atoi(reply.head.substr(9, 3).c_str());
    const std::size_t length =
        with_body ? std::strtoul(reply.Header("Content-Length").c_str(), nullptr, 10) : 0;
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }
  std::optional<Reply> Exchange(std::string_view request, bool with_body = true) {
    if (!Send(request)) return std::nullopt;
    return Read(with_body);
  }
  // True when the server closed the connection (with nothing more to read) within the time-out.
  bool Closed() { return buffer_.empty() && !Fill() && !timed_out_; }
  // Everything the server sends until it closes or the time-out passes.
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::move(buffer_);
  }

 private:
  bool Fill() {
    char chunk[4096];
    timed_out_ = false;
    if (ssl_) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      timed_out_ = SSL_get_error(ssl_, n) == SSL_ERROR_SYSCALL && errno == EAGAIN;
      return false;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string buffer_;
};

inline std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

inline std::string Post(std::string_view target, std::string_view body,
                        std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

}  // namespace web::testing_http
