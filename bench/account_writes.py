#!/usr/bin/env python3
"""Acknowledged account additions per second from one console connection.

  account_writes.py [--stored=0,10000,50000] [--adds=2000] [--server=PATH]

For each stored count N: writes a server.db holding N accounts on one virtual server (laid out
as the server stores them), starts the server binary on it in a temporary folder on free
127.0.0.1 ports, logs in to the console and adds accounts one after another, each command sent
only after the previous one was acknowledged ("OK"). Prints additions per second, the time to
the ready log line and the time of the clean stop (which writes the whole file).
"""
import argparse
import pathlib
import signal
import socket
import struct
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import conftest  # noqa: E402
from conftest import Server  # noqa: E402

SERVER_ID = "server_cfg Bench"
PASSWORD = "benchpw"


def extended(value):
    """A positive double as the 10-byte x87 extended number of a date entry."""
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    exponent = (bits >> 52) & 0x7FF
    significand = (1 << 63) | ((bits & ((1 << 52) - 1)) << 11)
    return struct.pack("<QH", significand, exponent - 1023 + 16383)


def record(kind, name, value=b""):
    name = name.encode("latin-1")
    return struct.pack("<Bi", kind, len(name)) + name + struct.pack("<I", 0) + value


def node(name, children):
    return record(1, name, b"".join(children) + b"\0")


def text(name, value):
    value = value.encode("latin-1")
    return record(3, name, struct.pack("<i", len(value)) + value)


def integer(name, value):
    return record(2, name, struct.pack("<i", value))


def database(accounts):
    users = [node(f"player{i}", [
        text("LogInName", f"player{i}"), text("LogInPassWord", f"pw{i}"),
        text("NickName", f"Nick {i}"), integer("Priviliges", 4),
        text("RegisteredBy", "Server"), integer("Logins", 0),
        record(5, "Created", extended(45000.5 + i / 86400))]) for i in range(accounts)]
    tree = node("Servers", [node(SERVER_ID, [node("Users", users)])])
    title = b"Chorvalix db".ljust(32, b"\0")
    header = (b"RRFB" + struct.pack("<HHHdd", 64, 1, 0, 45000.0, 45000.0) + title +
              struct.pack("<IH", 0, 0))
    return header + tree + b"\0" + b"\0"


class Console:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self.line()

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("console closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def cmd(self, command):
        self.sock.sendall(command.encode("latin-1") + b"\n")
        lines = []
        while True:
            lines.append(self.line())
            if lines[-1] == "OK" or lines[-1].startswith("ERROR") or lines[-1] == "error":
                return lines


def run(binary, stored, adds):
    with tempfile.TemporaryDirectory(prefix="account-writes-") as folder:
        srv = Server(pathlib.Path(folder))
        srv.standard_ini({SERVER_ID: {"ServerUDPPort": srv.udp_port}})
        srv.db.write_bytes(database(stored))
        started = time.monotonic()
        srv.start(f"-adminpw={PASSWORD}", wait=False)
        srv.wait_log("Server startup finished", timeout=120)
        ready = time.monotonic() - started
        try:
            console = Console(srv.query_port)
            assert console.cmd(f"login admin {PASSWORD}") == ["OK"]
            assert console.cmd(f"sel {srv.udp_port}") == ["OK"]
            begin = time.monotonic()
            for i in range(adds):
                reply = console.cmd(f"adduser added{i} pw 0 0")
                if reply != ["OK"]:
                    raise RuntimeError(f"adduser added{i}: {reply}")
            elapsed = time.monotonic() - begin
            console.sock.close()
        finally:
            stopping = time.monotonic()
            srv.stop(signal.SIGTERM, timeout=120)
            stopped = time.monotonic() - stopping
        size = srv.db.stat().st_size
        print(f"{stored:>6} stored: {adds} additions in {elapsed:.2f} s = {adds / elapsed:,.0f}/s "
              f"(ready after {ready:.2f} s, clean stop {stopped:.2f} s, server.db "
              f"{size / 1e6:.1f} MB)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stored", default="0,10000,50000")
    parser.add_argument("--adds", type=int, default=2000)
    parser.add_argument("--server", default=str(ROOT / "build-release" / "chorvalix-server"))
    a = parser.parse_args()
    conftest.BINARY = pathlib.Path(a.server).resolve()
    for stored in (int(n) for n in a.stored.split(",")):
        run(a.server, stored, a.adds)


if __name__ == "__main__":
    main()
