"""Fixtures that run the real server binary in a temporary folder on loopback ports."""
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

from voice_client import VoiceClient

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("CHORVALIX_BINARY", ROOT / "build" / "chorvalix-server")).resolve()


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free for both TCP and UDP at the time of asking. Checked on every local
    address, as the server binds them all: a client socket of another test on 127.0.0.2 (or its
    TIME_WAIT) would block that bind though 127.0.0.1 alone looks free. Nothing listens."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("", 0))
            port = s.getsockname()[1]
        other = socket.SOCK_DGRAM if kind == socket.SOCK_STREAM else socket.SOCK_STREAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


class Server:
    """One server process in its own folder. Ports are chosen free unless a test says otherwise."""

    def __init__(self, folder: pathlib.Path):
        self.dir = folder
        self.ini = folder / "server.ini"
        self.log = folder / "server.log"
        self.db = folder / "server.db"
        self.proc = None
        self.udp_port = free_port(socket.SOCK_DGRAM)
        self.query_port = free_port()
        self.http_port = free_port()
        (folder / "httpdocs").mkdir(exist_ok=True)

    def write_ini(self, text: str):
        self.ini.write_text(text)

    def standard_ini(self, servers=None, extra="", main=None):
        """An ini on free ports: one server section per entry of `servers` (name -> keys), and
        the keys of `main` added to [Main Config]."""
        if servers is None:
            servers = {"server_cfg Test": {"ServerUDPPort": self.udp_port}}
        lines = [
            "[Main Config]",
            f"HTTPServer Port={self.http_port}",
            f"TCPQueryPort={self.query_port}",
            "ExternalIPDectection=0",
            *[f"{k}={v}" for k, v in (main or {}).items()],
            "[WebPost]",
            "Enabled=0",
            "[Servers]",
        ]
        lines += [f"{i}={name}" for i, name in enumerate(servers)]
        for name, keys in servers.items():
            lines.append(f"[{name}]")
            lines += [f"{k}={v}" for k, v in keys.items()]
        self.write_ini("\n".join(lines) + "\n" + extra)

    def start_voice(self, main=None, **keys):
        """The one-server setup of the protocol tests: a section "server_cfg Test" on the free UDP
        port with `keys` added ([Main Config] with `main`), started with the administrator
        password "secret"."""
        self.standard_ini({"server_cfg Test": {"ServerUDPPort": self.udp_port, **keys}}, main=main)
        self.start("-adminpw=secret")
        return self

    def client(self) -> VoiceClient:
        """A protocol client aimed at this server's UDP port (not logged in yet)."""
        return VoiceClient(self.udp_port)

    def start(self, *args, wait=True, env=None, stdin=subprocess.DEVNULL):
        full_env = dict(os.environ)
        full_env.setdefault("CHORVALIX_SHUTDOWN_GRACE_MS", "0")
        full_env.update(env or {})
        ready_before = self.log_text().count("Server startup finished")
        self.proc = subprocess.Popen(
            [str(BINARY), *args],
            cwd=self.dir,
            env=full_env,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        if wait:
            self.wait_log("Server startup finished", count=ready_before + 1)
        return self.proc

    def run(self, *args, timeout=20):
        """Runs the binary to its end (version, help, failed start); returns (code, output)."""
        env = dict(os.environ, CHORVALIX_SHUTDOWN_GRACE_MS="0")
        done = subprocess.run([str(BINARY), *args], cwd=self.dir, env=env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=timeout, text=True)
        return done.returncode, done.stdout

    def log_text(self) -> str:
        # Bytes, so the CR LF inside multi-line entries stays visible.
        return self.log.read_bytes().decode(errors="replace") if self.log.exists() else ""

    def wait_log(self, text: str, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log_text().count(text) >= count:
                return
            if self.proc is not None and self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"log never showed {text!r}:\n{self.log_text()}")

    def stop(self, sig=signal.SIGTERM, timeout=20.0) -> int:
        if self.proc is None:
            return 0
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not stop in time")
        self.output = self.proc.stdout.read().decode(errors="replace") if self.proc.stdout else ""
        self.proc = None
        return code


@pytest.fixture
def server_factory(tmp_path, request):
    """Makes Server objects in fresh folders; stops them all at the end and shows their logs
    when the test failed."""
    made = []

    def make(name="srv"):
        folder = tmp_path / name
        folder.mkdir()
        s = Server(folder)
        made.append(s)
        return s

    yield make
    failed = getattr(request.node, "rep_call", None) is not None and request.node.rep_call.failed
    for s in made:
        try:
            s.stop()
        except AssertionError:
            failed = True
        if failed:
            print(f"----- log of {s.dir} -----\n{s.log_text()}")


@pytest.fixture
def server(server_factory):
    return server_factory()


@pytest.fixture
def voice_server(server):
    """A running server with the protocol tests' one-server setup."""
    return server.start_voice()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)
