#!/usr/bin/env python3
"""Cost of idle virtual servers: threads, memory, start and stop times, CPU.

  idle_servers.py [--servers=100] [--seconds=20] [--settle=3] [--server=PATH]

Starts the server binary in a temporary folder with N virtual servers (sections of server.ini)
on free 127.0.0.1 ports and nobody connected. Prints the start time (from launching the process
until the query console answers "sl" with every server's port), the process's threads and
resident memory after a settling time, and the stop time (from SIGTERM until the process has
exited). Over the window between, it reads the process's CPU time
over the window and prints it as a share of one core: the scheduler's own count of the time each
thread ran (nanoseconds, /proc/PID/task/*/schedstat), and beside it the user + system ticks of
/proc/PID/stat. Ticks charge a whole tick to a thread that happens to run when it falls, and timer
wake-ups fall on ticks, so on a virtual machine they can show several times the real cost. The wake-ups of each
kind of thread (voluntary context switches per second of each thread, grouped by rate) show which threads
still poll.
"""
import argparse
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import Server  # noqa: E402


def cpu_ticks(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, after the state field


def run_ns_by_thread(pid):
    ran = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            ran[task.name] = int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return ran


def wakeups_by_thread(pid):
    counts = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    counts[task.name] = int(line.split()[1])
        except OSError:
            continue
    return counts


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def console_lists(port, count, deadline):
    """True once the console on `port` answers "sl" with `count` server ports."""
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                sock.settimeout(2)
                data = b""
                while b"\r\n" not in data:  # the greeting
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    data += chunk
                sock.sendall(b"sl\n")
                data = data.split(b"\r\n", 1)[1]
                while not data.endswith(b"OK\r\n"):
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    data += chunk
                if len(data.split(b"\r\n")) - 2 >= count:
                    return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--servers", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--server", default=str(ROOT / "build-release" / "chorvalix-server"))
    a = parser.parse_args()
    os.environ["CHORVALIX_BINARY"] = a.server
    import conftest
    conftest.BINARY = pathlib.Path(a.server).resolve()

    with tempfile.TemporaryDirectory() as folder:
        srv = Server(pathlib.Path(folder))
        servers = {}
        taken = {srv.udp_port}
        for i in range(a.servers):
            port = srv.udp_port if i == 0 else conftest.free_port(socket.SOCK_DGRAM)
            while i > 0 and port in taken:
                port = conftest.free_port(socket.SOCK_DGRAM)
            taken.add(port)
            servers[f"server_cfg Idle{i}"] = {"ServerUDPPort": port}
        srv.standard_ini(servers)
        launched = time.monotonic()
        srv.start(wait=False)
        try:
            if not console_lists(srv.query_port, a.servers, launched + 120):
                raise SystemExit("the console never listed every server")
            started = time.monotonic() - launched
            srv.wait_log("Server startup finished", timeout=60)
            time.sleep(a.settle)
            pid = srv.proc.pid
            print(f"{a.servers} idle servers: console answered {started:.2f} s after the launch; "
                  f"{len(list(pathlib.Path(f'/proc/{pid}/task').iterdir()))} threads, "
                  f"{rss_kib(pid) / 1024:.1f} MiB resident")
            hz = os.sysconf("SC_CLK_TCK")
            wake_before = wakeups_by_thread(pid)
            ticks_before, ran_before = cpu_ticks(pid), run_ns_by_thread(pid)
            start = time.monotonic()
            time.sleep(a.seconds)
            ticks_after, ran_after = cpu_ticks(pid), run_ns_by_thread(pid)
            elapsed = time.monotonic() - start
            wake_after = wakeups_by_thread(pid)
            ran = {tid: ns - ran_before.get(tid, 0) for tid, ns in ran_after.items()}
            share = sum(ran.values()) / 1e9 / elapsed * 100
            tick_share = (ticks_after - ticks_before) / hz / elapsed * 100
            threads = len(list(pathlib.Path(f"/proc/{pid}/task").iterdir()))
            print(f"{a.servers} idle servers, {threads} threads: {share:.3f}% of a core "
                  f"over {elapsed:.1f} s (by ticks: {tick_share:.2f}%)")
            groups = {}
            for tid, count in wake_after.items():
                rate = round((count - wake_before.get(tid, 0)) / elapsed, 1)
                groups[rate] = groups.get(rate, 0) + 1
            total = sum(rate * n for rate, n in groups.items())
            print(f"  wake-ups: {total:.0f}/s in all; threads by rate: " +
                  ", ".join(f"{n} at {rate}/s" for rate, n in sorted(groups.items(), reverse=True)))
            busiest = sorted(ran.items(), key=lambda item: item[1], reverse=True)[:5]
            print("  busiest threads: " + ", ".join(
                f"{ns / 1e9 / elapsed * 100:.3f}% "
                f"({(wake_after.get(tid, 0) - wake_before.get(tid, 0)) / elapsed:.1f} wake-ups/s)"
                for tid, ns in busiest))
            stopping = time.monotonic()
            srv.stop(timeout=120)
            print(f"  stopped {time.monotonic() - stopping:.2f} s after SIGTERM")
        finally:
            srv.stop()


if __name__ == "__main__":
    main()
