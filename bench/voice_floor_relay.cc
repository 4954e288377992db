// The minimal relay: the floor cost of relaying datagrams on this machine, with no protocol at all.
// Clients register with one datagram; every other datagram is copied to all other clients of the
// sender's group. It reads with recvmmsg and writes every copy of a whole read batch with
// sendmmsg, pointing each copy at the received bytes (no copying in user space). One thread, as
// small as a relay can be: what the real server costs beyond this is the price of its protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "voice_load.h"

namespace voice_bench {
namespace {

constexpr unsigned kReadBatch = 64;
constexpr unsigned kMaxDatagram = 2048;
constexpr unsigned kSendChunk = 1024;  // UIO_MAXIOV: the most messages one sendmmsg takes

std::uint64_t KeyOf(const sockaddr_in& from) {
  return (std::uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
}

struct Member {
  sockaddr_in address;
  std::uint32_t group;
};

}  // namespace

void RunFloorRelay(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  // The same socket buffers as the server's socket.
  const int buffer_size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    Fail("the minimal relay cannot bind its port");
  }

  std::vector<std::array<std::uint8_t, kMaxDatagram>> buffers(kReadBatch);
  std::array<mmsghdr, kReadBatch> in{};
  std::array<iovec, kReadBatch> in_iov{};
  std::array<sockaddr_in, kReadBatch> sources{};
  std::vector<Member> members;
  std::unordered_map<std::uint64_t, std::size_t> index_of;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> groups;
  std::vector<mmsghdr> out;
  std::vector<iovec> out_iov;
  std::vector<sockaddr_in> out_to;
  static const char kOk[] = "OK";
  static const char kPong[] = "PONG";

  for (;;) {
    for (unsigned i = 0; i < kReadBatch; ++i) {
      in_iov[i] = {buffers[i].data(), buffers[i].size()};
      in[i] = {};
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &sources[i];
      in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    const int count = ::recvmmsg(fd, in.data(), kReadBatch, MSG_WAITFORONE, nullptr);
    if (count <= 0) continue;
    out.clear();
    out_iov.clear();
    out_to.clear();
    // Pointers into these vectors are set once the batch is complete, as they may still grow.
    auto add = [&](const void* data, std::size_t size, const sockaddr_in& to) {
      out_iov.push_back({const_cast<void*>(data), size});
      out_to.push_back(to);
      out.emplace_back();
    };
    for (int i = 0; i < count; ++i) {
      const std::uint8_t* data = buffers[static_cast<unsigned>(i)].data();
      const std::size_t size = in[static_cast<unsigned>(i)].msg_len;
      sockaddr_in& from = sources[static_cast<unsigned>(i)];
      const std::uint64_t key = KeyOf(from);
      if (size == 4 && std::memcmp(data, "PING", 4) == 0) {
        add(kPong, 4, from);
        continue;
      }
      if (size == 7 && std::memcmp(data, "REG", 3) == 0) {
        if (!index_of.contains(key)) {
          std::uint32_t group = 0;
          std::memcpy(&group, data + 3, 4);
          index_of[key] = members.size();
          groups[group].push_back(members.size());
          members.push_back({from, group});
        }
        add(kOk, 2, from);
        continue;
      }
      const auto sender = index_of.find(key);
      if (sender == index_of.end()) continue;
      for (const std::size_t member : groups[members[sender->second].group]) {
        if (member != sender->second) add(data, size, members[member].address);
      }
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k].msg_hdr.msg_name = &out_to[k];
      out[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      out[k].msg_hdr.msg_iov = &out_iov[k];
      out[k].msg_hdr.msg_iovlen = 1;
    }
    for (std::size_t sent = 0; sent < out.size();) {
      const auto chunk =
          static_cast<unsigned>(std::min<std::size_t>(kSendChunk, out.size() - sent));
      const int n = ::sendmmsg(fd, out.data() + sent, chunk, 0);
      sent += n > 0 ? static_cast<std::size_t>(n) : 1;  // a refused copy is lost, as a relay would
    }
  }
}

Child StartFloorRelay(const std::string& self, std::uint16_t port) {
  Child child;
  child.pid = ::fork();
  if (child.pid < 0) Fail("fork failed");
  if (child.pid == 0) {
    DetachChild();
    const std::string arg = "--floor-relay=" + std::to_string(port);
    ::execl(self.c_str(), self.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  // Probe until it answers (bounded).
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval timeout{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (int attempt = 0; attempt < 200; ++attempt) {
    ::sendto(fd, "PING", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char reply[8];
    if (::recv(fd, reply, sizeof reply, 0) == 4) {
      ::close(fd);
      return child;
    }
  }
  ::close(fd);
  StopChild(child);
  Fail("the minimal relay never answered");
}

}  // namespace voice_bench
