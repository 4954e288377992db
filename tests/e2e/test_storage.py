"""The database file the server leaves behind, read back with an independent reader of its
format, and the administrator account of the first start and of "-adminpw=" starts."""
import datetime
import re
import socket
import struct

from conftest import free_port

DEFAULT = "server_cfg Default"
TYPES = {1: "node", 2: "integer", 3: "string", 4: "binary", 5: "float", 6: "wide"}


class Entry:
    def __init__(self, kind, name, tag, value=None, children=None):
        self.kind, self.name, self.tag, self.value = kind, name, tag, value
        self.children = children if children is not None else []

    def child(self, name, kind="node"):
        for c in self.children:
            if c.kind == kind and c.name.lower() == name.lower():
                return c
        return None

    def find(self, path, kind):
        """The entry at a backslash path below this one (inner parts are nodes)."""
        parts = [p for p in path.split("\\") if p]
        node = self
        for part in parts[:-1]:
            node = node.child(part)
            if node is None:
                return None
        return node.child(parts[-1], kind)


def extended_to_float(raw):
    significand, sign_exponent = struct.unpack("<QH", raw)
    exponent = sign_exponent & 0x7FFF
    if significand == 0:
        return 0.0
    value = significand * 2.0 ** ((exponent or 1) - 16383 - 63)
    return -value if sign_exponent & 0x8000 else value


def read_db(data: bytes):
    """(header dict, root Entry); asserts the file is exactly one image with nothing after it."""
    assert data[:4] == b"RRFB"
    size, version, reserved, created, saved = struct.unpack_from("<HHHdd", data, 4)
    assert (size, version, reserved) == (64, 1, 0)
    title = data[26:58].split(b"\0", 1)[0].decode("latin-1")
    (root_tag,) = struct.unpack_from("<I", data, 58)
    assert data[62:64] == b"\0\0"
    pos = 64

    def take(n):
        nonlocal pos
        assert pos + n <= len(data), "record runs past the end of the file"
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    def read_list():
        entries = []
        while True:
            kind = take(1)[0]
            if kind == 0:
                return entries
            assert kind in TYPES, f"type byte {kind}"
            (name_len,) = struct.unpack("<i", take(4))
            name = take(name_len).decode("latin-1")
            (tag,) = struct.unpack("<I", take(4))
            e = Entry(TYPES[kind], name, tag)
            if kind == 1:
                e.children = read_list()
            elif kind == 2:
                (e.value,) = struct.unpack("<i", take(4))
            elif kind in (3, 4):
                (n,) = struct.unpack("<i", take(4))
                e.value = take(n)
                if kind == 3:
                    e.value = e.value.decode("latin-1")
            elif kind == 5:
                e.value = extended_to_float(take(10))
            elif kind == 6:
                (n,) = struct.unpack("<i", take(4))
                e.value = take(2 * n).decode("utf-16-le")
            entries.append(e)

    root = Entry("root", title, root_tag, children=read_list())
    assert take(1) == b"\0" and pos == len(data), "the image must end with one zero byte"
    return {"created": created, "saved": saved, "title": title}, root


def now_as_date_time():
    delta = datetime.datetime.now() - datetime.datetime(1899, 12, 30)
    return delta.total_seconds() / 86400.0


def account(root, server_id, login="admin"):
    node = root.find(f"\\Servers\\{server_id}\\Users\\{login}", "node")
    assert node is not None, f"no account {login} on {server_id}"
    return node


def values(node):
    return [(c.name, c.kind) for c in node.children]


ACCOUNT_LAYOUT = [("LogInName", "string"), ("LogInPassWord", "string"), ("NickName", "string"),
                  ("Priviliges", "integer"), ("RegisteredBy", "string"), ("Logins", "integer"),
                  ("Created", "float")]


def test_first_start_creates_the_database_with_the_default_administrator(server):
    server.start()
    assert server.db.exists()
    assert server.stop() == 0

    header, root = read_db(server.db.read_bytes())
    assert header["title"] == "Chorvalix db"
    assert abs(header["created"] - now_as_date_time()) < 0.01
    assert header["saved"] >= header["created"]
    assert [c.name for c in root.children] == ["Servers"]
    assert [c.name for c in root.child("Servers").children] == [DEFAULT]
    # The account comes first; the server's stored channels may follow it.
    server_node = root.find(f"\\Servers\\{DEFAULT}", "node")
    assert [c.name for c in server_node.children][0] == "Users"
    assert {c.name for c in server_node.children} <= {"Users", "Channels"}

    admin = account(root, DEFAULT)
    assert values(admin) == ACCOUNT_LAYOUT
    v = {c.name: c.value for c in admin.children}
    assert v["LogInName"] == "admin" and v["NickName"] == "admin"
    assert v["RegisteredBy"] == "Server" and v["Priviliges"] == 9 and v["Logins"] == 0
    assert abs(v["Created"] - now_as_date_time()) < 0.01
    assert re.fullmatch(r"[a-z0-9]{20}", v["LogInPassWord"]), "20 letters and digits"

    log = server.log_text()
    assert log.count("Default Server created") == 1
    assert log.count("Default Administrator account created") == 1
    assert f"LoginName: admin LoginPw: {v['LogInPassWord']}\n" in log
    # Written whole through a temporary file that is renamed into place: none is left over.
    assert sorted(p.name for p in server.dir.iterdir() if p.name.startswith("server.db")) == [
        "server.db"]


def test_second_start_keeps_the_accounts_and_adds_no_administrator(server):
    server.start()
    server.stop()
    first_header, first_root = read_db(server.db.read_bytes())
    password = account(first_root, DEFAULT).child("LogInPassWord", "string").value

    server.start()
    assert server.stop() == 0
    header, root = read_db(server.db.read_bytes())
    assert header["created"] == first_header["created"]
    assert header["saved"] >= first_header["saved"]
    admin = account(root, DEFAULT)
    assert values(admin) == ACCOUNT_LAYOUT
    assert admin.child("LogInPassWord", "string").value == password
    assert server.log_text().count("Default Administrator account created") == 1
    assert server.log_text().count("LoginPw:") == 1


def test_adminpw_sets_and_resets_the_administrator_on_every_listed_server(server):
    servers = {"server_cfg A": {"ServerUDPPort": server.udp_port},
               "server_cfg B": {"ServerUDPPort": free_port(socket.SOCK_DGRAM)}}
    server.standard_ini(servers)
    server.start()
    server.stop()
    _, root = read_db(server.db.read_bytes())
    for server_id in servers:  # listed servers: no default account anywhere
        assert root.find(f"\\Servers\\{server_id}\\Users", "node") is None
    assert root.find(f"\\Servers\\{DEFAULT}", "node") is None

    # The value is trimmed; each listed server gets an administrator.
    server.start("-adminpw=  first pw  ")
    server.stop()
    _, root = read_db(server.db.read_bytes())
    created = {}
    for server_id in servers:
        admin = account(root, server_id)
        assert values(admin) == ACCOUNT_LAYOUT
        v = {c.name: c.value for c in admin.children}
        assert (v["LogInPassWord"], v["Priviliges"], v["RegisteredBy"]) == ("first pw", 9, "Server")
        created[server_id] = v["Created"]

    # A later start resets the password and the privileges of the existing account.
    server.start("-adminpw=" + "x" * 35)
    server.stop()
    _, root = read_db(server.db.read_bytes())
    for server_id in servers:
        admin = account(root, server_id)
        assert values(admin) == ACCOUNT_LAYOUT + [("LastChanged", "float")]
        v = {c.name: c.value for c in admin.children}
        assert v["LogInPassWord"] == "x" * 29
        assert v["Priviliges"] == 9
        assert v["Created"] == created[server_id]
        assert v["LastChanged"] >= v["Created"]
    assert "Default Administrator account created" not in server.log_text()


def test_first_start_with_adminpw_uses_it_for_the_default_account(server):
    server.start("-adminpw=chosen")
    server.stop()
    _, root = read_db(server.db.read_bytes())
    assert account(root, DEFAULT).child("LogInPassWord", "string").value == "chosen"
    assert "LoginName: admin LoginPw: chosen\n" in server.log_text()


def test_unreadable_database_is_left_untouched_and_reported(server):
    garbage = b"RRFB\x40\x00\x02\x00" + bytes(100)  # a later format version
    server.db.write_bytes(garbage)
    server.start()  # the server still starts, without persistence
    assert server.stop() == 0
    assert server.db.read_bytes() == garbage
    log = server.log_text()
    assert "FreeBase: error 5 on server db file" in log
    assert "Default Administrator account created" not in log
    assert "LoginPw:" not in log


def test_database_that_cannot_be_created_is_reported_and_the_server_runs(server):
    missing = server.dir / "missing" / "server.db"
    server.start(f"-db={missing}")
    assert server.stop() == 0
    assert not missing.parent.exists()
    assert f"FreeBase: error 3 on server db file : {missing}" in server.log_text()
