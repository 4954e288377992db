"""A full disk under server.db and server.ini: once the journal's last page is used up, every
write over the console and the web is refused with an error, the running process keeps nothing
it did not save, and after a crash and with space again the files hold exactly what was
acknowledged and the server works on."""
import errno
import signal
import subprocess

import pytest

from test_admin_plane import INDEX_PAGE, add_account, command, logged_in
from test_query import Console
from test_web_front import LOGIN_PAGE, PASSWORD

# Room for server.ini, server.db, its journal and the whole-file copy a save writes beside them;
# the filler then takes every page that is left.
TMPFS_SIZE = "512k"
# Accounts with names shorter than every other account of the test: deleting them writes the
# smallest journal records there are (see use_up_the_journal_page).
SPARES = [f"t{i}" for i in range(80)]


@pytest.fixture
def small_disk(server):
    """A tmpfs mounted inside the server's folder for its database and ini; unmounted at the
    end whatever happened, after the server is gone."""
    mount_point = server.dir / "disk"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE}", "tmpfs",
                           str(mount_point)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs (needs root): {done.stderr.strip()}")
    try:
        yield mount_point
    finally:
        if server.proc is not None and server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
        if subprocess.run(["umount", str(mount_point)]).returncode != 0:
            subprocess.run(["umount", "-l", str(mount_point)])


def fill(folder):
    """Writes a filler file until the file system has no page left; returns its path."""
    filler = folder / "filler"
    chunk = b"\0" * 4096
    with open(filler, "wb", buffering=0) as out:
        for _ in range(100_000):  # far more pages than the tmpfs holds
            try:
                out.write(chunk)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
                return filler
    raise AssertionError("the tmpfs never filled")


def use_up_the_journal_page(console):
    """A full disk still takes journal records into the part of the journal's last page that
    is not used yet. Deleting spare accounts, the smallest records there are, fills it until one
    is refused: every later record is larger and is refused too. Returns the spares left."""
    left = list(SPARES)
    for name in SPARES:
        reply = console.cmd(f"deluser {name}")
        if reply == ["ERROR, unable to save user"]:
            return left
        assert reply == ["OK"], reply
        left.remove(name)
    raise AssertionError("the journal took every deletion on a full disk")


def start_on(server, disk):
    server.start(f"-ini={disk / 'server.ini'}", f"-db={disk / 'server.db'}",
                 f"-adminpw={PASSWORD}")


def test_a_full_disk_refuses_writes_and_keeps_what_was_acknowledged(server, small_disk):
    disk = small_disk
    docs = server.dir / "httpdocs"
    (docs / "login.html").write_text(LOGIN_PAGE)
    (docs / "index.html").write_text(INDEX_PAGE)
    (docs / "part.html").write_text("<p>part</p>")
    server.ini = disk / "server.ini"
    server.standard_ini(servers={"server_cfg Test": {"ServerUDPPort": server.udp_port,
                                                      "ServerName": "Disk Test"}})
    start_on(server, disk)

    browser = logged_in(server)
    assert "was added" in add_account(browser, "webkept", "pw")
    with Console(server.query_port) as c:
        c.login("admin", PASSWORD)
        assert c.cmd(f"sel {server.udp_port}") == ["OK"]
        assert c.cmd("adduser kept pw 0 0") == ["OK"]
        assert c.cmd("adduser doomed pw 0 0") == ["OK"]
        for name in SPARES:
            assert c.cmd(f"adduser {name} pw 0 0") == ["OK"]

        filler = fill(disk)
        spares = use_up_the_journal_page(c)
        assert c.cmd("adduser refused pw 0 0") == ["ERROR, unable to save user"]
        assert c.cmd("deluser doomed") == ["ERROR, unable to save user"]
        assert c.cmd("changeuserpw kept new new") == ["ERROR, unable to save user"]
        assert c.cmd("changeuserrights kept 1 1") == ["ERROR, unable to save user"]
        assert c.cmd("set servername Renamed") == ["ERROR, unable to save server"]
        other_port = server.udp_port + 1 if server.udp_port < 65535 else server.udp_port - 1
        assert c.cmd(f"addserver Extra {other_port}") == ["ERROR, unable to save server"]

        for target in (add_account(browser, "webrefused", "pw"),
                       command(browser, "EDIT_CLIENT", CLIENT="webkept", CLIENTPW1="new",
                               CLIENTPW2="new", CLIENTSERVERADMIN="1")):
            assert target.startswith("error_box.html?"), target
            assert "the database could not be saved" in target
        command(browser, "ASK_DELETE_CLIENT", CLIENT="webkept")
        target = command(browser, "DELETE_CLIENT")
        assert target.startswith("error_box.html?") and "could not be saved" in target

        # The running process holds nothing that the disk does not.
        assert c.cmd("listuser") == ["admin", "webkept", "kept", "doomed", *spares, "OK"]
        assert c.cmd("sl") == [str(server.udp_port), "OK"]
        assert "server_name=Disk Test" in c.cmd("si")

    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    server.proc = None
    filler.unlink()

    start_on(server, disk)
    with Console(server.query_port) as c:
        c.login("admin", PASSWORD)
        assert c.cmd(f"sel {server.udp_port}") == ["OK"]
        assert c.cmd("listuser") == ["admin", "webkept", "kept", "doomed", *spares, "OK"]
        assert "server_name=Disk Test" in c.cmd("si")
        assert c.cmd("sl") == [str(server.udp_port), "OK"]
        # With space again, writes go through.
        assert c.cmd("changeuserpw kept new new") == ["OK"]
        assert c.cmd("adduser later pw 0 0") == ["OK"]
        assert c.cmd("deluser doomed") == ["OK"]
        assert c.cmd("listuser") == ["admin", "webkept", "kept", *spares, "later", "OK"]
    assert "was added" in add_account(logged_in(server), "weblater", "pw")
