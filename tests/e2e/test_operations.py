"""Operations: configuration files the process must not replace, saves that keep what they
replace, log reopening on SIGHUP, the first-start notice and the packaging files."""
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile

import pytest

from conftest import BINARY, free_port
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


PACKAGING = pathlib.Path(__file__).resolve().parents[2] / "packaging"


def ini_values(text):
    """(section lower case, key) -> value, comments left out."""
    values, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].lower()
        elif line and not line.startswith(";") and "=" in line:
            key, value = line.split("=", 1)
            values[(section, key.strip())] = value.strip()
    return values


def test_sample_ini_holds_every_key_with_the_servers_defaults(server):
    # Only what keeps the test on free loopback ports is set; the start writes the rest.
    overrides = {("main config", "HTTPServer Port"): str(server.http_port),
                 ("main config", "TCPQueryPort"): str(server.query_port),
                 ("main config", "BoundToIp"): "127.0.0.1",
                 ("webpost", "Enabled"): "0",
                 ("server_cfg default", "ServerUDPPort"): str(server.udp_port)}
    server.write_ini("[Main Config]\n" + "".join(
        f"{k}={v}\n" for (s, k), v in overrides.items() if s == "main config") +
        "[WebPost]\nEnabled=0\n[Servers]\n0=server_cfg Default\n"
        f"[server_cfg Default]\nServerUDPPort={server.udp_port}\n")
    server.start()
    assert server.stop() == 0
    written = ini_values(server.ini.read_text())
    sample = ini_values((PACKAGING / "server.ini.sample").read_text())
    read_only = {("debug", "tcphost")}  # read at start, never written back
    assert set(sample) - read_only == set(written)
    for key, value in sample.items():
        if key not in read_only:
            assert written[key] == overrides.get(key, value), key
    # One comment line before each key or group of keys says what it does.
    text = (PACKAGING / "server.ini.sample").read_text().splitlines()
    for i, line in enumerate(text):
        if "=" in line and not line.startswith(";") and not text[i - 1].startswith(";"):
            assert line.startswith("AllowCodec"), f"no comment before {line!r}"


def unit_settings():
    settings = {}
    for line in (PACKAGING / "chorvalix.service").read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, value)
    return settings


def test_service_unit_passes_verification():
    unit = unit_settings()
    assert unit["Type"] == "simple" and unit["DynamicUser"] == "yes"
    assert unit["WorkingDirectory"] == "/var/lib/" + unit["StateDirectory"]
    assert unit["Restart"] == "on-failure"
    for key in ("NoNewPrivileges", "PrivateTmp", "ProtectHome"):
        assert unit[key] == "yes", key
    assert unit["ProtectSystem"] == "strict"
    assert set(unit["RestrictAddressFamilies"].split()) <= {"AF_INET", "AF_UNIX", "AF_NETLINK"}
    # The orderly shutdown pauses 5 s after stopping the servers; systemd must not kill it.
    assert unit["TimeoutStopSec"].endswith("s") and int(unit["TimeoutStopSec"][:-1]) >= 15

    tool = shutil.which("systemd-analyze")
    if tool is None:
        pytest.skip("systemd-analyze is not installed (Debian package systemd): the unit file "
                    "was checked for its settings but not verified")
    # The unit names the installed binary; verification also checks that it exists, so the
    # copy under test names the binary under test.
    with tempfile.TemporaryDirectory() as folder:
        copy = pathlib.Path(folder) / "chorvalix.service"
        text = (PACKAGING / "chorvalix.service").read_text()
        copy.write_text(text.replace("/usr/bin/chorvalix-server", str(BINARY)))
        done = subprocess.run([tool, "verify", str(copy)], capture_output=True, text=True,
                              timeout=60)
    complaints = [line for line in (done.stdout + done.stderr).splitlines()
                  if "chorvalix" in line]
    assert done.returncode == 0 and complaints == [], done.stdout + done.stderr


def test_logrotate_rotates_the_service_log_and_signals_it():
    text = (PACKAGING / "chorvalix.logrotate").read_text()
    unit = unit_settings()
    assert text.count(f"/var/lib/{unit['StateDirectory']}/server.log {{") == 1
    assert "nocreate" in text  # the server makes the fresh file itself on SIGHUP
    assert "systemctl kill --kill-whom=main --signal=HUP chorvalix.service" in text
    tool = shutil.which("logrotate")
    if tool is None:
        pytest.skip("logrotate is not installed: the file was checked for its settings only")
    with tempfile.TemporaryDirectory() as folder:
        state = pathlib.Path(folder) / "state"
        done = subprocess.run([tool, "--debug", "--state", str(state),
                               str(PACKAGING / "chorvalix.logrotate")],
                              capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "error" not in done.stderr.lower(), done.stderr
