// External address detection (TWebCheck): one thread that fetches an IP-echo page once and
// reports the lines of its answer, whose "IP" line carries the address the internet sees. Used
// by the console front, which owns at most one at a time. The answer parsing is pure.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace app {

// The answer's lines: split at CR, LF and at "<br>" in any letter case; each line trimmed,
// empty lines dropped.
std::vector<std::string> SplitAnswerLines(std::string_view answer);
// The trimmed value of the first "key=value" line whose trimmed key is `key` (any letter case);
// nullopt when no line has that key.
std::optional<std::string> ValueOfKey(const std::vector<std::string>& lines, std::string_view key);

class TWebCheck {
 public:
  using DoneHandler = std::function<void(const std::vector<std::string>& lines)>;
  using FailHandler = std::function<void(const std::string& reason)>;

  // Starts the fetch of `url` at once, from `bound_to_ip` when not empty. Exactly one handler
  // runs on the fetch thread when the fetch ends: `on_done` with the answer's lines, or
  // `on_fail` when the request fails (or `on_done` throws). Neither runs after a stop request.
  TWebCheck(std::string url, std::string bound_to_ip, DoneHandler on_done, FailHandler on_fail);
  // Aborts a fetch under way and waits for the thread, handler included.
  ~TWebCheck();
  TWebCheck(const TWebCheck&) = delete;
  TWebCheck& operator=(const TWebCheck&) = delete;

  // True once the handler has returned (or the thread ended without one).
  bool Finished() const { return finished_; }

 private:
  void Run(std::stop_token stop);

  const std::string url_;
  const std::string bound_to_ip_;
  const DoneHandler on_done_;
  const FailHandler on_fail_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: it starts once everything it reads exists
};

}  // namespace app
