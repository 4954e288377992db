"""Web list posts and external address detection against small HTTP endpoints on 127.0.0.1."""
import http.server
import os
import re
import select
import signal
import socket
import threading
import time

import pytest

from conftest import free_port

FORM_TYPE = "application/x-www-form-urlencoded"


class Sink:
    """An HTTP server that records every request; a few paths redirect or answer a set body."""

    def __init__(self):
        self.requests = []  # (method, path, headers, body)
        self.cond = threading.Condition()
        self.answers = {}  # path -> body bytes
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with sink.cond:
                    sink.requests.append((self.command, self.path, dict(self.headers), body))
                    sink.cond.notify_all()
                redirect = re.fullmatch(r"/r(30[1237])", self.path)
                if redirect:
                    self.send_response(int(redirect.group(1)))
                    self.send_header("Location", f"/moved{redirect.group(1)}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path == "/loop":
                    self.send_response(302)
                    self.send_header("Location", "/loop")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                answer = sink.answers.get(self.path, b"thanks")
                if answer is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_GET = do_POST = _handle

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def on(self, path):
        with self.cond:
            return [r for r in self.requests if r[1] == path]

    def wait_for(self, path, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [r for r in self.requests if r[1] == path]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{path}: {len(found)} of {count} requests arrived; "
                                         f"all: {[r[:2] for r in self.requests]}")
                self.cond.wait(left)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SilentPeer:
    """Accepts connections and never answers; counts them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []  # (time, connection)
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.cond:
                self.accepted.append((time.monotonic(), conn))
                self.cond.notify_all()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_for(self, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.accepted) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.accepted)} of {count} connections")
                self.cond.wait(left)
            return [t for t, _ in self.accepted]

    def close(self):
        self.sock.close()
        for _, conn in self.accepted:
            conn.close()


@pytest.fixture
def sink():
    s = Sink()
    yield s
    s.close()


@pytest.fixture
def silent():
    s = SilentPeer()
    yield s
    s.close()


def closed_port_url():
    return f"http://127.0.0.1:{free_port()}/"


def encode(value: bytes) -> str:
    """The lists' encoding, written independently of the server's."""
    out = []
    for b in value:
        if chr(b).isascii() and chr(b).isalnum():
            out.append(chr(b))
        elif b == 0x20:
            out.append("+")
        else:
            out.append(f"%{b:02X}")
    return "".join(out)


def write_ini(server, main=None, webpost=None, servers=None):
    """[Main Config], [WebPost] and server sections from dicts; written as bytes (UTF-8 names)."""
    main_keys = {"HTTPServer Port": server.http_port, "TCPQueryPort": server.query_port,
                 "ExternalIPDectection": 0}
    main_keys.update(main or {})
    webpost_keys = {"Enabled": 1}
    webpost_keys.update(webpost or {})
    servers = servers or {"server_cfg A": {"ServerUDPPort": server.udp_port}}
    lines = ["[Main Config]"] + [f"{k}={v}" for k, v in main_keys.items()]
    lines += ["[WebPost]"] + [f"{k}={v}" for k, v in webpost_keys.items()]
    lines += ["[Servers]"] + [f"{i}={name}" for i, name in enumerate(servers)]
    for name, keys in servers.items():
        lines += [f"[{name}]"] + [f"{k}={v}" for k, v in keys.items()]
    server.ini.write_bytes("\n".join(lines).encode() + b"\n")


def two_servers(server, link_a, link_b=""):
    second_port = free_port(socket.SOCK_DGRAM)
    return {
        "server_cfg A": {"ServerUDPPort": server.udp_port, "ServerName": "Café & Co 100%",
                         "ServerType": 5, "ServerPassword": "secret", "ServerMaxUsers": 20,
                         "WebPost_LinkURL": link_a},
        "server_cfg B": {"ServerUDPPort": second_port, "ServerName": "Plain",
                         "ServerType": 2, "ServerMaxUsers": 7, "WebPost_LinkURL": link_b},
    }, second_port


def read_stdout_until(proc, text, timeout=10.0):
    """The process's output so far, once it contains `text` (bounded wait)."""
    fd = proc.stdout.fileno()
    os.set_blocking(fd, False)
    seen = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline and text not in seen.decode(errors="replace"):
            ready, _, _ = select.select([fd], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                break
            seen += chunk
    finally:
        os.set_blocking(fd, True)
    output = seen.decode(errors="replace")
    assert text in output, output
    return output


def timed_stop(server):
    started = time.monotonic()
    assert server.stop() == 0
    return time.monotonic() - started


def test_every_server_is_posted_to_the_list_and_its_own_address(server, sink):
    servers, second_port = two_servers(server, link_a=sink.url("/own"))
    write_ini(server, webpost={"PostURL": sink.url("/list"), "AdminEmail": "ops@example.org",
                               "ISPLinkURL": "", "ISPName": "My ISP", "ISPCountry": "Earth"},
              servers=servers)
    server.start(env={"CHORVALIX_WEBPOST_WAIT_MS": "300"})
    listed = sink.wait_for("/list", count=2)
    own = sink.wait_for("/own")
    server.stop()

    for method, _, headers, _ in listed[:2] + own[:1]:
        assert method == "POST"
        assert headers["Content-Type"] == FORM_TYPE
    body_a, body_b = (r[3].decode("ascii") for r in listed[:2])
    # The server's own address gets the very form the list got, and B (no own address) none.
    assert own[0][3].decode("ascii") == body_a

    def expected(name, port, password, type1, type2, maximum, link):
        head = [("server_adminemail", b"ops@example.org"), ("server_ispname", b"My ISP"),
                ("server_ispcountry", b"Earth"), ("server_platform", b"Linux"),
                ("server_version_major", b"2"), ("server_version_minor", b"0"),
                ("server_version_release", b"18"), ("server_version_build", b"31"),
                ("server_port", str(port).encode()), ("server_name", name.encode())]
        tail = [("server_password", password), ("server_type1", type1),
                ("server_type2", type2), ("clients_current", b"0"),
                ("clients_maximum", maximum), ("channels_current", b"1")]
        if link:
            tail.append(("server_linkurl", link.encode()))
        tail.append(("server_queryport", str(server.query_port).encode()))
        join = lambda pairs: "&".join(f"{k}={encode(v)}" for k, v in pairs)
        return re.escape(join(head) + "&server_uptime=") + r"\d+" + re.escape("&" + join(tail))

    assert re.fullmatch(expected("Café & Co 100%", server.udp_port, b"1", b"clan", b"freeware",
                                 b"20", sink.url("/own")), body_a), body_a
    # A running server is always freeware, whatever the file says.
    assert re.fullmatch(expected("Plain", second_port, b"0", b"public", b"freeware", b"7", ""),
                        body_b), body_b
    # Spot checks of the encoding itself: blank, symbols and UTF-8 bytes, and no empty field.
    assert "server_name=Caf%C3%A9+%26+Co+100%25&" in body_a
    assert "server_adminemail=ops%40example%2Eorg&" in body_a
    assert "server_isplinkurl" not in body_a and "server_linkurl" not in body_b
    assert "secret" not in body_a


def test_unreachable_and_silent_addresses_do_not_hold_up_the_next_post(server, sink, silent):
    # A's own address never answers; the list refuses connections; B's own address works.
    servers, _ = two_servers(server, link_a=silent.url(), link_b=sink.url("/own_b"))
    write_ini(server, webpost={"PostURL": closed_port_url()}, servers=servers)
    server.start(env={"CHORVALIX_WEBPOST_WAIT_MS": "300", "CHORVALIX_HTTP_TIMEOUT_MS": "1000"})
    silent.wait_for()
    posted = sink.wait_for("/own_b", timeout=5.0)
    assert posted[0][0] == "POST"
    # The next cycle still runs: the silent address is tried again.
    silent.wait_for(count=2, timeout=10.0)
    assert timed_stop(server) < 2.0


def test_redirections_are_followed(server, sink):
    servers = {"server_cfg A": {"ServerUDPPort": server.udp_port,
                                "WebPost_LinkURL": sink.url("/r307")}}
    write_ini(server, webpost={"PostURL": sink.url("/r302")}, servers=servers)
    server.start(env={"CHORVALIX_WEBPOST_WAIT_MS": "300"})
    first = sink.wait_for("/r302")[0]
    # 302 continues as a GET without the form, as browsers do; 307 repeats the POST with it.
    moved = sink.wait_for("/moved302")[0]
    assert (moved[0], moved[3]) == ("GET", b"")
    kept = sink.wait_for("/moved307")[0]
    assert kept[0] == "POST" and kept[3] == first[3] and kept[3].startswith(b"server_adminemail=")
    assert kept[2]["Content-Type"] == FORM_TYPE


def test_an_endless_redirection_stops_after_fifteen(server, sink):
    servers = {"server_cfg A": {"ServerUDPPort": server.udp_port}}
    write_ini(server, webpost={"PostURL": sink.url("/loop")}, servers=servers)
    # One cycle in the test's time: the first posts leave after 1 s, the next 2 s later.
    server.start(env={"CHORVALIX_WEBPOST_WAIT_MS": "1000"})
    sink.wait_for("/loop", count=16)
    time.sleep(0.5)
    assert len(sink.on("/loop")) == 16  # the post and fifteen redirections, no more


def test_shutdown_during_a_wait_is_prompt_and_posts_nothing(server, sink):
    write_ini(server, webpost={"PostURL": sink.url("/list")})
    server.start()  # the real 150 s wait
    time.sleep(0.5)
    assert timed_stop(server) < 2.0
    assert sink.requests == []


def test_shutdown_during_hanging_requests_is_prompt(server, silent):
    # Both the poster and the external address check wait on a peer that never answers, with
    # the real time-outs.
    write_ini(server, main={"ExternalIPDectection": 1, "ExternalIPCheckURL": silent.url("/ip")},
              webpost={"PostURL": silent.url("/list")})
    server.start(env={"CHORVALIX_WEBPOST_WAIT_MS": "100"})
    silent.wait_for(count=2)
    assert timed_stop(server) < 2.0


def test_external_address_is_read_from_the_ip_line_and_shown(server, sink):
    sink.answers["/ip"] = b"<html>Host=here<BR>IP = 203.0.113.7 <br>Port=1234\r\n</html>"
    write_ini(server, main={"ExternalIPDectection": 1, "ExternalIPCheckURL": sink.url("/ip")},
              webpost={"Enabled": 0})
    server.start()
    output = read_stdout_until(server.proc, "External IP: 203.0.113.7")
    assert re.search(r"^Your IPs:.*\nExternal IP: 203\.0\.113\.7$", output, re.M), output
    assert [r[0] for r in sink.on("/ip")] == ["GET"]
    server.stop()
    assert "unable to detect external ip" not in server.log_text()


@pytest.mark.parametrize("detection, url, shown", [
    (1, "closed", "External IP: detection failed ("),
    (1, "missing", "External IP: detection failed (HTTP status 404)"),
    (1, "", "External IP: detection is not configured"),
    (0, "sink", None),
])
def test_external_address_failure_and_configuration(server, sink, detection, url, shown):
    page = {"closed": closed_port_url(), "missing": sink.url("/missing"), "sink": sink.url("/ip"),
            "": ""}[url]
    sink.answers["/missing"] = None
    write_ini(server, main={"ExternalIPDectection": detection, "ExternalIPCheckURL": page},
              webpost={"Enabled": 0})
    server.start()
    if url in ("closed", "missing"):
        # The failure is logged, then printed; the stop waits for the printing.
        server.wait_log("unable to detect external ip")
    assert server.stop() == 0
    if shown:
        assert re.search(r"^Your IPs:.*\n" + re.escape(shown), server.output, re.M), server.output
    else:
        assert "External IP" not in server.output
    if url != "missing":
        assert sink.requests == []  # off means no request, even with a page configured
    failed = ",ERROR,All,frmMain,\tunable to detect external ip" in server.log_text()
    assert failed == (url in ("closed", "missing"))


def test_an_answer_without_an_ip_line_says_so(server, sink):
    sink.answers["/ip"] = b"Host=here<br>Port=1234"
    write_ini(server, main={"ExternalIPDectection": 1, "ExternalIPCheckURL": sink.url("/ip")},
              webpost={"Enabled": 0})
    server.start()
    read_stdout_until(server.proc, "External IP: the IP-echo page named no address")
    server.stop()
    assert "unable to detect external ip" not in server.log_text()
