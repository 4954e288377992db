"""The query console against abuse and mistakes: connection caps per address, the idle
time-out before login, the login throttle per account, the account rules that keep an
administrator able to get in, and the audit trail of changes."""
import re
import socket
import time

import pytest

from conftest import free_port
from test_query import Console

IDLE_MS = 400


def raw_connection(port, source):
    """A console connection from the loopback address `source`: the greeting, or b"" when the
    server closed it at once."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5,
                                    source_address=(source, 0))
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(64)
        if not chunk:
            break
        data += chunk
    return sock, data


def audit_lines(server):
    return re.findall(r"ALL,Important,TCPQUERY,\tAudit: (.*?)\r?\n", server.log_text())


def refusal_lines(server):
    return re.findall(r"WARNING,Important,TCPQUERY,\tRefused: (.*?)\r?\n", server.log_text())


@pytest.fixture
def console_server(server):
    server.standard_ini()
    server.start("-adminpw=secret")
    return server


def test_idle_flood_from_one_address_leaves_room_for_the_administrator(console_server):
    port = console_server.query_port
    flood = []
    try:
        for _ in range(120):
            flood.append(raw_connection(port, "127.0.0.2"))
        greeted = [data for _, data in flood if data]
        assert greeted == [b"[CX]\r\n"] * 8, "eight from one address, the rest closed at once"
        with Console(port) as admin:
            assert admin.greeting == b"[CX]\r\n"
            admin.login()
            assert admin.cmd("sl") == [str(console_server.udp_port), "OK"]
    finally:
        for sock, _ in flood:
            sock.close()
    assert console_server.log_text().count("8 connections from 127.0.0.2") == 1


def test_idle_time_out_spares_only_logged_in_connections(server):
    server.standard_ini()
    server.start("-adminpw=secret", env={"CHORVALIX_QUERY_IDLE_TIMEOUT_MS": str(IDLE_MS)})
    with Console(server.query_port) as idle, Console(server.query_port) as admin, \
            Console(server.query_port) as leaver:
        admin.login()
        leaver.login()
        assert leaver.cmd("login admin secret extra") == ["ERROR, paramcount invalid"]
        assert idle.at_end(), "closed without a login"
        assert leaver.at_end(), "closed once logged out"
        time.sleep(3 * IDLE_MS / 1000)
        assert admin.cmd("ver") == ["2.0.18.31 Linux", "OK"], "logged in: kept however idle"


def test_guessing_between_own_logins_is_still_throttled(console_server):
    with Console(console_server.query_port) as c:
        c.login()
        assert c.cmd(f"sel {console_server.udp_port}") == ["OK"]
        assert c.cmd("adduser mallory pw 0 1") == ["OK"]
    with Console(console_server.query_port) as c:
        for _ in range(5):
            assert c.cmd("login mallory pw") == ["OK"]
            assert c.cmd("login admin guess") == ["ERROR, invalid login"]
        assert c.cmd("login admin secret") == ["ERROR, invalid login"], "the address is throttled"
    sock, greeting = raw_connection(console_server.query_port, "127.0.0.3")
    with sock:
        assert greeting == b"[CX]\r\n"
        sock.sendall(b"login admin secret\n")
        reply = b""
        while not reply.endswith(b"\r\n"):
            chunk = sock.recv(64)
            assert chunk, reply
            reply += chunk
        assert reply == b"ERROR, invalid login\r\n", "so is the account, from anywhere"
    assert console_server.log_text().count("failed logins from 127.0.0.1") == 1


def test_no_session_removes_itself_or_the_last_super_administrator(console_server):
    port = console_server.udp_port
    with Console(console_server.query_port) as admin, Console(console_server.query_port) as bob:
        admin.login()
        assert admin.cmd(f"sel {port}") == ["OK"]
        assert admin.cmd("deluser Admin") == ["ERROR, cannot delete own account"]
        assert admin.cmd("changeuserrights admin 1 0") == ["ERROR, last super administrator"]

        assert admin.cmd("adduser bob pw 0 1") == ["OK"]
        bob.login("bob", "pw")
        assert bob.cmd(f"sel {port}") == ["OK"]
        # With bob there, admin may give up the privilege, and bob is the last one.
        assert admin.cmd("changeuserrights admin 1 0") == ["OK"]
        assert bob.cmd("changeuserrights bob 1 0") == ["ERROR, last super administrator"]
        assert admin.cmd("deluser bob") == ["ERROR, last super administrator"]
        assert bob.cmd("deluser bob") == ["ERROR, cannot delete own account"]
        assert bob.cmd("deluser admin") == ["OK"]
        assert bob.cmd("listuser") == ["bob", "OK"]
    assert refusal_lines(console_server) == [
        "admin from 127.0.0.1: delete own account Admin on server_cfg Test",
        "admin from 127.0.0.1: take super admin from the last super administrator admin on "
        "server_cfg Test",
        "bob from 127.0.0.1: take super admin from the last super administrator bob on "
        "server_cfg Test",
        "admin from 127.0.0.1: delete the last super administrator bob on server_cfg Test",
        "bob from 127.0.0.1: delete own account bob on server_cfg Test",
    ]


def test_every_change_leaves_one_audit_line_and_no_password(console_server):
    port = console_server.udp_port
    new_port = free_port(socket.SOCK_DGRAM)
    with Console(console_server.query_port) as c:
        c.login()
        assert c.cmd(f"sel {port}") == ["OK"]
        ok, twice = [["OK"]], [["OK"], ["OK"]]
        steps = [
            ("adduser bob pw-Initial-41 1 0", ok),
            ("adduser BOB other 0 0", [["ERROR, duplicate user"]]),  # nothing changed
            ("changeuserpw bob pw-Changed-77 pw-Changed-77", ok),
            ("changeuserrights bob 0 1", ok),
            ("deluser bob", ok),
            ("set maxuser 7", ok),
            ("set serverpassword pw-Server-93", ok),
            ("set serverpassword #CLEAR#", ok),
            ("set servername Night  Owls", ok),
            ("msg " + "long text " * 20, ok),
            ("msgall hello all", twice),  # one server, then the whole
            (f"start {port}", ok),
            (f"restart {port}", ok),
            (f"addserver Two {new_port}", ok),
            (f"stop {new_port}", ok),
        ]
        for line, expected in steps:
            c.send(line)
            assert [c.reply() for _ in expected] == expected, line
    lines = audit_lines(console_server)
    who = "admin from 127.0.0.1: "
    assert lines == [who + change for change in [
        "account bob on server_cfg Test added with server admin 1, super admin 0",
        "password of bob on server_cfg Test changed",
        "rights of bob on server_cfg Test changed from server admin 1, super admin 0 to "
        "server admin 0, super admin 1",
        "account bob on server_cfg Test deleted",
        "maxuser of server server_cfg Test set to 7",
        "serverpassword of server server_cfg Test changed",
        "serverpassword of server server_cfg Test cleared",
        'servername of server server_cfg Test set to " Night Owls"',
        'message to the players of server_cfg Test: "' + ("long text " * 8) + '..."',
        'message to the players of all servers: "hello all"',
        "start of server server_cfg Test (running already)",
        "server server_cfg Test restarted",
        f"server server_cfg Two added on UDP port {new_port}",
        "server server_cfg Two stopped",
    ]]
    log = console_server.log_text()
    for password in ("pw-Initial-41", "pw-Changed-77", "pw-Server-93"):
        assert password not in log
