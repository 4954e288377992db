// "/players.json": the document behind the status page's live view of who is online, one running
// server's players and its channel tree. The router calls it once the session's rights on that
// server are checked. Connection thread; reaches the server only through host::ServerDirectory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/server_directory.h"
#include "web/web_request.h"

namespace web {

struct OnlineDocument {
  std::string server_id;
  std::int32_t udp_port = 0;
  std::vector<host::PlayerView> players;  // logged in and not leaving, in list order
  std::vector<host::ChannelView> channels;
};

// {"server_id":..., "udp_port":..., "players":[{"id", "nick", "login" (empty for a guest),
//  "channel_id", "channel", "server_privileges", "channel_privileges", "address" ("a.b.c.d:port",
//  empty when the connection is gone), "connected_s", "idle_s", "rtt_ms", "loss_pct"}, ...],
//  "channels":[{"id", "parent", "name", "topic", "registered", "moderated", "password",
//  "default", "max_users", "players":[ids]}, ...]}
std::string OnlineJson(const OnlineDocument& document);

// Fills `response` with the document of the running server `server_id`: status 200,
// "application/json", "Cache-Control: no-store". False, with `response` untouched, when no such
// server runs.
bool ServeOnlineJson(std::string_view server_id, WebResponse& response);

}  // namespace web
