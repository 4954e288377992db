"""The operator's live view over HTTP against the real binary: the players document and the
actions on players, as a server administrator of one server sees and uses them (only that
server's players), behind the login and the rights check, and refused from another site."""
import json
import socket
import urllib.parse

import pytest

from conftest import free_port
from test_admin_plane import add_account, command, logged_in
from test_web_front import LOGIN_PAGE, PASSWORD, Browser
from voice_client import VoiceClient, channel_create

KICKED, LEFT_SCOPE = 2, 101


@pytest.fixture
def two_servers(server):
    docs = server.dir / "httpdocs"
    (docs / "login.html").write_text(LOGIN_PAGE)
    (docs / "index.html").write_text("<p>index</p>")
    server.other_port = free_port(socket.SOCK_DGRAM)
    server.standard_ini(servers={
        "server_cfg Main": {"ServerUDPPort": server.udp_port, "ServerName": "Main"},
        "server_cfg Other": {"ServerUDPPort": server.other_port, "ServerName": "Other"},
    })
    server.start(f"-adminpw={PASSWORD}")
    return server


def players(browser, server_id=None):
    path = "/players.json" + (f"?serverid={urllib.parse.quote(server_id)}" if server_id else "")
    response, data = browser.get(path)
    return response, data


def ask_and_confirm(browser, **fields):
    """Asks for an action and says yes; returns (question box, outcome box) targets."""
    question = command(browser, "ASK_OPERATOR_ACTION", **fields)
    if not question.startswith("choice_box.html?"):
        return question, None
    return question, command(browser, "OPERATOR_ACTION")


def test_a_server_administrator_sees_and_acts_only_on_its_own_servers_players(two_servers):
    web = two_servers
    admin = logged_in(web)
    assert "was added" in add_account(admin, "keeper", "keeperpw", server_admin="1")
    with web.client() as alice, VoiceClient(web.other_port) as b1, \
            VoiceClient(web.other_port) as b2:
        alice.login("Alice")
        b1.login("B-one")
        b2.login("B-two")
        # Player ids are counted per server: B-two's id names nobody on Main.
        assert b2.player_id != alice.player_id

        keeper = logged_in(web, "keeper", "keeperpw")
        response, data = players(keeper)
        assert response.status == 200
        assert response.getheader("Content-Type").startswith("application/json")
        assert response.getheader("Cache-Control") == "no-store"
        document = json.loads(data)
        assert document["server_id"] == "server_cfg Main"
        assert [p["nick"] for p in document["players"]] == ["Alice"]
        assert [c["players"] for c in document["channels"] if c["default"]] == [[alice.player_id]]
        # The other server's players are not for this account, by id or by asking.
        response, data = players(keeper, "server_cfg Other")
        assert response.status == 403 and b"B-one" not in data
        question, _ = ask_and_confirm(keeper, action="kick", player=b2.player_id)
        assert question.startswith("error_box.html?") and "not on the server" in question
        # It cannot log in to manage the other server either.
        response, _ = Browser(web.http_port).request(
            "POST", "/login.cxcmd",
            body=f"username=keeper&password=keeperpw&serverport={web.other_port}")
        assert response.getheader("Location") == "login.html"

        # The super administrator of the process sees the other server when it asks for it.
        response, data = players(admin, "server_cfg Other")
        assert sorted(p["nick"] for p in json.loads(data)["players"]) == ["B-one", "B-two"]

        # Its own server's player it may kick: the client gets the protocol's kick.
        question, outcome = ask_and_confirm(keeper, action="kick", player=alice.player_id,
                                            text="bye")
        assert "you really want to kick Alice from the server (reason: bye)" in question
        assert outcome.startswith("ok_box.html?") and "Alice was kicked from the server" in outcome

        def kicked():
            return any(p.signed_code == LEFT_SCOPE and p.u32(24) == alice.player_id and
                       p.u16(28) == KICKED for p in alice.commands)
        alice.wait_for(kicked, 3.0, "the kick notice")
        # Nothing of the other server moved.
        b2.sync()
        assert not any(p.signed_code == LEFT_SCOPE for p in b2.commands)
        assert "Audit: keeper from 127.0.0.1: kicked player 'Alice'" in web.log_text()


def test_actions_are_asked_first_refused_with_a_reason_and_never_from_another_site(two_servers):
    web = two_servers
    admin = logged_in(web)
    with web.client() as alice:
        alice.login("Alice")
        # "Yes" without a question runs nothing.
        assert "nothing to confirm" in command(admin, "OPERATOR_ACTION")
        cases = [
            ({"action": "fly", "player": alice.player_id}, "no such action"),
            ({"action": "kick", "player": 999}, "that player is not on the server"),
            ({"action": "kick", "player": "x"}, "that player is not on the server"),
            ({"action": "move", "player": alice.player_id, "channel": 77},
             "that channel does not exist"),
            ({"action": "message", "player": alice.player_id, "text": "  "}, "the message is empty"),
        ]
        for fields, reason in cases:
            target = command(admin, "ASK_OPERATOR_ACTION", **fields)
            assert target.startswith("error_box.html?") and reason in target, (fields, target)
        # A question answered from another site is refused before it touches the session.
        assert command(admin, "ASK_OPERATOR_ACTION", action="message_server",
                       text="hi").startswith("choice_box.html?")
        response, _ = admin.request("GET", "/OPERATOR_ACTION.CXCMD",
                                    headers={"Sec-Fetch-Site": "cross-site"})
        assert response.status == 403
        response, _ = admin.request("POST", "/ASK_OPERATOR_ACTION.CXCMD",
                                    body="action=kick&player=1",
                                    headers={"Origin": "http://elsewhere.example"})
        assert response.status == 403
        # The question still stands and runs once.
        assert "the message was sent to every player" in command(admin, "OPERATOR_ACTION")
        assert "nothing to confirm" in command(admin, "OPERATOR_ACTION")
        alice.wait_for(lambda: any(p.signed_code == 130 for p in alice.commands), 3.0, "message")


def test_a_channel_kick_sends_the_player_to_the_default_channel(two_servers):
    web = two_servers
    admin = logged_in(web)
    with web.client() as alice:
        alice.login("Alice")
        alice.exchange(201, channel_create("Corner", flags=1))
        response, data = players(admin)
        document = json.loads(data)
        corner = next(c for c in document["channels"] if c["name"] == "Corner")
        default = next(c for c in document["channels"] if c["default"])
        assert corner["players"] == [alice.player_id] and not corner["registered"]
        question, outcome = ask_and_confirm(admin, action="kick_channel", player=alice.player_id)
        assert "you really want to kick Alice out of the channel Corner into the default" in question
        assert "Alice was kicked into the default channel" in outcome
        notice = alice.wait_command(102, 3.0)
        assert (notice.u32(24), notice.u32(28), notice.u32(32)) == (
            alice.player_id, corner["id"], default["id"])
        _, data = players(admin)
        assert [p["channel_id"] for p in json.loads(data)["players"]] == [default["id"]]
