"""The web administration's HTTP front against the real binary: the login gate, sessions and
their cookie, login and logout, page and file serving, the error pages, the request bounds and
the connection limit."""
import http.client
import re
import socket
import time

import pytest

from conftest import free_port

LOGIN_PAGE = "<html><body><p>login page</p></body></html>"
INDEX_PAGE = "<html><body><p>index of %%SERVERNAME%%</p></body></html>"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
NOT_FOUND = "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>"
ACCESS_DENIED = ("<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
                 "You do not have sufficient priviligies to access this document.</body></html>")
PASSWORD = "webpw"


class Browser:
    """Requests with one session cookie, like a browser; each on a fresh connection unless a
    test holds one itself."""

    def __init__(self, port):
        self.port = port
        self.cookie = None
        self.set_cookies = []

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            all_headers = dict(headers or {})
            if self.cookie:
                all_headers["Cookie"] = self.cookie
            if body is not None:
                all_headers["Content-Type"] = "application/x-www-form-urlencoded"
            conn.request(method, path, body=body, headers=all_headers)
            response = conn.getresponse()
            data = response.read()
            set_cookie = response.getheader("Set-Cookie")
            if set_cookie:
                self.set_cookies.append(set_cookie)
                self.cookie = set_cookie.split(";", 1)[0]
            return response, data
        finally:
            conn.close()

    def get(self, path):
        return self.request("GET", path)

    def login(self, port, user="admin", password=PASSWORD):
        response, _ = self.request("POST", "/login.cxcmd",
                                   body=f"username={user}&password={password}&serverport={port}")
        assert response.status == 302
        return response.getheader("Location")


def raw_exchange(port, data: bytes, timeout=5.0) -> bytes:
    """Sends raw bytes and reads until the server closes or the time-out passes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


def answers(port) -> bool:
    response, data = Browser(port).get("/")
    return response.status == 200 and data.decode() == LOGIN_PAGE


@pytest.fixture
def web(server):
    docs = server.dir / "httpdocs"
    docs.mkdir(exist_ok=True)
    (docs / "login.html").write_text(LOGIN_PAGE)
    (docs / "index.html").write_text(INDEX_PAGE)
    (docs / "logo.png").write_bytes(PNG)
    (server.dir / "secret.html").write_text("<p>outside the document folder</p>")
    server.standard_ini(servers={"server_cfg Test": {"ServerUDPPort": server.udp_port,
                                                      "ServerName": "Web Test"}},
                        extra="")
    return server


def start(server, env=None):
    server.start(f"-adminpw={PASSWORD}", env=env)
    return Browser(server.http_port)


def test_new_browser_gets_the_login_page_and_a_strict_cookie(web):
    browser = start(web)
    response, data = browser.get("/")
    assert response.status == 200
    assert data.decode() == LOGIN_PAGE
    cookie = browser.set_cookies[0]
    assert re.fullmatch(r"IDHTTPSESSIONID=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict", cookie)
    # Anything asked for without a login gets the login page: an image, a command, the session page.
    for path in ["/logo.png", "/add_client.cxcmd?CLIENTLOGINNAME=x&CLIENTPW1=a&CLIENTPW2=a",
                 "/session", "/../server.ini"]:
        response, data = browser.get(path)
        assert (path, response.status, data.decode()) == (path, 200, LOGIN_PAGE)
    assert len(browser.set_cookies) == 1  # one session throughout
    web.stop()
    assert f"Administration: http://localhost:{web.http_port}/" in web.output


def test_login_outcomes(web):
    browser = start(web)
    browser.get("/")
    assert browser.login(web.udp_port, password="wrong") == "login.html"
    assert browser.login(free_port(socket.SOCK_DGRAM)) == "login.html"  # no server on that port
    assert browser.get("/index.html")[1].decode() == LOGIN_PAGE
    assert browser.login(web.udp_port) == "index.html"
    for path in ["/", "/index.html"]:
        response, data = browser.get(path)
        assert response.status == 200
        assert data.decode() == "<html><body><p>index of Web Test</p></body></html>"


def test_files_head_and_error_pages_after_login(web):
    browser = start(web)
    browser.get("/")
    assert browser.login(web.udp_port) == "index.html"

    response, data = browser.get("/logo.png")
    assert (response.status, response.getheader("Content-Type"), data) == (200, "image/png", PNG)

    response, data = browser.request("HEAD", "/logo.png")
    assert response.status == 200
    assert response.getheader("Content-Type") == "image/png"
    assert response.getheader("Content-Length") == str(len(PNG))
    assert data == b""

    response, data = browser.get("/missing.png")
    assert (response.status, data.decode()) == (404, NOT_FOUND)

    for path in ["/../server.ini", "/%2e%2e/server.ini", "/..%5cserver.ini", "/../secret.html",
                 "/%2E%2E%2Fsecret.html", "/logo.png%00.html"]:
        response, data = browser.get(path)
        assert (path, response.status) == (path, 403)
        assert data.decode() == ACCESS_DENIED
        assert b"Main Config" not in data and b"outside" not in data


def test_logout_and_session_close(web):
    browser = start(web)
    browser.get("/")
    assert browser.login(web.udp_port) == "index.html"
    response, _ = browser.get("/logout.cxcmd")
    assert (response.status, response.getheader("Location")) == (302, "login.html")
    assert browser.get("/index.html")[1].decode() == LOGIN_PAGE
    # The login and the logout each handed out a new identifier.
    assert len(set(browser.set_cookies)) == len(browser.set_cookies) == 3

    assert browser.login(web.udp_port) == "index.html"
    response, data = browser.get("/session")
    page = data.decode()
    assert "<h1>Session informations</h1>" in page
    assert "password=********" in page and PASSWORD not in page
    response, data = browser.get("/session?action=close")
    assert "<h1>Session cleared</h1>" in data.decode()
    old_cookie = browser.cookie
    response, data = browser.get("/index.html")
    assert data.decode() == LOGIN_PAGE
    assert browser.cookie != old_cookie  # a new session was started


def test_idle_session_expires(web):
    browser = start(web, env={"CHORVALIX_WEB_SESSION_TIMEOUT_MS": "1000"})
    browser.get("/")
    assert browser.login(web.udp_port) == "index.html"
    assert browser.get("/index.html")[0].status == 200
    first_cookie = browser.cookie
    time.sleep(2.5)  # the sweep runs about once a second
    response, data = browser.get("/index.html")
    assert data.decode() == LOGIN_PAGE
    assert browser.cookie != first_cookie


def test_slow_and_oversized_requests_are_dropped(web):
    start(web, env={"CHORVALIX_WEB_IO_TIMEOUT_MS": "1000"})
    port = web.http_port

    # Bytes trickled slower than the request deadline allows: the connection ends.
    request = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 40 + b"\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        start_time = time.monotonic()
        closed = False
        for byte in request:
            if time.monotonic() - start_time > 5:
                break
            try:
                s.sendall(bytes([byte]))
            except OSError:
                closed = True
                break
            time.sleep(0.1)
        if not closed:
            s.settimeout(3)
            try:
                closed = s.recv(100) == b""
            except ConnectionResetError:
                closed = True
        assert closed
        assert time.monotonic() - start_time < 5
    assert answers(port)

    big_header = b"GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * 20000 + b"\r\n\r\n"
    assert raw_exchange(port, big_header).startswith(b"HTTP/1.1 431 ")
    big_body = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + b"a" * 1000
    assert raw_exchange(port, big_body).startswith(b"HTTP/1.1 413 ")
    assert raw_exchange(port, b"\x00\x01garbage\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert answers(port)


def test_connections_past_the_limit_are_refused_and_the_server_goes_on(web):
    start(web)
    port = web.http_port
    sockets = []
    busy = 0
    try:
        # From ten addresses, so that none reaches the bound per address (32).
        for i in range(260):
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=5,
                                                    source_address=(f"127.0.1.{i % 10 + 1}", 0)))
        # The connections past 250 get a 503 and are closed; the others wait for a request.
        deadline = time.monotonic() + 10
        for s in sockets[250:]:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                if s.recv(200).startswith(b"HTTP/1.1 503 "):
                    busy += 1
            except (socket.timeout, ConnectionResetError):
                pass
    finally:
        for s in sockets:
            s.close()
    assert busy >= 1
    assert "connection limit reached, new connections" in web.log_text()
    # Once they are gone the server serves again (finished connections are reaped within ~1 s).
    deadline = time.monotonic() + 10
    while not answers(port):
        assert time.monotonic() < deadline
        time.sleep(0.2)
    assert web.proc.poll() is None


@pytest.mark.parametrize("case", ["disabled", "port in use"])
def test_console_says_why_there_is_no_administration(server, case):
    blocker = None
    if case == "disabled":
        server.standard_ini(extra="")
        text = server.ini.read_text().replace("[Main Config]\n",
                                              "[Main Config]\nHTTPServer Enabled=0\n")
        server.write_ini(text)
    else:
        server.standard_ini()
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", server.http_port))
        blocker.listen(1)
    try:
        server.start()
        server.stop()
    finally:
        if blocker:
            blocker.close()
    if case == "disabled":
        assert "Administration: disabled in server.ini" in server.output
        assert "WebInterface" not in server.log_text()
    else:
        assert "Administration: failed to start, see server.log" in server.output
        log = server.log_text()
        assert "Init Exception: " in log
        assert "Start_Chorvalix_Server: cant initialise WebInterface" in log
