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
                           std::size_t shard, EventLoop& loop)
    : buffer_(buffer),
      shard_(shard),
      send_batch_(std::move(send_batch)),
      task_(LoopTask::Make(loop, [this] { return Pass(); })) {
  packets_.reserve(kBatchSize);
  sent_.reserve(kBatchSize);
  datagrams_.reserve(kBatchSize);
}

TCXUDPSender::~TCXUDPSender() { Stop(); }

std::function<void()> TCXUDPSender::Waker() {
  return [task = task_] { task->Wake(); };
}

void TCXUDPSender::Start() { task_->Wake(); }

void TCXUDPSender::Stop() { task_->Stop(); }

std::chrono::milliseconds TCXUDPSender::Pass() {
  std::chrono::milliseconds wait{0};
  for (int batch = 0; batch < kBatchesPerPass; ++batch) {
    try {
      sent_.swap(packets_);
      packets_.clear();
      datagrams_.clear();
      wait = buffer_.PollPacketsToSend(shard_, packets_, kBatchSize, &sent_);
      sent_.clear();  // what the buffer did not keep is freed here, outside its lock
      if (packets_.empty()) {
        if (buffer_.Terminated()) return LoopTask::kIdle;
        return wait;
      }
      for (const auto& packet : packets_) {
        datagrams_.push_back({packet->Bytes(), packet->Peer().ipv4_be, packet->Peer().port});
      }
      // Written: the next look tells the buffer so (the thread serving voice may then write
      // these connections' relays itself again), and takes what came due meanwhile.
      send_batch_(datagrams_);
      wait = std::chrono::milliseconds{0};
    } catch (const std::exception& error) {
      LogFailure(ClassName(error), error.what());
      wait = std::chrono::milliseconds{0};
    } catch (...) {
      LogFailure("Exception", "unknown exception");
      wait = std::chrono::milliseconds{0};
    }
  }
  return wait;
}

}  // namespace net
