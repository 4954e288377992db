/*
 * Runs operator actions in two steps, a question and then a confirmation. AskOperatorAction checks
 * the form against the live server (Check), stores the action as text in the session (Keep) and
 * shows a yes/no box. The box's yes goes to RunOperatorAction, which takes the stored action out
 * with TakeKept so that one question runs at most once. RunOperatorAction then refuses the action
 * if it is too old, meant for another server, or if its player or channel has changed. Otherwise
 * Perform carries it out through host::ServerDirectory and an audit line is written. The session
 * values in kKeptValues are the only state passed between the two requests.
 */
#include "web/operator_commands.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/server_functions.h"
#include "host/server_directory.h"
#include "web/templates.h"

namespace web {
namespace {

constexpr std::string_view kCategory = "WEBINTERFACE";
// The titles of the error and ok boxes, and the page each box leads back to.
constexpr std::string_view kErrorTitle = "error occured";
constexpr std::string_view kOkTitle = "operation successfully";
constexpr std::string_view kPlayersPage = "index.html#players";
// The protocol's text fields: a kick's reason holds 29 characters, a message 255.
constexpr std::size_t kReasonLength = 29;
constexpr std::size_t kMessageLength = 255;

// Each action is looked up by its form word in kActions; the switches in Question and Perform
// cover every value.
enum class Action {
  kKick,
  kKickFromChannel,
  kMove,
  kMessagePlayer,
  kMessageChannel,
  kMessageServer
};

// One row per action: its word in the form and in the session, and what it needs.
struct ActionRow {
  std::string_view word;
  Action action;
  bool needs_player;
  bool needs_channel;
  bool needs_text;
};
// FindAction walks this table. Its flags decide what Check demands, what RunOperatorAction checks
// again before acting, and how much text is kept. "move" needs both a player and a channel,
// "message_server" needs only text, and the two kicks need only a player.
constexpr ActionRow kActions[] = {
    {"kick", Action::kKick, true, false, false},
    {"kick_channel", Action::kKickFromChannel, true, false, false},
    {"move", Action::kMove, true, true, false},
    {"message", Action::kMessagePlayer, true, false, true},
    {"message_channel", Action::kMessageChannel, false, true, true},
    {"message_server", Action::kMessageServer, false, false, true},
};

// The session values that keep an asked action until its "yes" (or the next question).
constexpr std::string_view kActionValue = "OPERATOR_ACTION";
constexpr std::string_view kServerValue = "OPERATOR_SERVER";
constexpr std::string_view kPlayerValue = "OPERATOR_PLAYER";
constexpr std::string_view kNickValue = "OPERATOR_NICK";
constexpr std::string_view kChannelValue = "OPERATOR_CHANNEL";
constexpr std::string_view kTextValue = "OPERATOR_TEXT";
constexpr std::string_view kAskedValue = "OPERATOR_ASKED";  // steady-clock seconds
// TakeKept removes every name listed here, and IsOperatorSessionValue recognises exactly these
// names.
constexpr std::string_view kKeptValues[] = {kActionValue,  kServerValue, kPlayerValue, kNickValue,
                                            kChannelValue, kTextValue,   kAskedValue};
// A "yes" answers the question it was shown with, not one left in the session long ago (a box
// page in the history, a tab left open): after this it must be asked again.
constexpr std::chrono::seconds kAnswerWithin{300};

// The steady clock is used so that a change of wall-clock time cannot make a question look younger
// or older. The value is stored in the session as decimal text.
std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The match ignores case, through SameText. An unknown or empty word gives nullptr.
const ActionRow* FindAction(std::string_view word) {
  for (const ActionRow& row : kActions) {
    if (base::SameText(row.word, word)) return &row;
  }
  return nullptr;
}

// Only the whole text as one number counts. "12" gives 12, while "12x", "" and "+12" give nothing.
// A value out of range for Int, such as "4294967296" for std::uint32_t, also gives nothing,
// because from_chars reports an error.
template <typename Int>
std::optional<Int> ParseId(std::string_view text) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Used only in audit lines: the name or text as PrintableForLog gives it for 80, wrapped in single
// quotes.
std::string Quoted(std::string_view text) { return "'" + base::PrintableForLog(text, 80) + "'"; }

// An action as asked and kept: what it does, to whom, where, with which text.
struct Asked {
  // Stays null until Check finds the action; the other fields are filled only as far as the action
  // needs them.
  const ActionRow* row = nullptr;
  std::string server_id;
  std::uint32_t player = 0;
  std::string nick;
  std::string player_channel;  // the channel the player is in when asked
  std::int32_t channel = 0;
  std::string channel_name;
  std::string text;
  std::int64_t asked_at = 0;  // SteadySeconds() of the question
};

// The player `id` as the server has it now: logged in and not leaving.
std::optional<host::PlayerView> FindPlayer(const host::ServerDirectory& directory,
                                           const host::ServerKey& key, std::uint32_t id) {
  const auto players = directory.Players(key);
  if (!players) return std::nullopt;
  for (const host::PlayerView& player : *players) {
    if (player.player_id == id && player.logged_in && !player.leaving) return player;
  }
  return std::nullopt;
}

std::optional<host::ChannelView> FindChannel(const host::ServerDirectory& directory,
                                             const host::ServerKey& key, std::int32_t id) {
  // A linear search by id; no list from Channels means no channel.
  const auto channels = directory.Channels(key);
  if (!channels) return std::nullopt;
  for (const host::ChannelView& channel : *channels) {
    if (channel.id == id) return channel;
  }
  return std::nullopt;
}

// Checks the form against the server as it is: the reason it cannot be asked, or nothing.
std::optional<std::string> Check(const ParamList& form, const std::string& server_id,
                                 Asked& asked) {
  // The checks run in order: action, player, the move's own-channel case, channel, text. The first
  // failure returns its reason, leaving `asked` partly filled; both callers then drop it.
  asked.row = FindAction(form.Get("action"));
  if (!asked.row) return "no such action";
  asked.server_id = server_id;
  const host::ServerDirectory directory;
  const host::ServerKey key{server_id};
  if (asked.row->needs_player) {
    const std::optional<std::uint32_t> id = ParseId<std::uint32_t>(form.Get("player"));
    const std::optional<host::PlayerView> player =
        id ? FindPlayer(directory, key, *id) : std::nullopt;
    if (!player) return "that player is not on the server (it may have left)";
    asked.player = player->player_id;
    asked.nick = player->nick_name;
    asked.player_channel = player->channel_name;
    if (asked.row->action == Action::kMove) {
      const std::optional<std::int32_t> target = ParseId<std::int32_t>(form.Get("channel"));
      // Moving a player to the channel they are in is refused here. A "channel" that does not
      // parse falls through to the channel check below, which refuses it too.
      if (target && *target == player->channel_id) {
        return asked.nick + " is in that channel already";
      }
    }
  }
  if (asked.row->needs_channel) {
    const std::optional<std::int32_t> id = ParseId<std::int32_t>(form.Get("channel"));
    const std::optional<host::ChannelView> channel =
        id ? FindChannel(directory, key, *id) : std::nullopt;
    if (!channel) return "that channel does not exist (it may have been deleted)";
    asked.channel = channel->id;
    asked.channel_name = channel->name;
  }
  // The text is trimmed first, so "   " counts as an empty message. A message keeps at most 255
  // chars. Any other action keeps the first 29 as its reason, so a 40-char kick reason is cut to
  // 29.
  const std::string text = base::Trim(form.Get("text"));
  if (asked.row->needs_text && text.empty()) return "the message is empty";
  asked.text = text.substr(0, asked.row->needs_text ? kMessageLength : kReasonLength);
  return std::nullopt;
}

// A kick mentions its reason only when one was given. A message to the server names the server by
// its display name, while audit lines use its id.
std::string Question(const Asked& a, std::string_view server_name) {
  switch (a.row->action) {
    case Action::kKick:
      return base::FormatArgs("you really want to kick %1 from the server", {a.nick}) +
             (a.text.empty() ? "" : " (reason: " + a.text + ")");
    case Action::kKickFromChannel:
      return base::FormatArgs(
                 "you really want to kick %1 out of the channel %2 into the default "
                 "channel",
                 {a.nick, a.player_channel}) +
             (a.text.empty() ? "" : " (reason: " + a.text + ")");
    case Action::kMove:
      return base::FormatArgs("you really want to move %1 from %2 to %3",
                              {a.nick, a.player_channel, a.channel_name});
    case Action::kMessagePlayer:
      return base::FormatArgs("you really want to send %1 the message: %2", {a.nick, a.text});
    case Action::kMessageChannel:
      return base::FormatArgs("you really want to send the players in %1 the message: %2",
                              {a.channel_name, a.text});
    case Action::kMessageServer:
      return base::FormatArgs("you really want to send every player on %1 the message: %2",
                              {server_name, a.text});
  }
  return {};
}

// Overwrites whatever an earlier question left, so a session holds at most one pending action. The
// channel name and the player's current channel are not stored; RunOperatorAction reads the
// channel name again from the server.
void Keep(Session& session, const Asked& a) {
  session.Update([&](ParamList& values) {
    values.Set(kActionValue, std::string(a.row->word));
    values.Set(kServerValue, a.server_id);
    values.Set(kPlayerValue, std::to_string(a.player));
    values.Set(kNickValue, a.nick);
    values.Set(kChannelValue, std::to_string(a.channel));
    values.Set(kTextValue, a.text);
    values.Set(kAskedValue, std::to_string(SteadySeconds()));
  });
}

// The kept action, taken out of the session: a "yes" runs it once.
std::optional<Asked> TakeKept(Session& session) {
  // All kept values are removed in the same Update, even when the action word is unreadable. A
  // second "yes" therefore finds nothing. Numbers that do not parse come back as 0.
  std::optional<Asked> kept;
  session.Update([&](ParamList& values) {
    if (const ActionRow* row = FindAction(values.Get(kActionValue))) {
      Asked a;
      a.row = row;
      a.server_id = values.Get(kServerValue);
      a.player = ParseId<std::uint32_t>(values.Get(kPlayerValue)).value_or(0);
      a.nick = values.Get(kNickValue);
      a.channel = ParseId<std::int32_t>(values.Get(kChannelValue)).value_or(0);
      a.text = values.Get(kTextValue);
      a.asked_at = ParseId<std::int64_t>(values.Get(kAskedValue)).value_or(0);
      kept = std::move(a);
    }
    for (std::string_view name : kKeptValues) values.Remove(name);
  });
  return kept;
}

// result is tested as a bool and its reason is shown when the action failed; done_text and change
// are used only on success.
struct Outcome {
  host::DirectoryResult result;
  std::string done_text;  // the box's text when done
  std::string change;     // the audit line's change
};

// The text is the kick's reason for the two kicks, and it is ignored for a move. A private message
// casts the unsigned player id to the std::int32_t that TextTarget holds. A message to the whole
// server passes an empty target.
Outcome Perform(const Asked& a, const host::ServerKey& key) {
  host::ServerDirectory directory;
  const std::string player = Quoted(a.nick) + " (id " + std::to_string(a.player) + ")";
  const std::string on = " on " + a.server_id;
  const std::string reason = a.text.empty() ? "" : " (reason " + Quoted(a.text) + ")";
  switch (a.row->action) {
    case Action::kKick:
      return {directory.KickFromServer(key, a.player, a.text),
              base::FormatArgs("%1 was kicked from the server", {a.nick}),
              "kicked player " + player + " from " + a.server_id + reason};
    case Action::kKickFromChannel:
      return {directory.KickFromChannel(key, a.player, a.text),
              base::FormatArgs("%1 was kicked into the default channel", {a.nick}),
              "kicked player " + player + on + " from its channel" + reason};
    case Action::kMove:
      return {directory.MoveToChannel(key, a.player, a.channel),
              base::FormatArgs("%1 was moved to %2", {a.nick, a.channel_name}),
              "moved player " + player + on + " to channel " + Quoted(a.channel_name) + " (id " +
                  std::to_string(a.channel) + ")"};
    case Action::kMessagePlayer:
      return {
          directory.SendMessage(
              key, a.text, {host::TextTarget::Kind::kPlayer, static_cast<std::int32_t>(a.player)}),
          base::FormatArgs("the message was sent to %1", {a.nick}),
          "message to player " + player + on + ": " + Quoted(a.text)};
    case Action::kMessageChannel:
      return {directory.SendMessage(key, a.text, {host::TextTarget::Kind::kChannel, a.channel}),
              base::FormatArgs("the message was sent to the players in %1", {a.channel_name}),
              "message to the players of channel " + Quoted(a.channel_name) + on + ": " +
                  Quoted(a.text)};
    case Action::kMessageServer:
      return {directory.SendMessage(key, a.text, {}),
              "the message was sent to every player of the server",
              "message to the players of " + a.server_id + ": " + Quoted(a.text)};
  }
  return {};
}

// Every refusal after the question is audited with what was attempted, then shown to the operator
// in an error box that leads back to the players page.
void Refuse(const WebRequest& request, WebResponse& response, std::string_view attempt,
            std::string_view reason) {
  base::LogAuditRefusal(kCategory, request.auth->user_name, request.peer_address,
                        std::string(attempt) + ": " + std::string(reason));
  DisplayError(response, kErrorTitle, reason, kPlayersPage);
}

}  // namespace

void AskOperatorAction(WebRequest& request, WebResponse& response) {
  const std::string& server_id = request.auth->server_id;
  const std::optional<host::ServerSummary> server =
      host::ServerDirectory().Find(host::ServerKey{server_id});
  // An unknown server is reported before the session is touched.
  if (!server)
    return DisplayError(response, kErrorTitle, "your selected server is invalid", "index.html");
  Asked asked;
  if (const std::optional<std::string> refusal = Check(request.params, server_id, asked)) {
    // Nothing is kept: a "yes" left from an earlier question cannot run after this one failed.
    TakeKept(*request.session);
    DisplayError(response, kErrorTitle, *refusal, kPlayersPage);
    return;
  }
  Keep(*request.session, asked);
  DisplayChoice(response, "please choose", Question(asked, server->name), "OPERATOR_ACTION.CXCMD",
                kPlayersPage, "yes", "no");
}

void RunOperatorAction(WebRequest& request, WebResponse& response) {
  std::optional<Asked> kept = TakeKept(*request.session);
  if (!kept) {
    DisplayError(response, kErrorTitle,
                 "nothing to confirm: the action was done or replaced by another question",
                 kPlayersPage);
    return;
  }
  // For example, "kick on server_cfg Test for 'Bo'"; only actions that need a player name one.
  const std::string attempt = std::string(kept->row->word) + " on " + kept->server_id +
                              (kept->row->needs_player ? " for " + Quoted(kept->nick) : "");
  // 300 seconds. An asked time that was stored as "0", as the test does, is refused here.
  if (SteadySeconds() - kept->asked_at > kAnswerWithin.count()) {
    return Refuse(request, response, attempt,
                  "the question is older than five minutes: ask for the action again");
  }
  // The rights of this request decide: a session that switched servers since the question (or
  // lost its rights there) cannot run it on the server it asked about.
  if (kept->server_id != request.auth->server_id) {
    return Refuse(request, response, attempt,
                  "the action was asked for another server than the one you manage now");
  }
  const host::ServerKey key{kept->server_id};
  // The nick is compared as well as the id, so a different player who got the same id is not acted
  // on.
  if (kept->row->needs_player) {
    // Player ids start again with a restart: the same id must still be the same player.
    const std::optional<host::PlayerView> player =
        FindPlayer(host::ServerDirectory(), key, kept->player);
    if (!player || player->nick_name != kept->nick) {
      return Refuse(request, response, attempt,
                    base::FormatArgs("%1 is no longer on the server", {kept->nick}));
    }
  }
  if (kept->row->needs_channel) {
    const std::optional<host::ChannelView> channel =
        FindChannel(host::ServerDirectory(), key, kept->channel);
    if (!channel) {
      return Refuse(request, response, attempt, "that channel no longer exists");
    }
    // The stored channel id is kept, but the name is refreshed so that the box and the audit line
    // show the channel's current name.
    kept->channel_name = channel->name;
  }
  const Outcome outcome = Perform(*kept, key);
  // A failure reported by the server is refused and audited as a refusal, so no success line is
  // written for it.
  if (!outcome.result) return Refuse(request, response, attempt, outcome.result.reason);
  base::LogAudit(kCategory, request.auth->user_name, request.peer_address, outcome.change);
  DisplayOk(response, kOkTitle, outcome.done_text, kPlayersPage);
}

// Names match regardless of case, so "operator_text" counts.
bool IsOperatorSessionValue(std::string_view name) {
  for (std::string_view kept : kKeptValues) {
    if (base::SameText(name, kept)) return true;
  }
  return false;
}

}  // namespace web
