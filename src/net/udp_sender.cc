#include "net/udp_sender.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "base/log.h"

namespace net {
namespace {

// The exception's class without its namespace, as the log line names it ("EPacket").
std::string ClassName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  const std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void LogFailure(std::string_view class_name, std::string_view message) {
  base::LogFmt(base::MessageType::kError, base::MessageDepth::kAll, "TCXUDPSender.Execute",
               "Exception %1 : %2", {class_name, message});
}

}  // namespace

TCXUDPSender::TCXUDPSender(TCustomPacketBuffer& buffer, BatchSendFunction send_batch,
                           std::size_t shard)
    : buffer_(buffer), shard_(shard), send_batch_(std::move(send_batch)) {}

TCXUDPSender::~TCXUDPSender() {
  if (thread_.joinable() && !buffer_.Terminated()) buffer_.Terminate();
  Join();
}

void TCXUDPSender::Start() {
  buffer_.ThreadStarted(BufferThread::kSender);
  thread_ = std::jthread([this] { Execute(); });
}

void TCXUDPSender::Join() {
  if (thread_.joinable()) thread_.join();
}

void TCXUDPSender::Execute() {
  // Allocated once; the packets are freed after each batch, the storage is kept.
  std::vector<std::unique_ptr<TPacket>> packets;
  std::vector<std::unique_ptr<TPacket>> sent;  // the last batch, handed back for reuse
  std::vector<Datagram> datagrams;
  packets.reserve(kBatchSize);
  sent.reserve(kBatchSize);
  datagrams.reserve(kBatchSize);
  while (true) {
    try {
      sent.swap(packets);
      packets.clear();
      datagrams.clear();
      buffer_.WaitForPacketsToSend(shard_, packets, kBatchSize, &sent);
      sent.clear();                // what the buffer did not keep is freed here, outside its lock
      if (packets.empty()) break;  // terminated
      for (const auto& packet : packets) {
        datagrams.push_back({packet->Bytes(), packet->Peer().ipv4_be, packet->Peer().port});
      }
      send_batch_(datagrams);
    } catch (const std::exception& error) {
      LogFailure(ClassName(error), error.what());
    } catch (...) {
      LogFailure("Exception", "unknown exception");
    }
  }
  packets.clear();
  buffer_.ThreadFinished(BufferThread::kSender);
}

}  // namespace net
