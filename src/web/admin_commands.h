// The web administration's commands other than login and logout: server settings (with a
// restart), and adding, editing and deleting accounts of the chosen server. Each answers with a
// redirect to a box page. Runs on the request's connection thread.
#pragma once

#include "web/templates.h"
#include "web/web_request.h"

namespace web {

// Runs the command that `request.document` names ("/SETTINGS_SERVER.CXCMD", ...; compared in
// capitals, without the leading "/") on the server named by the session value "serverid", and
// marks the response handled. Login and logout are the front's and never reach this.
void Progress_COMMAND(const WebContext& context, WebRequest& request, WebResponse& response);

}  // namespace web
