#include "net/event_loops.h"

#include <algorithm>
#include <exception>
#include <future>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"

namespace net {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {
// Added to a timer so that what is due exactly at its end has passed when it fires.
constexpr milliseconds kTimerSlack{2};
}  // namespace

struct EventLoop::Impl {
  asio::io_context io{1};  // one thread runs it
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

struct LoopTask::Timer {
  explicit Timer(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
};

asio::io_context& EventLoop::Context() { return impl_->io; }

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  std::promise<void> started;
  thread_ = std::jthread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    for (;;) {
      try {
        impl_->io.run();
        return;  // stopped
      } catch (const std::exception& e) {
        // Every handler catches what it raises; should one not, the loop serves on.
        base::Log(base::MessageType::kError, base::MessageDepth::kAll, "EventLoop",
                  std::string("a handler raised: ") + e.what());
      } catch (...) {
        base::Log(base::MessageType::kError, base::MessageDepth::kAll, "EventLoop",
                  "a handler raised an unknown exception");
      }
    }
  });
  started.get_future().wait();
}

EventLoop::~EventLoop() {
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
}

void EventLoop::RunAndWait(const std::function<void()>& work) {
  if (InLoopThread()) {
    work();
    return;
  }
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();  // raises here what `work` raised on the loop
}

EventLoopPool::EventLoopPool(std::size_t loops) {
  loops_.resize(std::max<std::size_t>(loops, 1));
  for (auto& loop : loops_) loop = std::make_unique<EventLoop>();
}

EventLoopPool& SharedEventLoops() {
  // Never destroyed: a server's tasks and sockets may outlive any static destructor's turn.
  // Two per core, at least four: a server's socket, listener and first sender each get a loop of
  // their own, so that one busy server overlaps its receiving, its handlers and its writing as
  // three threads would, while the count stays the same for any number of servers.
  static EventLoopPool* const pool = new EventLoopPool(std::clamp<std::size_t>(
      2 * static_cast<std::size_t>(std::thread::hardware_concurrency()), 4, 32));
  return *pool;
}

std::shared_ptr<LoopTask> LoopTask::Make(EventLoop& loop, Pass pass) {
  return std::make_shared<LoopTask>(loop, std::move(pass));
}

LoopTask::LoopTask(EventLoop& loop, Pass pass)
    : loop_(loop), pass_(std::move(pass)), timer_(std::make_unique<Timer>(loop.Context())) {}

LoopTask::~LoopTask() = default;

void LoopTask::Wake() {
  // Once stopped, the loop may be gone: a late wake (a buffer terminated afterwards) does nothing.
  if (stopping_.load(std::memory_order_acquire)) return;
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(loop_.Context(), [self = shared_from_this()] { self->Run(); });
}

void LoopTask::Run() {
  if (stopped_) return;
  // Cleared before the pass: a wake during it queues another.
  woken_.store(false, std::memory_order_release);
  milliseconds wait = kIdle;
  try {
    wait = pass_();
  } catch (...) {
    wait = milliseconds{100};  // the pass logs its own failures; it is tried again soon
  }
  if (stopped_) return;
  if (wait <= milliseconds{0}) {
    Wake();
    return;
  }
  timer_->timer.expires_after(std::min(wait, kIdle) + kTimerSlack);
  timer_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (!error) self->Run();
  });
}

void LoopTask::Stop() {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  // The timer goes here, on the loop: the task itself may outlive the loop (a buffer's hook can
  // hold it), the timer must not.
  loop_.RunAndWait([this] {
    stopped_ = true;
    timer_.reset();
  });
}

}  // namespace net
