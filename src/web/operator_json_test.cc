// The players document as the status page reads it: every field of a player and a channel,
// texts escaped into valid JSON, loss as a percentage.
#include "web/operator_json.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

// One player has no login and one has no address, and the two channels differ in every flag. This
// way each field appears with both kinds of value.
TEST(OnlineJsonTest, PlayersAndChannelsWithEveryField) {
  OnlineDocument document;
  document.server_id = "server_cfg \"Main\"";
  document.udp_port = 8767;
  host::PlayerView guest;
  guest.player_id = 7;
  guest.nick_name = "Bo\\b\n";
  guest.channel_id = 1;
  guest.channel_name = "Lobby";
  guest.server_privileges = 0;
  guest.channel_privileges = 2;
  guest.address = "127.0.0.1";
  guest.peer_port = 5000;
  guest.connected_seconds = 65;
  guest.idle_seconds = 3;
  guest.round_trip_ms = 12;
  guest.loss = 1205;
  host::PlayerView gone = guest;
  gone.player_id = 8;
  gone.nick_name = "Al";
  gone.login_name = "al";
  // With the address cleared, "address" is an empty string rather than ":5000".
  gone.address.clear();
  gone.loss = 5;
  document.players = {guest, gone};
  host::ChannelView lobby;
  lobby.id = 1;
  lobby.name = "Lobby";
  // The Latin-1 byte comes out in the expected text as its two-byte UTF-8 form, so JsonString
  // converts the text to UTF-8.
  lobby.topic = "t\xe9";  // a Latin-1 text
  lobby.registered = true;
  lobby.is_default = true;
  lobby.max_users = 20;
  lobby.players = {7, 8};
  host::ChannelView side;
  side.id = 2;
  // The lobby's parent is left unset and appears as -1 in the expected text; the side channel's
  // unset max_users appears as 0.
  side.parent = 1;
  side.name = "Side";
  side.moderated = true;
  side.has_password = true;
  document.channels = {lobby, side};
  EXPECT_EQ(
      OnlineJson(document),
      "{\"server_id\":\"server_cfg \\\"Main\\\"\",\"udp_port\":8767,\"players\":["
      "{\"id\":7,\"nick\":\"Bo\\\\b\\n\",\"login\":\"\",\"channel_id\":1,\"channel\":\"Lobby\","
      "\"server_privileges\":0,\"channel_privileges\":2,\"address\":\"127.0.0.1:5000\","
      "\"connected_s\":65,\"idle_s\":3,\"rtt_ms\":12,\"loss_pct\":12.05},"
      "{\"id\":8,\"nick\":\"Al\",\"login\":\"al\",\"channel_id\":1,\"channel\":\"Lobby\","
      "\"server_privileges\":0,\"channel_privileges\":2,\"address\":\"\","
      "\"connected_s\":65,\"idle_s\":3,\"rtt_ms\":12,\"loss_pct\":0.05}],"
      "\"channels\":["
      "{\"id\":1,\"parent\":-1,\"name\":\"Lobby\",\"topic\":\"t\xc3\xa9\",\"registered\":true,"
      "\"moderated\":false,\"password\":false,\"default\":true,\"max_users\":20,"
      "\"players\":[7,8]},"
      "{\"id\":2,\"parent\":1,\"name\":\"Side\",\"topic\":\"\",\"registered\":false,"
      "\"moderated\":true,\"password\":true,\"default\":false,\"max_users\":0,"
      "\"players\":[]}]}");
}

// No server with this id runs in the test, so ServeOnlineJson must refuse and leave the response
// empty and unhandled.
TEST(OnlineJsonTest, AServerThatDoesNotRunHasNoDocument) {
  WebResponse response;
  EXPECT_FALSE(ServeOnlineJson("server_cfg Nowhere", response));
  EXPECT_FALSE(response.handled);
  EXPECT_TRUE(response.body.empty());
}

}  // namespace
}  // namespace web
