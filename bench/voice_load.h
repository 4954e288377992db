// The voice load generator (bench_voice_load): pieces shared by its files. The generator logs N
// protocol clients in to a real server over 127.0.0.1, lets S of them speak, and measures what
// arrives; it drives the minimal relay (the floor-cost comparison) the same way. Single-threaded.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/crc.h"

namespace voice_bench {

// A child process (the server under test or the minimal relay) that is stopped by its PID.
struct Child {
  pid_t pid = -1;
  std::string dir;  // its working folder, removed at the end (the server's only)
};

// ---- The server under test (voice_load_server.cc).

// Prepares a folder with server.ini and a database holding `channels` registered channels
// ("Default" and "Room 1" .. "Room <channels-1>"), starts `binary` in it on `udp_port` and waits
// (bounded) for its ready line. `stats_interval_ms` is the statistics sampler's beat (0 turns
// sampling off; negative leaves the server's default). `sender_threads` is written as
// "SenderThreads" (negative: not written, the server's default). Exits the process with a
// message on failure.
Child StartServer(const std::string& binary, std::uint16_t udp_port, int channels, int max_users,
                  int stats_interval_ms = -1, int sender_threads = -1);
// The name a client gives in login step 3 to join channel `index`.
std::string ChannelName(int index);

// ---- The minimal relay (voice_floor_relay.cc).

// Runs the relay on 127.0.0.1:`port` until killed: a client registers with one datagram
// "REG" + u32 group (answered "OK"); every other datagram from a registered client is copied to
// every other client of its group; "PING" is answered "PONG" (a readiness probe). Datagrams are
// taken with recvmmsg and the copies written with sendmmsg, in batches. Never returns normally.
[[noreturn]] void RunFloorRelay(std::uint16_t port);
// Starts RunFloorRelay in a child process (this program run again with --floor-relay=PORT) and
// waits until it answers a probe.
Child StartFloorRelay(const std::string& self, std::uint16_t port);

// In a freshly forked child, before exec: ends it with SIGTERM when this program ends, however
// it ends, and closes every inherited descriptor above stderr (the lock of a `flock` that runs
// this program must not outlive it in a child).
void DetachChild();
// Pins this process to core `generator_cpu` and every relay child started after it (in
// DetachChild) to `relay_cpu`, so that both relays run under the same placement.
void PinToCpus(int generator_cpu, int relay_cpu);

// Ends a child: SIGTERM, bounded wait, SIGKILL; removes its folder.
void StopChild(Child& child);

// ---- Shared helpers.

// Little-endian datagram fields, written and read where the generators build and parse packets.
inline void Put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
inline void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline std::uint16_t Get16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// A text field: its length byte, then at most 29 bytes.
inline void PutText(std::uint8_t* p, const std::string& text) {
  const std::size_t size = std::min<std::size_t>(text.size(), 29);
  p[0] = static_cast<std::uint8_t>(size);
  std::memcpy(p + 1, text.data(), size);
}
// Writes the packet's CRC-32 at `crc_offset`, computed with that field zeroed.
inline void Sign(std::vector<std::uint8_t>& packet, std::size_t crc_offset) {
  Put32(packet.data() + crc_offset, 0);
  Put32(packet.data() + crc_offset, net::Crc32(packet));
}

// A UDP port free on 127.0.0.1 at the time of asking.
std::uint16_t FreeUdpPort();
[[noreturn]] void Fail(const std::string& message);
// CPU seconds (user + system, all threads) process `pid` has used, from /proc; -1 when
// unreadable.
double ProcessCpuSeconds(pid_t pid);
// CPU seconds this process has used so far.
double OwnCpuSeconds();

}  // namespace voice_bench
