// Handlers that list, inspect, message, start, stop, add and configure virtual servers, each
// through host::ServerDirectory: a snapshot or an operation per call, no lock held between.
#include <algorithm>
#include <string>

#include "base/ini_file.h"
#include "base/log.h"
#include "base/server_functions.h"
#include "query/query_session.h"

namespace query {
namespace {

// The largest value a uint16_t holds, so the cast in SetVariable keeps any value that passed the
// range check.
constexpr std::int32_t kMaxUsersLimit = 65535;
// How much of a message text or a set value the audit trail keeps.
constexpr std::size_t kAuditTextLength = 80;

// Appends each field followed by one TAB.
class Row {
 public:
  // A std::string argument would select this template over the string_view overload and fail in
  // std::to_string. That is why the handlers wrap string fields and literals in std::string_view.
  template <typename T>
  Row& operator<<(const T& number) {
    text_ += std::to_string(number);
    text_ += '\t';
    return *this;
  }
  Row& operator<<(std::string_view text) {
    text_ += text;
    text_ += '\t';
    return *this;
  }
  // The last field of a channel row goes without a TAB.
  Row& Last(std::string_view text) {
    text_ += text;
    return *this;
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Joins words from index `first` with single spaces, and puts one space before the first word too
// when leading_space is set: {"servername", "My", "Server"} from 1 gives " My Server". The
// original spacing is gone, since SplitParameters already merged runs of spaces, and a `first`
// past the end gives an empty text.
std::string JoinWords(const std::vector<std::string_view>& words, std::size_t first,
                      bool leading_space) {
  std::string text;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (leading_space || i > first) text += ' ';
    text += words[i];
  }
  return text;
}

// Peer text quoted in an audit line: cut short, control bytes as '?'.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"" + base::PrintableForLog(text, kAuditTextLength);
  // "..." marks that the text was cut to kAuditTextLength characters.
  if (text.size() > kAuditTextLength) quoted += "...";
  return quoted + "\"";
}

}  // namespace

bool QuerySession::ServerList(Call& call) {
  const std::vector<host::ServerSummary> running = directory_.Servers();
  // Lines follow servers_ order, and each gives the current port of that instance; an instance no
  // longer running gives no line.
  for (const host::ServerSummary& known : servers_) {
    for (const host::ServerSummary& now : running) {
      if (now.instance == known.instance) call.reply.Line(std::to_string(now.port));
    }
  }
  call.reply.Ok();
  return true;
}

bool QuerySession::PlayerList(Call& call) {
  const std::optional<std::vector<host::PlayerView>> players = directory_.Players(call.server);
  // An empty result means the server stopped after Run resolved it; returning false makes Run
  // resolve once more.
  if (!players) return false;
  for (const host::PlayerView& p : *players) {
    // The address only for a logged-in console.
    std::string_view address = "0.0.0.0";
    if (logged_in_ && !p.address.empty()) address = p.address;
    Row row;
    // Every field, the login name included, is followed by a TAB, so each player row ends in a
    // TAB.
    row << p.player_id << p.channel_id << p.packets_sent << p.bytes_sent << p.packets_received
        << p.bytes_received << p.loss << static_cast<std::uint16_t>(p.round_trip_ms)
        << p.connected_seconds << p.idle_seconds << p.channel_privileges << p.server_privileges
        << p.player_flags << address << std::string_view(p.nick_name)
        << std::string_view(p.login_name);
    call.reply.Line(row.Text());
  }
  call.reply.Ok();
  return true;
}

bool QuerySession::ChannelList(Call& call) {
  const std::optional<std::vector<host::ChannelView>> channels = directory_.Channels(call.server);
  if (!channels) return false;
  for (const host::ChannelView& c : *channels) {
    Row row;
    row << c.id << c.codec << c.parent << c.order << c.max_users << std::string_view(c.name)
        << c.flags << std::string_view(c.has_password ? "1" : "0");
    // Unlike a player row, a channel row ends with the topic and no TAB after it.
    call.reply.Line(row.Last(c.topic).Text());
  }
  call.reply.Ok();
  return true;
}

bool QuerySession::Version(Call& call) {
  call.reply.Line(base::VersionText() + " " + std::string(base::kPlatformName));
  call.reply.Ok();
  return true;
}

bool QuerySession::Select(Call& call) {
  // Run dropped the selection before resolving, so this is always the server on the given port.
  selected_ = call.server;
  call.reply.Ok();
  return true;
}

bool QuerySession::ServerInformation(Call& call) {
  const std::optional<host::ServerDetails> details = directory_.Details(call.server);
  if (!details) return false;
  const host::ServerSettings& settings = details->settings;
  const host::ServerStatistics& stats = details->figures;
  ReplyWriter& reply = call.reply;
  // Each codec is shown as "-1" when allowed and "0" when not.
  auto codec = [](bool allowed) { return allowed ? "-1" : "0"; };
  reply.Line("server_id=" + details->summary.id);
  reply.Line("server_name=" + settings.server_name.str());
  reply.Line("server_platform=" + settings.platform.str());
  reply.Line("server_welcomemessage=" + settings.server_welcome_message.str());
  reply.Line("server_webpost_linkurl=" + settings.web_post_link_url.str());
  // Only whether a password is set is shown, never the password itself.
  reply.Line(settings.server_password.empty() ? "server_password=0" : "server_password=1");
  reply.Line("server_udpport=" + std::to_string(settings.server_udp_port));
  reply.Line("server_maxusers=" + std::to_string(settings.server_max_users));
  reply.Line(std::string("server_codeccelp51=") + codec(settings.allow_codec_celp51));
  reply.Line(std::string("server_codeccelp63=") + codec(settings.allow_codec_celp63));
  reply.Line(std::string("server_codecgsm148=") + codec(settings.allow_codec_gsm148));
  reply.Line(std::string("server_codecgsm164=") + codec(settings.allow_codec_gsm164));
  reply.Line(std::string("server_codecwindowscelp52=") +
             codec(settings.allow_codec_windows_celp52));
  reply.Line("server_packetssend=" + std::to_string(stats.packets_sent));
  reply.Line("server_bytessend=" + std::to_string(stats.bytes_sent));
  reply.Line("server_packetsreceived=" + std::to_string(stats.packets_received));
  reply.Line("server_bytesreceived=" + std::to_string(stats.bytes_received));
  reply.Line("server_uptime=" + std::to_string(stats.uptime_seconds));
  reply.Line("server_currentusers=" + std::to_string(stats.current_users));
  reply.Line("server_currentchannels=" + std::to_string(stats.current_channels));
  reply.Ok();
  return true;
}

bool QuerySession::Message(Call& call) {
  const std::string text = JoinWords(call.params, 0, false);
  // A false return means the server stopped, and Run then resolves again.
  if (!directory_.SendMessage(call.server, text)) return false;
  Audit("message to the players of " + call.server.id + ": " + Quoted(text));
  call.reply.Ok();
  return true;
}

// The text goes to every listed server in the session's snapshot, each answered "OK" as a
// message to it alone would be, then one "OK" for the whole.
bool QuerySession::MessageAll(Call& call) {
  const std::string text = JoinWords(call.params, 0, false);
  for (const host::ServerSummary& server : servers_) {
    // A server that is no longer running gets no "OK", so the "OK" lines before the final one
    // count the servers the text reached.
    if (directory_.SendMessage({server.id, server.instance}, text)) call.reply.Ok();
  }
  // The audit line is written even when no server received the text.
  Audit("message to the players of all servers: " + Quoted(text));
  call.reply.Ok();
  return true;
}

bool QuerySession::StartServer(Call& call) {
  // A server that resolves is running already: nothing to start.
  Audit("start of server " + call.server.id + " (running already)");
  // Resolution already required a running server, so this only answers and records the attempt.
  call.reply.Ok();
  return true;
}

bool QuerySession::StopServer(Call& call) {
  if (!directory_.StopServer(call.server)) return false;
  Audit("server " + call.server.id + " stopped");
  call.reply.Ok();
  return true;
}

bool QuerySession::RestartServer(Call& call) {
  const host::DirectoryResult restarted = directory_.RestartServer(call.server);
  // Only kNoServer asks Run for another round. Any other refusal is still audited as a restart,
  // because the server went down, and is then answered with an error.
  if (restarted.refusal == host::Refusal::kNoServer) return false;
  Audit("server " + call.server.id + " restarted");
  // Its port taken meanwhile, say: the server is down, which the console must not call done.
  if (!restarted) {
    call.reply.Error("unable to initialize server");
    return true;
  }
  call.reply.Ok();
  return true;
}

bool QuerySession::AddServer(Call& call) {
  ReplyWriter& reply = call.reply;
  std::int32_t port = 0;
  // The table's minimum of 2 parameters makes params[1], the UDP port, present.
  if (!base::IniFile::ParseInteger(call.params[1], port)) {
    reply.Error("parameters invalid");
    return true;
  }
  const host::AddedServer added = directory_.AddServer(call.params[0], port);
  switch (added.result.refusal) {
    case host::Refusal::kNone:
      break;
    case host::Refusal::kPortInUse:
      reply.Error("serverport already running");
      return true;
    case host::Refusal::kNotSaved:
      reply.Error("unable to save server");
      return true;
    case host::Refusal::kInvalid:
      reply.Error("parameters invalid");
      return true;
    // Every other refusal is answered as a failed start.
    default:
      reply.Error("unable to initialize server");
      return true;
  }
  Audit("server " + added.server->id + " added on UDP port " + std::to_string(port));
  // Refreshing the snapshot lets the session name the new server by port, and also takes in any
  // server started elsewhere in the meantime. The new server then becomes the selection.
  servers_ = directory_.Servers();
  selected_ = host::ServerKey{added.server->id, added.server->instance};
  reply.Ok();
  return true;
}

bool QuerySession::SetVariable(Call& call) {
  const Params& params = call.params;
  ReplyWriter& reply = call.reply;
  // The variable name ignores case, while the value keeps its case.
  const std::string name = base::LowerCase(params[0]);
  std::function<void(host::ServerSettings&)> edit;
  if (name == "maxuser") {
    std::int32_t max_users = 0;
    // Only 0 to 65535 is accepted, so "70000" and "-1" both answer "convert error".
    if (!base::IniFile::ParseInteger(params[1], max_users) || max_users < 0 ||
        max_users > kMaxUsersLimit) {
      reply.Error("convert error");
      return true;
    }
    edit = [max_users](host::ServerSettings& s) {
      s.server_max_users = static_cast<std::uint16_t>(max_users);
    };
  } else if (name == "serverpassword") {
    // The literal value "#CLEAR#" clears the password instead of setting it.
    const std::string_view password = params[1] == "#CLEAR#" ? std::string_view() : params[1];
    edit = [password](host::ServerSettings& s) { s.server_password = password; };
  } else if (name == "servername") {
    // Every word from parameter 1 on is stored with a leading space, so "set servername My Server"
    // stores " My Server".
    edit = [text = JoinWords(params, 1, true)](host::ServerSettings& s) { s.server_name = text; };
  } else if (name == "serverwelcomemsg") {
    edit = [text = JoinWords(params, 1, true)](host::ServerSettings& s) {
      s.server_welcome_message = text;
    };
  } else if (name == "webpostlinkurl") {
    // Only parameter 1 is stored, so any words after the URL are ignored.
    edit = [url = params[1]](host::ServerSettings& s) { s.web_post_link_url = url; };
  } else {
    return true;  // an unknown variable changes nothing and is not answered
  }
  const host::SettingsChange change = directory_.ApplySettings(call.server, edit);
  switch (change.result.refusal) {
    case host::Refusal::kNone:
      break;
    case host::Refusal::kNoServer:
      // The server stopped before the change was applied, and Run resolves once more.
      return false;
    case host::Refusal::kNotSaved:
      reply.Error("unable to save server");
      return true;
    default:
      reply.Error("unable to initialize server");
      return true;
  }
  // For the audit trail: the new value, never a password.
  const host::ServerSettings& after = change.after;
  std::string what;
  // The audit text is read back from change.after, so it records what was stored. For a password
  // it says only "cleared" or "changed".
  if (name == "maxuser") {
    what = "set to " + std::to_string(after.server_max_users);
  } else if (name == "serverpassword") {
    what = after.server_password.empty() ? "cleared" : "changed";
  } else if (name == "servername") {
    what = "set to " + Quoted(after.server_name.view());
  } else if (name == "serverwelcomemsg") {
    what = "set to " + Quoted(after.server_welcome_message.view());
  } else {
    what = "set to " + Quoted(after.web_post_link_url.view());
  }
  Audit(name + " of server " + call.server.id + " " + what);
  reply.Ok();
  return true;
}

}  // namespace query
