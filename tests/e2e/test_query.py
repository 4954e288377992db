"""The query console over a real TCP socket: greeting, line rules, replies, selection, login,
server and account administration, and text messages reaching voice clients."""
import socket
import time

import pytest

from conftest import free_port
from voice_client import VoiceClient, read_text

PLAYER_ROW_FIELDS = 16
CHANNEL_ROW_FIELDS = 9
SI_KEYS = ["server_id", "server_name", "server_platform", "server_welcomemessage",
           "server_webpost_linkurl", "server_password", "server_udpport", "server_maxusers",
           "server_codeccelp51", "server_codeccelp63", "server_codecgsm148", "server_codecgsm164",
           "server_codecwindowscelp52", "server_packetssend", "server_bytessend",
           "server_packetsreceived", "server_bytesreceived", "server_uptime",
           "server_currentusers", "server_currentchannels"]


class Console:
    """One console connection. Every read is bounded by a time-out."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.greeting = self._read_line()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_line(self) -> bytes:
        deadline = time.monotonic() + 10
        while b"\r\n" not in self.buffer:
            assert time.monotonic() < deadline, f"no line end in {self.buffer!r}"
            chunk = self.sock.recv(65536)
            assert chunk, f"connection closed; unread {self.buffer!r}"
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line + b"\r\n"

    def send(self, line: str):
        self.sock.sendall(line.encode("latin-1") + b"\n")

    def reply(self) -> list:
        """Lines up to and including the first "OK", "ERROR, ..." or "error" line."""
        lines = []
        while True:
            line = self._read_line()[:-2].decode("latin-1")
            lines.append(line)
            if line == "OK" or line == "error" or line.startswith("ERROR, "):
                return lines

    def cmd(self, line: str) -> list:
        self.send(line)
        return self.reply()

    def silent(self, wait=0.3) -> bool:
        """True when nothing at all arrives within `wait` seconds."""
        self.sock.settimeout(wait)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return self.buffer == b""
        finally:
            self.sock.settimeout(5.0)
        self.buffer += data
        return False

    def at_end(self) -> bool:
        """True when the server closed the connection and sent nothing more."""
        return self.buffer == b"" and self.sock.recv(65536) == b""

    def login(self, name="admin", password="secret"):
        assert self.cmd(f"login {name} {password}") == ["OK"]


def two_servers(server):
    other = free_port(socket.SOCK_DGRAM)
    server.standard_ini({"server_cfg A": {"ServerUDPPort": server.udp_port},
                         "server_cfg B": {"ServerUDPPort": other}})
    server.start("-adminpw=secret")
    return server.udp_port, other


def si(console, *args):
    lines = console.cmd(" ".join(["si", *map(str, args)]))
    assert lines[-1] == "OK", lines
    assert [line.split("=", 1)[0] for line in lines[:-1]] == SI_KEYS
    return dict(line.split("=", 1) for line in lines[:-1])


@pytest.fixture
def console_server(server):
    server.standard_ini()
    server.start("-adminpw=secret")
    return server


def test_greeting_and_line_rules(console_server):
    port = console_server.udp_port
    with Console(console_server.query_port) as c:
        assert c.greeting == b"[CX]\r\n"
        assert c.silent(), "nothing follows the greeting until a command arrives"
        c.send("")
        c.sock.sendall(b"\r\n")
        assert c.silent()
        assert c.cmd("bogus") == ["error"]
        assert c.cmd("sl\t") == ["error"]
        for variant in (f"si {port}", f"SI {port}", f"Si  {port}", f"si {port}   "):
            lines = c.cmd(variant)
            assert lines[0] == "server_id=server_cfg Test" and lines[-1] == "OK", variant
        c.sock.sendall(b"x" * (70 * 1024) + b"\nver\n")
        assert c.reply() == ["error"]
        assert c.reply() == ["2.0.18.31 Linux", "OK"]
        c.send("quit")
        assert c.at_end()


@pytest.mark.parametrize("command", ["pl", "cl", "si", "sel"])
def test_resolution_errors(console_server, command):
    unused = free_port(socket.SOCK_DGRAM)
    with Console(console_server.query_port) as c:
        assert c.cmd(command) == ["ERROR, paramcount invalid"]
        assert c.cmd(f"{command} x") == ["ERROR, convert error"]
        assert c.cmd(f"{command} 0") == ["ERROR, invalid server port"]
        assert c.cmd(f"{command} -1") == ["ERROR, invalid server port"]
        assert c.cmd(f"{command} {unused}") == ["ERROR, serverport not found"]


def test_rows_with_a_logged_in_player(console_server):
    port = console_server.udp_port
    with VoiceClient(port) as player, Console(console_server.query_port) as c:
        player.login("Nick")
        assert c.cmd("sl") == [str(port), "OK"]

        rows = c.cmd(f"pl {port}")
        assert rows[-1] == "OK" and len(rows) == 2
        fields = rows[0].split("\t")
        assert len(fields) == PLAYER_ROW_FIELDS + 1 and fields[-1] == "", "every field TAB-ended"
        assert int(fields[0]) == player.player_id
        assert fields[13] == "0.0.0.0", "no address before the console logs in"
        assert fields[14:16] == ["Nick", ""]
        assert all(f.lstrip("-").isdigit() for f in fields[:13])
        assert 0 <= int(fields[6]) <= 10000

        channels = c.cmd(f"cl {port}")
        assert channels[-1] == "OK" and len(channels) >= 2
        for row in channels[:-1]:
            assert len(row.split("\t")) == CHANNEL_ROW_FIELDS, "no TAB after the topic"
        default = [r.split("\t") for r in channels[:-1] if r.split("\t")[5] == "Default"][0]
        assert default[0] == fields[1], "the player sits in the default channel"
        assert default[2] == "-1" and default[7] == "0"

        info = si(c, port)
        assert info["server_password"] == "0" and info["server_udpport"] == str(port)
        assert info["server_codeccelp51"] == "-1" and info["server_codecgsm164"] == "-1"
        assert info["server_currentusers"] == "1"
        assert info["server_currentchannels"] == str(len(channels) - 1)
        assert int(info["server_packetsreceived"]) > 0

        c.login()
        fields = c.cmd(f"pl {port}")[0].split("\t")
        assert fields[13] == "127.0.0.1"


def test_selection_rules(server):
    a, b = two_servers(server)
    with VoiceClient(a) as player, Console(server.query_port) as c:
        player.login("OnA")
        assert c.cmd(f"sel {a}") == ["OK"]
        rows = c.cmd(f"pl {b}")
        assert len(rows) == 2 and rows[0].split("\t")[14] == "OnA", "selection wins over the port"
        assert si(c, b)["server_udpport"] == str(a)
        assert c.cmd("sel") == ["ERROR, paramcount invalid"]
        assert c.cmd("pl") == ["ERROR, paramcount invalid"], "the failed sel cleared it"
        assert c.cmd(f"pl {b}") == ["OK"]
        assert c.cmd(f"sel {b}") == ["OK"]
        assert c.cmd("sel x") == ["ERROR, convert error"]
        assert c.cmd("si") == ["ERROR, paramcount invalid"]


def test_login_gate_and_logout_by_paramcount(console_server):
    with Console(console_server.query_port) as c:
        for line in ["msg 1 hi", "msgall hi", "start", "stop", "restart", "addserver a 1",
                     "set maxuser 1", "adduser a b 0 0", "deluser a", "changeuserpw a b b",
                     "changeuserrights a 1 1", "listuser"]:
            assert c.cmd(line) == ["ERROR, not logged in"], line
        assert c.cmd("login admin wrong") == ["ERROR, invalid login"]
        assert c.cmd("login Admin secret") == ["OK"], "login names ignore case"
        assert c.cmd(f"sel {console_server.udp_port}") == ["OK"]
        assert c.cmd("listuser") == ["admin", "OK"]
        assert c.cmd("login admin secret extra") == ["ERROR, paramcount invalid"]
        assert c.cmd("listuser") == ["ERROR, not logged in"]


def test_failed_logins_are_throttled_per_address(console_server):
    with Console(console_server.query_port) as c:
        for _ in range(5):
            assert c.cmd("login admin guess") == ["ERROR, invalid login"]
    with Console(console_server.query_port) as c:
        assert c.cmd("login admin secret") == ["ERROR, invalid login"], "refused unchecked"
        assert c.cmd("login admin secret") == ["ERROR, invalid login"]
    assert console_server.log_text().count("failed logins from 127.0.0.1") == 1


def test_set_variables(console_server):
    port = console_server.udp_port
    with Console(console_server.query_port) as c:
        c.login()
        assert c.cmd("set maxuser 5") == ["ERROR, no server selected"]
        assert c.cmd(f"sel {port}") == ["OK"]
        assert c.cmd("set servername") == ["ERROR, paramcount invalid"]

        # The joined name starts with a space, which takes one of its 29 characters and is
        # kept through the restart that follows.
        assert c.cmd("set servername ABCDEFGHIJKLMNOPQRSTUVWXYZ0123") == ["OK"]
        assert si(c)["server_name"] == " ABCDEFGHIJKLMNOPQRSTUVWXYZ01"
        assert c.cmd("set ServerName  My   Server ") == ["OK"]
        assert si(c)["server_name"] == " My Server"
        assert c.cmd("set serverwelcomemsg Hello  there") == ["OK"]
        assert si(c)["server_welcomemessage"] == " Hello there"

        assert c.cmd("set maxuser 70000") == ["ERROR, convert error"]
        assert c.cmd("set maxuser x") == ["ERROR, convert error"]
        assert si(c)["server_maxusers"] == "12"
        assert c.cmd("set MAXUSER 5") == ["OK"]
        assert si(c)["server_maxusers"] == "5"
        assert "ServerMaxUsers=5" in console_server.ini.read_text()

        assert c.cmd("set serverpassword Pw") == ["OK"]
        assert si(c)["server_password"] == "1"
        assert c.cmd("set serverpassword #clear#") == ["OK"], "only #CLEAR# in capitals clears"
        assert si(c)["server_password"] == "1"
        assert c.cmd("set serverpassword #CLEAR#") == ["OK"]
        assert si(c)["server_password"] == "0"
        assert c.cmd("set webpostlinkurl http://example.invalid/") == ["OK"]
        assert si(c)["server_webpost_linkurl"] == "http://example.invalid/"

        c.send("set nosuchthing 1")
        assert c.silent(), "an unknown variable is not answered"
        assert c.cmd("ver") == ["2.0.18.31 Linux", "OK"]
        # Every set restarted the server; the selection still reaches the same server.
        assert c.cmd("sl") == [str(port), "OK"]


def test_addserver_then_sl(console_server):
    port = console_server.udp_port
    new_port = free_port(socket.SOCK_DGRAM)
    with Console(console_server.query_port) as c, Console(console_server.query_port) as other:
        assert c.cmd("addserver Two") == ["ERROR, not logged in"]
        c.login()
        assert c.cmd("addserver Two") == ["ERROR, paramcount invalid"]
        assert c.cmd("addserver Two port") == ["ERROR, parameters invalid"]
        assert c.cmd("addserver Two 0") == ["ERROR, parameters invalid"]
        assert c.cmd("addserver Tw]o 4000") == ["ERROR, parameters invalid"]
        assert c.cmd(f"addserver Two {port}") == ["ERROR, serverport already running"]
        assert c.cmd(f"addserver Two {new_port}") == ["OK"]
        assert c.cmd("sl") == [str(port), str(new_port), "OK"]
        assert si(c)["server_id"] == "server_cfg Two", "the new server is selected"
        assert c.cmd("listuser") == ["ERROR, no users avaible"]
        assert c.cmd(f"addserver Two {free_port(socket.SOCK_DGRAM)}") == \
            ["ERROR, unable to initialize server"], "the id is taken"

        assert other.cmd("sl") == [str(port), "OK"], "another connection keeps its snapshot"
    with Console(console_server.query_port) as again:
        assert again.cmd("sl") == [str(port), str(new_port), "OK"]
    ini = console_server.ini.read_text()
    assert "1=server_cfg Two" in ini and "[server_cfg Two]" in ini
    assert f"ServerUDPPort={new_port}" in ini


def test_stop_restart_and_stale_references(server):
    a, b = two_servers(server)
    with Console(server.query_port) as c, Console(server.query_port) as watcher:
        watcher.login()
        assert watcher.cmd(f"sel {b}") == ["OK"]
        c.login()
        assert c.cmd("start 1") == ["ERROR, serverport not found"]
        assert c.cmd("restart x") == ["ERROR, convert error"]
        assert c.cmd("ver") == ["2.0.18.31 Linux", "OK"], "no extra OK after a failed start"
        assert c.cmd(f"start {a}") == ["OK"]

        assert c.cmd(f"stop {b}") == ["OK"]
        assert c.cmd("sl") == [str(a), "OK"]
        assert watcher.cmd("sl") == [str(a), "OK"]
        assert watcher.cmd("listuser") == ["ERROR, no server selected"]
        assert watcher.cmd("si") == ["ERROR, paramcount invalid"], "the stale selection is gone"
        assert watcher.cmd(f"pl {b}") == ["ERROR, serverport not found"]

        assert watcher.cmd(f"sel {a}") == ["OK"]
        time.sleep(1.6)
        assert int(si(watcher)["server_uptime"]) >= 1
        assert c.cmd(f"restart {a}") == ["OK"]
        info = si(watcher)
        assert info["server_udpport"] == str(a), "a restarted server stays selected"
        assert info["server_uptime"] == "0", "it was started again"
    assert "1=server_cfg B" in server.ini.read_text(), "a stopped server stays configured"


def test_account_commands(console_server):
    port = console_server.udp_port
    with Console(console_server.query_port) as c:
        c.login()
        assert c.cmd("listuser") == ["ERROR, no server selected"]
        assert c.cmd(f"sel {port}") == ["OK"]
        for line in ["adduser bob pw 1", "deluser", "changeuserpw bob x", "changeuserrights bob 1"]:
            assert c.cmd(line) == ["ERROR, paramcount invalid"], line
        assert c.cmd("adduser bob pw 1 0") == ["OK"]
        assert c.cmd("adduser BOB other 0 0") == ["ERROR, duplicate user"]
        assert c.cmd("listuser") == ["admin", "bob", "OK"]
        assert c.cmd("changeuserpw bob new New") == ["ERROR, password dont match"]
        assert c.cmd("changeuserpw nobody a a") == ["ERROR, user not found"]
        assert c.cmd("changeuserpw bob new new") == ["OK"]
        assert c.cmd("changeuserrights nobody 1 1") == ["ERROR, user not found"]

        with Console(console_server.query_port) as bob:
            assert bob.cmd("login bob new") == ["ERROR, invalid login"], "no super administrator"
            assert c.cmd("changeuserrights bob 0 1") == ["OK"]
            assert bob.cmd("login bob new") == ["OK"]
            assert c.cmd("changeuserrights bob 1 0") == ["OK"]
            assert bob.cmd("login bob new") == ["ERROR, invalid login"]

        # The voice login shows the stored privileges: administrator, registered, no bit 8.
        with VoiceClient(port) as player:
            player.login("Bobby", login="bob", password="new")
            row = [r.split("\t") for r in c.cmd("pl")[:-1] if r.split("\t")[14] == "Bobby"][0]
            assert int(row[11]) & 0b1001 == 1 and row[15] == "bob"

        assert c.cmd("deluser Bob") == ["OK"]
        assert c.cmd("deluser bob") == ["ERROR, user not found"]
        assert c.cmd("listuser") == ["admin", "OK"]


def test_msg_reaches_a_connected_client(console_server):
    port = console_server.udp_port
    with VoiceClient(port) as player, Console(console_server.query_port) as c:
        player.login("Nick")
        c.login()
        assert c.cmd(f"msg {port} hello   world") == ["OK"]
        notice = player.wait_command(130)
        assert len(notice.data) == 314
        assert notice.u32(4) == player.connection_id and notice.u32(8) == player.player_id
        # Without a selection the port is the first word, and it is part of the text.
        assert read_text(notice.data, 24, 256) == f"{port} hello world"
        assert notice.u32(280) == 255
        assert read_text(notice.data, 284) == "SERVER"

        assert c.cmd(f"sel {port}") == ["OK"]
        seen = len(player.commands)
        assert c.cmd("msg " + "x" * 300) == ["OK"]
        notice = player.wait_command(130, start=seen)
        assert read_text(notice.data, 24, 256) == "x" * 255


def test_msgall_with_two_servers(server):
    a, b = two_servers(server)
    with VoiceClient(a) as on_a, VoiceClient(b) as on_b, Console(server.query_port) as c:
        on_a.login("A")
        on_b.login("B")
        c.login()
        assert c.cmd(f"sel {b}") == ["OK"]
        c.send("msgall hi all")
        assert [c.reply() for _ in range(3)] == [["OK"], ["OK"], ["OK"]]
        assert c.silent()
        for player in (on_a, on_b):
            assert read_text(player.wait_command(130).data, 24, 256) == "hi all"
        assert si(c)["server_udpport"] == str(b), "the selection is restored"
