// A Windows-style ini file read and written by key. Section and key names compare without
// regard to ASCII case; lines the program does not use (other sections, keys, comments, even
// garbage) are kept unchanged when the file is written back. Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class IniFile {
 public:
  // Loads `path`. A missing file reads as empty and is created by the first Flush. False when
  // the path exists but is not a regular file (a folder, a device, a pipe) or cannot be read
  // whole; the object is then empty and refuses to Flush, so that a file it could not read is
  // never replaced by one that lacks the operator's settings. There is no size limit: the file
  // is the operator's own.
  bool Open(const std::string& path);
  const std::string& Path() const { return path_; }

  // Values are trimmed of surrounding blanks and lose one pair of matching surrounding quotes,
  // as the profile functions do. Callers whose keys are not trimmed get back exactly what
  // WriteString stored, leading and trailing blanks included.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // Decimal, or hexadecimal after "0x"/"0X", in 32-bit range; anything else gives the default.
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t default_value) const;
  // Read as an integer: 0 is false, anything else true.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Key names of a section, in file order.
  std::vector<std::string> ReadSection(std::string_view section) const;

  // Stores `value` so that ReadString returns it unchanged: bare when it reads back as it
  // stands, else in double quotes. Line breaks become blanks (a value is one line).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

  // Writes the file when it changed: to a temporary file in the same folder, flushed to disk,
  // then renamed over the old one, so a crash leaves the old file or the new one. False on error
  // and after a failed Open (nothing is written then).
  bool Flush();

  // Parses a ini integer the way reads do; false when `text` is not one.
  static bool ParseInteger(std::string_view text, std::int32_t& value);

 private:
  struct Range {
    std::size_t header;  // index of the "[section]" line
    std::size_t end;     // one past the section's last line
  };
  bool FindSection(std::string_view section, Range& range) const;
  // Index of the key's line inside `range`, or npos.
  std::size_t FindKey(const Range& range, std::string_view key) const;

  std::string path_;
  std::vector<std::string> lines_;  // raw lines without their line feed
  // The header line of the section FindSection found last (kNone: none), kept right as lines
  // are inserted and erased before it; only the first section of a name is ever remembered.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  mutable std::size_t found_header_ = kNone;
  bool dirty_ = false;
  bool refused_ = false;  // the last Open failed: the file on disk is not what lines_ holds
};

}  // namespace base
