/*
 * Builds the players.json document by putting its JSON text together directly. Field appends one
 * "name":value pair whose value is already in JSON form, and AppendPlayer and AppendChannel write
 * one object each, field by field. ServeOnlineJson reads the server summary and the player and
 * channel snapshots from host::ServerDirectory. It keeps only the visible players and fills the
 * response with OnlineJson's text.
 */
#include "web/operator_json.h"

#include <cstdio>
#include <optional>

#include "web/figures_format.h"

namespace web {
namespace {

// Every call but the first in an object passes first=false to get the separating comma. The name
// is not escaped, so only literal names are passed. The value goes in as it stands, so text must
// already be quoted by JsonString.
void Field(std::string& out, std::string_view name, std::string_view json_value, bool first) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += json_value;
}

std::string Number(std::int64_t value) { return std::to_string(value); }
std::string Bool(bool value) { return value ? "true" : "false"; }

// Hundredths of a percent as a percentage with two decimals at most.
std::string Percent(std::int32_t hundredths) {
  // For values of zero or more, %02d keeps the leading zero of the hundredths: 1205 gives "12.05"
  // and 5 gives "0.05". The value is written bare, as a JSON number.
  char text[24];
  std::snprintf(text, sizeof text, "%d.%02d", hundredths / 100, hundredths % 100);
  return text;
}

void AppendPlayer(std::string& out, const host::PlayerView& p) {
  out += '{';
  Field(out, "id", Number(p.player_id), true);
  Field(out, "nick", JsonString(p.nick_name), false);
  Field(out, "login", JsonString(p.login_name), false);
  Field(out, "channel_id", Number(p.channel_id), false);
  Field(out, "channel", JsonString(p.channel_name), false);
  Field(out, "server_privileges", Number(p.server_privileges), false);
  Field(out, "channel_privileges", Number(p.channel_privileges), false);
  Field(
      out, "address",
      JsonString(p.address.empty() ? std::string() : p.address + ":" + std::to_string(p.peer_port)),
      false);
  Field(out, "connected_s", Number(p.connected_seconds), false);
  Field(out, "idle_s", Number(p.idle_seconds), false);
  Field(out, "rtt_ms", Number(p.round_trip_ms), false);
  Field(out, "loss_pct", Percent(p.loss), false);
  out += '}';
}

void AppendChannel(std::string& out, const host::ChannelView& c) {
  out += '{';
  Field(out, "id", Number(c.id), true);
  Field(out, "parent", Number(c.parent), false);
  Field(out, "name", JsonString(c.name), false);
  Field(out, "topic", JsonString(c.topic), false);
  Field(out, "registered", Bool(c.registered), false);
  Field(out, "moderated", Bool(c.moderated), false);
  Field(out, "password", Bool(c.has_password), false);
  Field(out, "default", Bool(c.is_default), false);
  Field(out, "max_users", Number(c.max_users), false);
  // A channel's players are listed by id only; the player objects themselves are in the document's
  // own players list.
  out += ",\"players\":[";
  for (std::size_t i = 0; i < c.players.size(); ++i) {
    if (i > 0) out += ',';
    out += Number(c.players[i]);
  }
  out += "]}";
}

}  // namespace

std::string OnlineJson(const OnlineDocument& document) {
  std::string out = "{";
  Field(out, "server_id", JsonString(document.server_id), true);
  Field(out, "udp_port", Number(document.udp_port), false);
  out += ",\"players\":[";
  // Commas go between elements only, so empty lists come out as "[]".
  for (std::size_t i = 0; i < document.players.size(); ++i) {
    if (i > 0) out += ',';
    AppendPlayer(out, document.players[i]);
  }
  out += "],\"channels\":[";
  for (std::size_t i = 0; i < document.channels.size(); ++i) {
    if (i > 0) out += ',';
    AppendChannel(out, document.channels[i]);
  }
  out += "]}";
  return out;
}

bool ServeOnlineJson(std::string_view server_id, WebResponse& response) {
  const host::ServerDirectory directory;
  const host::ServerKey key{std::string(server_id)};
  const std::optional<host::ServerSummary> server = directory.Find(key);
  // When no server is found, or either snapshot is missing, this returns before `response` is
  // touched.
  if (!server) return false;
  // Two snapshots, each consistent in itself; a player that moved in between is shown in the
  // channel its own record names, and the next refresh agrees again.
  std::optional<std::vector<host::PlayerView>> players = directory.Players(key);
  std::optional<std::vector<host::ChannelView>> channels = directory.Channels(key);
  if (!players || !channels) return false;
  OnlineDocument document;
  document.server_id = server->id;
  document.udp_port = server->port;
  for (host::PlayerView& player : *players) {
    // Only players the others can see: one still logging in has no channel yet, one leaving is
    // already gone for everyone else.
    if (player.logged_in && !player.leaving) document.players.push_back(std::move(player));
  }
  document.channels = std::move(*channels);
  response.status = 200;
  response.content_type = "application/json";
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = OnlineJson(document);
  // handled marks the response as answered, so the test checks it stays false when there is no
  // document.
  response.handled = true;
  return true;
}

}  // namespace web
