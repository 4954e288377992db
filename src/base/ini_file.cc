#include "base/ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/server_functions.h"

namespace base {
namespace {

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// "[name]" -> name; false for any other line.
bool SectionName(std::string_view line, std::string_view& name) {
  line = TrimView(line);
  if (line.size() < 2 || line.front() != '[') return false;
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  name = TrimView(line.substr(1, close - 1));
  return true;
}

// "key=value" -> key, value (both trimmed); false for comments and lines without '='.
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view trimmed = TrimView(line);
  if (trimmed.empty() || trimmed.front() == ';') return false;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = TrimView(line.substr(0, eq));
  value = TrimView(line.substr(eq + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return !key.empty();
}

// The text after '=' that reads back as `value`. Reads trim blanks and drop one pair of matching
// quotes, as the profile functions do; a value that either would change is written in double
// quotes, and every other value bare, as files have always held it.
std::string EncodeValue(std::string_view value) {
  if (value.empty()) return std::string();
  const bool blank_at_end = static_cast<unsigned char>(value.front()) <= ' ' ||
                            static_cast<unsigned char>(value.back()) <= ' ';
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                      value.back() == value.front();
  if (!blank_at_end && !quoted) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

}  // namespace

bool IniFile::Open(const std::string& path) {
  path_ = path;
  lines_.clear();
  found_header_ = kNone;
  dirty_ = false;
  refused_ = true;
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    refused_ = false;
    return true;
  }
  // A folder, device or pipe is no configuration file, and renaming over it on the first
  // Flush would destroy it.
  if (ec || status.type() != std::filesystem::file_type::regular) return false;
  std::string content;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t lf = content.find('\n', start);
      if (lf == std::string::npos) lf = content.size();
      lines_.emplace_back(content, start, lf - start);
      start = lf + 1;
    }
  } catch (const std::bad_alloc&) {
    lines_.clear();  // larger than memory allows: unreadable, and so never written
    return false;
  }
  refused_ = false;
  return true;
}

bool IniFile::FindSection(std::string_view section, Range& range) const {
  std::string_view name;
  // The section found last is looked at first: a server's start reads and writes its thirteen
  // keys in a row, and a file of a thousand sections would otherwise be scanned each time.
  if (found_header_ < lines_.size() && SectionName(lines_[found_header_], name) &&
      SameText(name, section)) {
    range.header = found_header_;
    range.end = found_header_ + 1;
    while (range.end < lines_.size() && !SectionName(lines_[range.end], name)) ++range.end;
    return true;
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (SectionName(lines_[i], name) && SameText(name, section)) {
      found_header_ = i;
      range.header = i;
      range.end = i + 1;
      while (range.end < lines_.size() && !SectionName(lines_[range.end], name)) ++range.end;
      return true;
    }
  }
  return false;
}

std::size_t IniFile::FindKey(const Range& range, std::string_view key) const {
  for (std::size_t i = range.header + 1; i < range.end; ++i) {
    std::string_view k, v;
    if (KeyValue(lines_[i], k, v) && SameText(k, key)) return i;
  }
  return std::string::npos;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  Range range;
  if (!FindSection(section, range)) return std::string(default_value);
  std::size_t at = FindKey(range, key);
  if (at == std::string::npos) return std::string(default_value);
  std::string_view k, v;
  KeyValue(lines_[at], k, v);
  return std::string(v);
}

bool IniFile::ParseInteger(std::string_view text, std::int32_t& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (base == 16) {
    // Hexadecimal covers the full 32-bit pattern: 0xFFFFFFFF is -1.
    if (magnitude > 0xFFFFFFFFull) return false;
    auto bits =
        static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude)));
    value = static_cast<std::int32_t>(negative ? -bits : bits);
    return !(negative && bits == std::numeric_limits<std::int32_t>::min());
  }
  std::int64_t signed_value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (magnitude > 0x80000000ull || signed_value > std::numeric_limits<std::int32_t>::max() ||
      signed_value < std::numeric_limits<std::int32_t>::min()) {
    return false;
  }
  value = static_cast<std::int32_t>(signed_value);
  return true;
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t default_value) const {
  std::int32_t value = 0;
  return ParseInteger(ReadString(section, key, ""), value) ? value : default_value;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
  return ReadInteger(section, key, default_value ? 1 : 0) != 0;
}

bool IniFile::SectionExists(std::string_view section) const {
  Range range;
  return FindSection(section, range);
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  Range range;
  return FindSection(section, range) && FindKey(range, key) != std::string::npos;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  Range range;
  if (!FindSection(section, range)) return keys;
  for (std::size_t i = range.header + 1; i < range.end; ++i) {
    std::string_view k, v;
    if (KeyValue(lines_[i], k, v)) keys.emplace_back(k);
  }
  return keys;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // Line breaks inside a value would split it into lines that read back differently.
  std::string clean(value);
  for (char& c : clean) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string line = std::string(key) + "=" + EncodeValue(clean);
  Range range;
  if (!FindSection(section, range)) {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(line);
    dirty_ = true;
    return;
  }
  std::size_t at = FindKey(range, key);
  if (at != std::string::npos) {
    // Each start writes every key back; a line that already reads as this value is kept as
    // the operator wrote it, and a file that already says it all is not rewritten.
    std::string_view k, v;
    if (!KeyValue(lines_[at], k, v) || v != clean) {
      lines_[at] = line;
      dirty_ = true;
    }
    return;
  }
  dirty_ = true;
  // After the section's last non-blank line, so blank separators stay between sections.
  std::size_t insert_at = range.end;
  while (insert_at > range.header + 1 && TrimView(lines_[insert_at - 1]).empty()) --insert_at;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), line);
  if (found_header_ != kNone && insert_at <= found_header_) ++found_header_;
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  Range range;
  if (!FindSection(section, range)) return;
  std::size_t at = FindKey(range, key);
  if (at == std::string::npos) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at));
  if (found_header_ != kNone && at < found_header_) --found_header_;
  dirty_ = true;
}

void IniFile::EraseSection(std::string_view section) {
  Range range;
  while (FindSection(section, range)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(range.header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(range.end));
    found_header_ = kNone;
    dirty_ = true;
  }
}

bool IniFile::Flush() {
  if (refused_) return false;
  if (!dirty_) return true;
  std::string content;
  for (const std::string& line : lines_) content.append(line).append("\n");
  if (!WriteFileAtomically(path_, content)) return false;
  dirty_ = false;
  return true;
}

}  // namespace base
