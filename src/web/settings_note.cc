#include "web/settings_note.h"

#include <map>
#include <utility>

#include "base/mutex.h"

namespace web {
namespace {

struct Notes {
  base::Mutex mutex;
  std::map<std::string, SettingsNote, std::less<>> by_server GUARDED_BY(mutex);
};

Notes& TheNotes() {
  static Notes notes;
  return notes;
}

std::string Players(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " player" : " players");
}

}  // namespace

void RecordSettingsNote(std::string_view server_id, SettingsNote note) {
  Notes& notes = TheNotes();
  base::MutexLock lock(notes.mutex);
  notes.by_server.insert_or_assign(std::string(server_id), std::move(note));
}

std::optional<SettingsNote> LastSettingsNote(std::string_view server_id) {
  Notes& notes = TheNotes();
  base::MutexLock lock(notes.mutex);
  const auto it = notes.by_server.find(server_id);
  if (it == notes.by_server.end()) return std::nullopt;
  return it->second;
}

std::string SettingsNoteText(std::string_view server_id) {
  const std::optional<SettingsNote> note = LastSettingsNote(server_id);
  if (!note) return {};
  const std::string lead = "Settings saved at " + note->time + " by " + note->user_name + ": ";
  if (note->restarted) {
    return lead + "the server was restarted" +
           (note->players == 0 ? " with nobody connected."
                               : ", which disconnected " + Players(note->players) + ".");
  }
  return lead + "applied to new logins without a restart; " + Players(note->players) +
         " stayed connected.";
}

}  // namespace web
