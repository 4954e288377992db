#!/usr/bin/env python3
"""Login load against a running server on 127.0.0.1.

  login_load.py logins PORT N        N guests log in one after another and stay; every client
                                     acknowledges what it receives. Prints the time for all N.
  login_load.py flood PORT RATE SECS sends RATE login requests per second for SECS seconds
                                     while one logged-in player keeps asking for server
                                     information; prints answers received and the server's
                                     resident memory before and after (with --pid).
"""
import argparse
import os
import pathlib
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from voice_client import (ACK, COMMAND, VoiceClient, login_request)  # noqa: E402


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def ack_all(sock, data):
    if len(data) >= 24 and struct.unpack_from("<H", data, 0)[0] == COMMAND:
        resend = struct.unpack_from("<H", data, 16)[0]
        conn, player, seq = struct.unpack_from("<III", data, 4)
        sock.send(struct.pack("<HHIII", ACK, resend, conn, player, seq))


def logins(port, count):
    sel = selectors.DefaultSelector()
    clients = []
    start = time.monotonic()
    for i in range(count):
        c = VoiceClient(port)
        c.sock.connect(("127.0.0.1", port))
        c.login(f"p{i}")
        c.sock.setblocking(False)
        sel.register(c.sock, selectors.EVENT_READ, c)
        clients.append(c)
        # Keep everyone acknowledging the entered-scope notices of the newcomers.
        for key, _ in sel.select(0):
            try:
                while True:
                    ack_all(key.fileobj, key.fileobj.recv(65536))
            except BlockingIOError:
                pass
            except OSError:
                pass
    elapsed = time.monotonic() - start
    print(f"{count} guest logins: {elapsed:.2f} s ({count / elapsed:.0f} per second)")
    for c in clients:
        c.close()


def flood(port, rate, seconds, pid):
    before = rss_kib(pid) if pid else 0
    steady = VoiceClient(port)
    steady.login("Steady")
    flood_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = login_request("", unique=False)
    sent = answered = asked = 0
    peak = before
    start = time.monotonic()
    next_ask = start
    pending = None
    while time.monotonic() - start < seconds:
        target = int((time.monotonic() - start) * rate)
        while sent < target:
            flood_sock.sendto(request, ("127.0.0.1", port))
            sent += 1
        if time.monotonic() >= next_ask:
            # Like a real client: one command in flight, resent until acknowledged.
            acked = pending is None or any(a.sequence == pending[0] for a in steady.acks)
            if acked:
                pending = (steady.send_command(405, wait_ack=False), 0)
                asked += 1
            else:
                pending = (pending[0], pending[1] + 1)
                steady.send_command(405, seq=pending[0], resend=pending[1], wait_ack=False)
            next_ask += 0.2
        steady.pump(0.001)
        answered = len(steady.commands_with(406))
        if pid:
            peak = max(peak, rss_kib(pid))
    steady.pump(1.0)
    answered = len(steady.commands_with(406))
    after = rss_kib(pid) if pid else 0
    print(f"flood: {sent} login requests in {seconds} s ({sent / seconds:.0f}/s); "
          f"steady player asked {asked}, answered {answered}")
    if pid:
        print(f"server RSS: {before} KiB before, peak {peak} KiB, {after} KiB after")
    steady.close()
    flood_sock.close()
    return answered >= asked - 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["logins", "flood"])
    parser.add_argument("port", type=int)
    parser.add_argument("args", type=float, nargs="*")
    parser.add_argument("--pid", type=int, default=0)
    a = parser.parse_args()
    if a.mode == "logins":
        logins(a.port, int(a.args[0]) if a.args else 1000)
    else:
        ok = flood(a.port, int(a.args[0]), a.args[1], a.pid)
        sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
