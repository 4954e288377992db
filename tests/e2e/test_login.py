"""Login, scope notices, information requests and server lifecycle over the real UDP socket."""
import struct
import time

import pytest

from voice_client import (own_block, CONTROL, PONG, Packet, VoiceClient, login_request, player_block,
                          read_text, with_crc)


def entered(c):
    return [player_block(p.data, 24) for p in c.commands_with(100)]


def left(c):
    return [(p.u32(24), p.u16(28)) for p in c.commands_with(101)]


def test_two_guests_log_in_and_see_each_other(voice_server):
    with voice_server.client() as a, voice_server.client() as b:
        reply = a.login("Alice")
        assert len(reply.data) == 372
        assert read_text(reply.data, 20) == "Chorvalix Server"
        assert read_text(reply.data, 50) == "Linux"
        assert struct.unpack_from("<4H", reply.data, 80) == (2, 0, 18, 31)
        assert reply.u32(92) == 0x1F          # every codec allowed
        assert reply.u16(100) == 5            # clan, forced freeware
        assert reply.u32(104) == 12
        assert a.player_id == 1 and reply.u32(8) == 1
        assert read_text(reply.data, 116, 256).startswith("[")

        step4 = a.commands_with(6)
        assert step4 and step4[0].u32(24) == 1    # the default channel
        step5 = a.commands_with(7)
        assert [player_block(p.data, 28)["nick"] for p in step5[:1]] == ["Alice"]

        b.login("Bob")
        assert b.player_id == 2
        a.wait_for(lambda: entered(a), 3, "entered notice")
        assert entered(a)[0]["nick"] == "Bob" and entered(a)[0]["id"] == 2
        step5 = b.commands_with(7)
        assert step5[0].u32(24) == 2
        nicks = {player_block(step5[0].data, 28 + 46 * i)["nick"] for i in range(2)}
        assert nicks == {"Alice", "Bob"}
        assert entered(b) == []  # nobody entered after Bob


@pytest.mark.parametrize("setup, request_kwargs, expected", [
    ({}, {"nickname": ""}, -1),
    ({}, {"nickname": "  Server "}, -1),
    ({"ServerPassword": "pw"}, {"nickname": "x", "password": "wrong"}, -1),
    ({"ServerPassword": "pw"}, {"nickname": "x", "password": "pw"}, 1),
    ({}, {"nickname": "x", "login": "nobody", "password": "p"}, -21),
    ({}, {"nickname": "x", "login": "admin", "password": "wrong"}, -21),
    ({}, {"nickname": "x", "login": "ADMIN", "password": "secret"}, 1),
], ids=["empty-nick", "server-nick", "server-password", "right-server-password",
        "unknown-login", "wrong-account-password", "account-login"])
def test_login_results(server, setup, request_kwargs, expected):
    server.start_voice(**setup)
    with server.client() as c:
        reply = c.request_login(unique=False, **request_kwargs)
        assert reply.i32(88) == expected
        assert reply.u32(112) >= 1
        if expected in (-21,) or (expected == -1 and "password" in request_kwargs):
            # A bare reply: header, result and the two identifiers, nothing else.
            body = bytearray(reply.data)
            body[0:20] = bytes(20)
            body[88:92] = bytes(4)
            body[108:116] = bytes(8)
            assert body == bytes(372)
        if expected == 1 and request_kwargs.get("login"):
            c.step3()
            c.wait_command(8)
            assert own_block(c)["server_privileges"] == 9 | 4  # registered added


def test_full_server_and_nick_in_use(server):
    server.standard_ini({"server_cfg Test": {"ServerUDPPort": server.udp_port,
                                             "ServerMaxUsers": 2}})
    server.start()
    with server.client() as a, server.client() as b, server.client() as c:
        a.login("One")
        b.login("Two")
        assert c.request_login("Three", unique=False).i32(88) == -2
        assert c.request_login("one", unique=False).i32(88) == -4  # wins over -2


def test_guest_naming(voice_server):
    clients = [voice_server.client() for _ in range(5)]
    try:
        names = []
        for c, nick in zip(clients, ["", " ", "Bob", "bob", "Bob"]):
            c.login(nick, unique=True)
            names.append(own_block(c)["nick"])
        assert names == ["Guest1", "Guest2", "Bob", "bob1", "Bob2"]
    finally:
        for c in clients:
            c.close()


def test_player_ids_restart_at_one_when_the_server_empties(voice_server):
    with voice_server.client() as a:
        a.login("A")
        assert a.player_id == 1
        a.quit()
    time.sleep(0.3)
    with voice_server.client() as b:
        b.login("B")
        assert b.player_id == 1


def test_ping_gets_a_keep_alive_reply(voice_server):
    with voice_server.client() as a:
        a.login("A")
        a.other.clear()
        a.ping()
        sent = a.control_seq
        a.wait_for(lambda: any(p.klass == CONTROL and p.code == PONG for p in a.other), 2, "pong")
        pong = [p for p in a.other if p.code == PONG][0]
        assert len(pong.data) == 24
        assert pong.u32(4) == a.connection_id and pong.u32(8) == a.player_id
        assert pong.u32(20) == sent


def test_quit_sends_one_left_notice_with_reason_1(voice_server):
    with voice_server.client() as a, voice_server.client() as b:
        a.login("A")
        b.login("B")
        b_id = b.player_id
        b.quit()
        a.pump(1.0)
        assert left(a) == [(b_id, 1)]
        assert (b_id, 1) in left(b)  # the quitter hears its own notice too


def test_silent_player_times_out_with_reason_3(voice_server):
    with voice_server.client() as a, voice_server.client() as b:
        a.login("A")
        b.login("B")
        b_id = b.player_id
        b.close()  # silent from now on
        deadline = time.monotonic() + 20
        while not left(a) and time.monotonic() < deadline:
            a.pump(0.5)
        assert left(a) == [(b_id, 3)]
    assert "Exception" not in voice_server.log_text()


def test_refused_login_does_not_lend_its_id_to_the_next_player(voice_server):
    with voice_server.client() as refused, voice_server.client() as good:
        reply = refused.request_login("", unique=False)
        assert reply.i32(88) == -1
        good.login("Good")
        assert good.player_id != reply.u32(112)
        good.pump(2.6)  # past the refused connection's 2000 ms time-out
        good.commands.clear()
        good.send_command(405)
        assert good.wait_command(406).u32(8) == good.player_id


def test_short_login_request_gets_no_reply_and_logs_the_read_error(voice_server):
    with voice_server.client() as c:
        c.send_raw(with_crc(login_request("x")[:87], 16))
        voice_server.wait_log(
            f"SP: {voice_server.udp_port} CMD_cs_LoginStep1 Exception: Stream read error")
        c.pump(0.1)
        assert c.login_reply is None
        assert c.request_login("x").i32(88) == 1
        assert c.player_id == 1


def test_server_and_connection_information(voice_server):
    with voice_server.client() as guest, voice_server.client() as admin:
        guest.login("Guest", text2="GuestOS", version=(1, 2, 3, 4))
        admin.login("Admin", login="admin", password="secret")
        guest.send_command(405)
        info = guest.wait_command(406)
        assert len(info.data) == 56
        assert struct.unpack_from("<4H", info.data, 28) == (2, 0, 18, 31)
        assert info.u16(36) == 5 and info.u16(38) == 2
        assert info.u32(48) > 0 and info.u32(52) > 0

        for asker, shows_address in ((guest, False), (admin, True)):
            start = len(asker.commands)
            asker.send_command(400, struct.pack("<I", guest.player_id))
            answer = asker.wait_command(404, start=start)
            assert len(answer.data) == 164
            assert answer.u32(24) == guest.player_id
            assert struct.unpack_from("<4H", answer.data, 40) == (1, 2, 3, 4)
            assert read_text(answer.data, 134) == "GuestOS"
            address, port = read_text(answer.data, 64), answer.u16(94)
            if shows_address:
                assert address == "127.0.0.1" and port == guest.sock.getsockname()[1]
            else:
                assert address == "" and port == 0

        start = len(guest.commands)
        seq = guest.send_command(400, struct.pack("<I", 0))
        error = guest.wait_command(-100, start=start)
        assert len(error.data) == 30 and error.u16(24) == 400 and error.u32(26) == seq


def test_two_servers_duplicates_and_port_clash(server):
    other = server.udp_port + 1 if server.udp_port < 65000 else server.udp_port - 1
    server.standard_ini(extra="")
    text = server.ini.read_text().replace(
        "[Servers]\n0=server_cfg Test\n",
        "[Servers]\n0=server_cfg Test\n1=server_cfg Test\n2=server_cfg Two\n3=server_cfg Clash\n")
    text += f"[server_cfg Two]\nServerUDPPort={other}\n[server_cfg Clash]\nServerUDPPort={server.udp_port}\n"
    server.write_ini(text)
    server.start()
    log = server.log_text()
    assert "unable to register server" in log
    assert f"can not initialise udp communication with port {server.udp_port}" in log
    with server.client() as a, VoiceClient(other) as b:
        a.login("A")
        b.login("B")
        assert a.player_id == 1 and b.player_id == 1  # two servers, two id counters
        assert a.commands_with(100) == []  # nobody on the other server is in scope


def test_login_flood_is_bounded_and_players_stay_served(voice_server):
    with voice_server.client() as a:
        a.login("Steady")
        flood = voice_server.client()
        request = login_request("", unique=False)
        deadline = time.monotonic() + 3
        sent = 0
        while time.monotonic() < deadline:
            for _ in range(100):
                flood.send_raw(request)
            sent += 100
            a.pump(0.01)
        flood.close()
        a.commands.clear()
        a.send_command(405)
        a.wait_command(406, timeout=5)
        assert sent > 1000
    voice_server.stop()
    assert "Exception" not in voice_server.log_text()
