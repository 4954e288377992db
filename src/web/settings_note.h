// What the last settings change from the web administration did to each server, so that the
// status page can say whether the server was restarted (and how many players that disconnected)
// or the change was applied to new logins with everyone kept. Kept in memory for the process's
// life. Any thread; its own leaf lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace web {

struct SettingsNote {
  std::string time;       // local time of the change, "hh:nn:ss"
  std::string user_name;  // who changed it
  bool restarted = false;
  std::size_t players = 0;  // players disconnected by the restart, or kept without one
};

void RecordSettingsNote(std::string_view server_id, SettingsNote note);
std::optional<SettingsNote> LastSettingsNote(std::string_view server_id);
// The note as the status page shows it; empty without one.
std::string SettingsNoteText(std::string_view server_id);

}  // namespace web
