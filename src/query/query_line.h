// The query console's line syntax: a stream reader that cuts received bytes into command lines,
// the match of a line against a command word, and the parameter split. Pure functions and a value-type
// reader with one owner (the connection's thread); nothing here locks or allocates beyond the
// current line.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace query {

// Longest accepted line, without its LF (and the CR before it). A peer that sends more without
// an LF would otherwise make the server buffer without end.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

struct LineEvent {
  enum class Kind : unsigned char {
    kLine,      // `text` holds one non-empty line, LF and a CR just before it removed
    kOverlong,  // a line passed kMaxLineLength; it is dropped up to and including its LF
  };
  Kind kind = Kind::kLine;
  std::string text;
};

// Lines are ended by LF; a CR directly before the LF is removed; empty lines are skipped. Input
// is pulled line by line, so the caller decides when to handle the next one (and can stop while
// its output is backed up): Append only when Next has returned nothing, which keeps the held
// input at one read's worth plus one line.
class LineReader {
 public:
  void Append(std::span<const char> bytes);
  // The next complete line or overlong notice, or nothing until more input arrives. An overlong
  // line is reported once, as soon as it passes the limit.
  std::optional<LineEvent> Next();
  // Appended bytes that Next has not looked at yet.
  bool HasUnreadInput() const { return position_ < input_.size(); }

 private:
  std::string input_;
  std::size_t position_ = 0;
  std::string line_;         // the line being gathered: at most kMaxLineLength + 1 bytes
  bool discarding_ = false;  // inside an overlong line, waiting for its LF
};

// The parameter text when `line` is the command `word` (lower case): the whole line equals the
// word, or the word is followed in the line by one space (ASCII case ignored in the word). So "SL"
// is "sl", "msgall x" is no "msg", and "sl" followed by a TAB is no command. A view into `line`.
std::optional<std::string_view> MatchWord(std::string_view line, std::string_view word);

// The parameter text split at every space, empty pieces dropped. Views into `text`.
std::vector<std::string_view> SplitParameters(std::string_view text);

}  // namespace query
