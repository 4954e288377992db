// The operator's actions on the players of the chosen server: kick from the server, kick from
// the channel (into the default one), move to another channel, a private message, and a message
// to a channel or to every player of the server. Each is asked first: "ASK_OPERATOR_ACTION.CXCMD"
// checks the form against the server as it is now, keeps the action in the session and shows
// the choice box; its "yes" ("OPERATOR_ACTION.CXCMD") runs that kept action through
// host::ServerDirectory and writes the audit line, or says why it was refused. Connection
// thread; takes no lock of host or voice itself.
#pragma once

#include <string_view>

#include "web/web_request.h"

namespace web {

// Form fields: "action" ("kick", "kick_channel", "move", "message", "message_channel",
// "message_server"), "player" (its id), "channel" (an id), "text" (the message, or the kick's
// reason, which may be empty). `request.auth` must be set (the rights check passed).
void AskOperatorAction(WebRequest& request, WebResponse& response);
void RunOperatorAction(WebRequest& request, WebResponse& response);

// Whether `name` is one of the session values that hold an asked action (the session page
// never sets them).
bool IsOperatorSessionValue(std::string_view name);

}  // namespace web
