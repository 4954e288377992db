// The console's line reader, command matching and dispatch against arbitrary input. The first
// byte picks the size of the pieces the rest arrives in: whatever the split, the reader must
// yield the same events as for the input in one piece, never a line longer than the limit or
// holding an LF, and the session (with no server and no database) must answer every line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/login_throttle.h"
#include "query/query_line.h"
#include "query/query_session.h"

namespace {

std::vector<query::LineEvent> Read(std::string_view input, std::size_t piece) {
  query::LineReader reader;
  std::vector<query::LineEvent> events;
  for (std::size_t i = 0; i < input.size(); i += piece) {
    const std::string_view part = input.substr(i, piece);
    reader.Append(std::span<const char>(part.data(), part.size()));
    while (auto event = reader.Next()) events.push_back(std::move(*event));
  }
  return events;
}

bool Same(const std::vector<query::LineEvent>& a, const std::vector<query::LineEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<query::LineEvent> events = Read(input, piece);
  if (!Same(events, Read(input, input.size() + 1))) std::abort();

  static base::LoginGuard guard;
  query::QuerySession session("127.0.0.1", guard);
  std::string out;
  for (const query::LineEvent& event : events) {
    if (event.kind != query::LineEvent::Kind::kLine) continue;
    if (event.text.empty() || event.text.size() > query::kMaxLineLength ||
        event.text.find('\n') != std::string::npos) {
      std::abort();
    }
    // At most one command's word fits a line; its parameters split into non-empty words.
    int matches = 0;
    for (const query::QuerySession::CommandRow& row : query::QuerySession::Commands()) {
      const std::optional<std::string_view> parameters = query::MatchWord(event.text, row.word);
      if (!parameters) continue;
      ++matches;
      for (std::string_view p : query::SplitParameters(*parameters)) {
        if (p.empty() || p.find(' ') != std::string_view::npos) std::abort();
      }
    }
    if (matches > 1) std::abort();
    out.clear();
    if (!session.HandleLine(event.text, out)) break;  // "quit"
    // Every reply is whole lines; a peer's CR or LF never splits one.
    if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)) {
      std::abort();
    }
  }
  return 0;
}
