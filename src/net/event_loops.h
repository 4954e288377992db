// The process's event loops: a few threads, each running one Boost.Asio io_context, that serve
// every virtual server's socket, listener, senders and timers, so that the number of threads does
// not grow with the number of servers. A LoopTask is one piece of recurring work on one loop (a
// server's listener, one of its senders): woken from any thread, run on its loop only, never
// twice at once, and rearmed by its own timer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace net {

class EventLoop {
 public:
  EventLoop();
  // Stops the loop and joins its thread; handlers not yet run are dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context();
  // True on the loop's own thread.
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }
  // Runs `work` on the loop and waits for it; runs it at once on the loop's own thread. What
  // `work` touches is then never touched by a handler of this loop at the same time. What `work`
  // raises is raised to the caller, on either path.
  void RunAndWait(const std::function<void()>& work);

 private:
  struct Impl;  // the io_context and what keeps it running
  std::unique_ptr<Impl> impl_;
  std::atomic<std::thread::id> thread_id_;
  std::jthread thread_;
};

class EventLoopPool {
 public:
  // `loops` threads, at least one.
  explicit EventLoopPool(std::size_t loops);
  std::size_t Size() const { return loops_.size(); }
  EventLoop& Loop(std::size_t index) { return *loops_[index % loops_.size()]; }
  // A loop for the next server: the loops take turns.
  std::size_t NextIndex() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// The process's pool, made on first use with two loops per core (4 to 32) and kept until the
// process ends, since tasks of every server may still refer to its loops.
EventLoopPool& SharedEventLoops();

class LoopTask : public std::enable_shared_from_this<LoopTask> {
 public:
  // One pass of the work. Returns how long until it must run again unless woken earlier: zero
  // for at once (after the other work queued on the loop), kIdle for not until woken.
  using Pass = std::function<std::chrono::milliseconds()>;
  static constexpr std::chrono::milliseconds kIdle{std::chrono::hours(1)};

  static std::shared_ptr<LoopTask> Make(EventLoop& loop, Pass pass);
  // Asks for a pass soon. Any thread, any lock held: it only queues a handler on the loop, once
  // until that pass begins.
  void Wake();
  // No pass runs once this returns, and none is under way; later wakes do nothing, so the loop
  // may go afterwards (a task must be stopped before its loop goes). Not from inside a pass of
  // this task. Idempotent.
  void Stop();

  LoopTask(EventLoop& loop, Pass pass);  // through Make
  ~LoopTask();

 private:
  void Run();

  EventLoop& loop_;
  Pass pass_;
  struct Timer;
  std::unique_ptr<Timer> timer_;  // the loop's thread only; freed by Stop
  std::atomic<bool> woken_{false};
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;  // the loop's thread only
};

}  // namespace net
