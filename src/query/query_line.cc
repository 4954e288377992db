#include "query/query_line.h"

#include <cstring>

namespace query {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` begins with `word` (lower case), ASCII case ignored in `text`.
bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (LowerAscii(text[i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

void LineReader::Append(std::span<const char> bytes) {
  if (position_ == input_.size()) {
    input_.clear();
    position_ = 0;
  } else if (position_ > 0) {
    input_.erase(0, position_);
    position_ = 0;
  }
  input_.append(bytes.data(), bytes.size());
}

std::optional<LineEvent> LineReader::Next() {
  while (position_ < input_.size()) {
    const char* start = input_.data() + position_;
    const std::size_t available = input_.size() - position_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) : available;

    if (discarding_) {
      position_ += lf != nullptr ? take + 1 : take;
      if (lf != nullptr) discarding_ = false;
      continue;
    }
    // One byte beyond the limit is held back for the CR that may end the line.
    if (take > kMaxLineLength + 1 - line_.size()) {
      line_.clear();
      position_ += lf != nullptr ? take + 1 : take;
      discarding_ = lf == nullptr;
      return LineEvent{LineEvent::Kind::kOverlong, {}};
    }
    line_.append(start, take);
    position_ += take;
    if (lf == nullptr) break;
    ++position_;  // the LF

    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineLength) return LineEvent{LineEvent::Kind::kOverlong, {}};
    if (!line.empty()) return LineEvent{LineEvent::Kind::kLine, std::move(line)};
  }
  return std::nullopt;
}

std::optional<std::string_view> MatchWord(std::string_view line, std::string_view word) {
  if (!StartsWithWord(line, word)) return std::nullopt;
  if (line.size() == word.size()) return std::string_view();
  if (line[word.size()] == ' ') return line.substr(word.size() + 1);
  return std::nullopt;
}

std::vector<std::string_view> SplitParameters(std::string_view text) {
  std::vector<std::string_view> parameters;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(' ', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) parameters.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parameters;
}

}  // namespace query
