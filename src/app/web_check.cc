#include "app/web_check.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/server_functions.h"
#include "web/http_client.h"

namespace app {
namespace {

// An IP-echo answer is a few short lines; anything much longer is not one.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

bool StartsWithBreakTag(std::string_view text) {
  return text.size() >= 4 && base::SameText(text.substr(0, 4), "<br>");
}

}  // namespace

std::vector<std::string> SplitAnswerLines(std::string_view answer) {
  std::vector<std::string> lines;
  std::string current;
  auto end_line = [&] {
    std::string line = base::Trim(current);
    if (!line.empty()) lines.push_back(std::move(line));
    current.clear();
  };
  for (std::size_t i = 0; i < answer.size();) {
    if (answer[i] == '\r' || answer[i] == '\n') {
      end_line();
      ++i;
    } else if (StartsWithBreakTag(answer.substr(i))) {
      end_line();
      i += 4;
    } else {
      current += answer[i++];
    }
  }
  end_line();
  return lines;
}

std::optional<std::string> ValueOfKey(const std::vector<std::string>& lines, std::string_view key) {
  for (const std::string& line : lines) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (base::SameText(base::Trim(std::string_view(line).substr(0, equals)), key)) {
      return base::Trim(std::string_view(line).substr(equals + 1));
    }
  }
  return std::nullopt;
}

TWebCheck::TWebCheck(std::string url, std::string bound_to_ip, DoneHandler on_done,
                     FailHandler on_fail)
    : url_(std::move(url)),
      bound_to_ip_(std::move(bound_to_ip)),
      on_done_(std::move(on_done)),
      on_fail_(std::move(on_fail)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

TWebCheck::~TWebCheck() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TWebCheck::Run(std::stop_token stop) {
  std::string reason;
  try {
    web::HttpClient client(bound_to_ip_, stop);
    web::HttpResult result = client.Get(url_, kMaxAnswerBytes);
    if (stop.stop_requested()) {
      finished_ = true;
      return;
    }
    if (result.ok) {
      on_done_(SplitAnswerLines(result.body));
      finished_ = true;
      return;
    }
    reason = result.error;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  try {
    if (!stop.stop_requested()) on_fail_(reason);
  } catch (...) {
    // The handler reports for itself; a thread must not end in std::terminate.
  }
  finished_ = true;
}

}  // namespace app
