"""Operations: configuration files the process must not replace, saves that keep what they
replace, log reopening on SIGHUP, the first-start notice and the packaging files."""
import os
import pathlib
import re
import signal
import socket
import stat

import pytest

from conftest import free_port
from test_query import Console, si


def _fifo(path):
    os.mkfifo(path)


def _no_read_permission(path):
    path.write_text("[Servers]\n0=server_cfg Mine\n[server_cfg Mine]\nServerName=Mine\n")
    path.chmod(stat.S_IWUSR)


@pytest.mark.parametrize("make", [_fifo, _no_read_permission], ids=["fifo", "no-read-permission"])
def test_unreadable_config_fails_the_start_and_stays_as_it_was(server, make):
    if make is _no_read_permission and os.geteuid() == 0:
        pytest.skip("running as root, which reads any file whatever its mode")
    make(server.ini)
    before = os.lstat(server.ini)
    code, _ = server.run()
    assert code == 1
    assert (f"Start_Chorvalix_Server: unable to open server config file: {server.ini} \n"
            in server.log_text())
    after = os.lstat(server.ini)
    assert (stat.S_IFMT(after.st_mode), after.st_ino, after.st_size, after.st_mtime_ns) == (
        stat.S_IFMT(before.st_mode), before.st_ino, before.st_size, before.st_mtime_ns)
    assert not server.db.exists()  # nothing past the configuration was started


def test_config_padded_past_16_mib_keeps_the_operators_server(server):
    padding = "; the operator's own notes, kept whatever their length\n" * 320000
    assert len(padding) > 17_000_000
    server.standard_ini(servers={"server_cfg Mine": {"ServerUDPPort": server.udp_port,
                                                     "ServerName": "Mine"}})
    server.write_ini(padding + server.ini.read_text())
    server.start()
    assert f"Starting server with port: {server.udp_port}" in server.log_text()
    assert "Default Server created" not in server.log_text()
    assert server.stop() == 0
    text = server.ini.read_text()
    assert text.startswith(padding)
    assert "[server_cfg Mine]\nServerUDPPort=" in text and "ServerName=Mine\n" in text
    assert "server_cfg Default" not in text


def test_server_texts_keep_their_blanks_through_restarts_and_the_file(server):
    server.standard_ini()
    server.start("-adminpw=secret")
    with Console(server.query_port) as c:
        c.login()
        assert c.cmd(f"sel {server.udp_port}") == ["OK"]
        assert c.cmd("set servername My Server") == ["OK"]  # stored with its leading blank
        assert si(c)["server_name"] == " My Server"  # after the restart that the set makes
    assert 'ServerName=" My Server"\n' in server.ini.read_text()
    assert server.stop() == 0
    server.start()
    with Console(server.query_port) as c:
        assert c.cmd(f"sel {server.udp_port}") == ["OK"]
        assert si(c)["server_name"] == " My Server"
    assert 'ServerName=" My Server"\n' in server.ini.read_text()


def test_saves_write_through_links_and_keep_the_mode(server):
    conf = server.dir / "conf"
    conf.mkdir()
    server.standard_ini()
    server.ini.rename(conf / "real.ini")
    (conf / "real.ini").chmod(0o640)
    server.ini.symlink_to("conf/real.ini")
    server.db.symlink_to(conf / "real.db")  # dangling: the first save creates the target
    server.start()
    assert server.stop() == 0
    assert server.ini.is_symlink() and server.db.is_symlink()
    assert "[Main Config]\nHTTPServer Port=" in (conf / "real.ini").read_text()
    assert "BoundToIp=" in (conf / "real.ini").read_text()  # the start completed the file
    assert stat.S_IMODE(os.stat(conf / "real.ini").st_mode) == 0o640
    assert (conf / "real.db").read_bytes().startswith(b"RRFB")

    (conf / "real.db").chmod(0o600)
    size_before = (conf / "real.db").stat().st_size
    server.start("-adminpw=other")  # stores the administrator's new password
    assert server.stop() == 0
    assert server.db.is_symlink()
    assert stat.S_IMODE(os.stat(conf / "real.db").st_mode) == 0o600
    assert (conf / "real.db").stat().st_size >= size_before
    assert sorted(p.name for p in conf.iterdir()) == ["real.db", "real.ini"]


def test_capped_socket_buffers_are_reported_once(server):
    limits = [int(pathlib.Path(f"/proc/sys/net/core/{name}").read_text())
              for name in ("rmem_max", "wmem_max")]
    server.standard_ini(servers={"server_cfg A": {"ServerUDPPort": server.udp_port},
                                 "server_cfg B": {"ServerUDPPort": free_port(socket.SOCK_DGRAM)}})
    server.start()
    log = server.log_text()
    assert log.count("Starting server with port:") == 2
    warnings = [line for line in log.splitlines() if "UDP socket buffers are smaller" in line]
    if min(limits) >= 4 << 20:
        assert warnings == []
    else:
        assert len(warnings) == 1 and warnings[0].split(",")[1] == "WARNING"
        assert "net.core." in warnings[0] and "packaging/chorvalix-sysctl.conf" in warnings[0]


def test_sighup_reopens_the_moved_log_and_changes_nothing_else(server):
    server.standard_ini()
    server.start()
    moved = server.dir / "server.log.1"
    server.log.rename(moved)
    ini_before = server.ini.read_bytes()
    server.proc.send_signal(signal.SIGHUP)
    server.wait_log("Log file reopened")
    with Console(server.query_port) as c:  # still answering
        assert c.greeting == b"[CX]\r\n"
        assert c.cmd(f"sel {server.udp_port}") == ["OK"]
    assert server.proc.poll() is None
    assert server.stop() == 0
    fresh = server.log_text()
    assert "log started at" not in fresh  # no restart, no second start banner
    assert "Server shutdown finished" in fresh and "log ended at" in fresh
    old = moved.read_text()
    assert "Server startup finished" in old and "Server shutdown" not in old
    assert server.ini.read_bytes() == ini_before


def test_running_as_root_is_warned_about(server):
    server.standard_ini()
    server.start()
    warned = "WARNING,Important,SERVER,\trunning as root" in server.log_text()
    assert warned == (os.geteuid() == 0)


def test_first_start_prints_how_to_get_in_once(server):
    server.write_ini(f"[Main Config]\nHTTPServer Port={server.http_port}\n"
                     f"TCPQueryPort={server.query_port}\n[WebPost]\nEnabled=0\n")
    server.start()  # the default server takes UDP port 8767
    assert server.stop() == 0
    password = re.search(r"LoginName: admin LoginPw: (\w+)", server.log_text()).group(1)
    out = server.output
    assert f"Login: admin  Password: {password}\n" in out
    assert f"Web administration: http://localhost:{server.http_port}/\n" in out
    assert (f"Query console: telnet 127.0.0.1 {server.query_port}, then: login admin {password}\n"
            in out)
    assert f"shown only now and in {server.log}." in out

    server.start()
    with Console(server.query_port) as c:
        c.login("admin", password)  # the printed login works
    assert server.stop() == 0
    assert "Password:" not in server.output  # a second start prints nothing of it
