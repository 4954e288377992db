"""The web administration's transport against the real binary: HTTPS with a certificate the test
makes itself, a start that keeps the administration off when the TLS files do not load, the
security headers on every answer, request framing and the bound on connections per address."""
import http.client
import re
import socket
import ssl
import subprocess
import time

import pytest

LOGIN_PAGE = "<html><body><p>login page</p></body></html>"
INDEX_PAGE = "<html><body><p>index of %%SERVERNAME%%</p></body></html>"
PASSWORD = "transportpw"
SECURITY_HEADERS = {"X-Content-Type-Options": "nosniff", "Referrer-Policy": "same-origin",
                    "X-Frame-Options": "DENY"}


def make_certificate(folder, name="web"):
    """A self-signed certificate for localhost and 127.0.0.1 with its key, as PEM files."""
    cert, key = folder / f"{name}_cert.pem", folder / f"{name}_key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture
def web(server):
    docs = server.dir / "httpdocs"
    (docs / "login.html").write_text(LOGIN_PAGE)
    (docs / "index.html").write_text(INDEX_PAGE)
    return server


def configure(server, **main):
    server.standard_ini(servers={"server_cfg Test": {"ServerUDPPort": server.udp_port,
                                                      "ServerName": "Web Test"}},
                        main=main)


def start(server):
    server.start(f"-adminpw={PASSWORD}")


class Browser:
    """Requests with one session cookie over fresh connections, plain or TLS."""

    def __init__(self, port, context=None, source=None):
        self.port = port
        self.context = context
        self.source = source
        self.cookie = None
        self.set_cookies = []

    def request(self, method, path, body=None):
        if self.context:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10,
                                               context=self.context)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10,
                                              source_address=self.source)
        try:
            headers = {"Cookie": self.cookie} if self.cookie else {}
            if body is not None:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read().decode()
            set_cookie = response.getheader("Set-Cookie")
            if set_cookie:
                self.set_cookies.append(set_cookie)
                self.cookie = set_cookie.split(";", 1)[0]
            return response, data
        finally:
            conn.close()

    def login(self, udp_port):
        response, _ = self.request("POST", "/login.cxcmd",
                                   body=f"username=admin&password={PASSWORD}&serverport={udp_port}")
        assert response.status == 302
        return response.getheader("Location")


def read_until_closed(sock, timeout=5.0) -> bytes:
    received = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        received += chunk
    return received


def raw_exchange(port, data: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        return read_until_closed(s)


def assert_security_headers(head: str):
    for name, value in SECURITY_HEADERS.items():
        assert re.findall(rf"\r\n{name}: ([^\r]*)\r\n", head) == [value], (name, head)


def test_https_login_and_pages_with_a_secure_cookie(web):
    cert, key = make_certificate(web.dir)
    configure(web, **{"HTTPServer CertificateFile": cert, "HTTPServer PrivateKeyFile": key})
    start(web)
    context = ssl.create_default_context(cafile=str(cert))  # checks the name 127.0.0.1 too
    browser = Browser(web.http_port, context=context)
    response, data = browser.request("GET", "/")
    assert (response.status, data) == (200, LOGIN_PAGE)
    assert re.fullmatch(r"IDHTTPSESSIONID=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict; Secure",
                        browser.set_cookies[0])
    assert browser.login(web.udp_port) == "index.html"
    assert browser.set_cookies[-1].endswith("; Secure")
    response, data = browser.request("GET", "/")
    assert (response.status, data) == (200, "<html><body><p>index of Web Test</p></body></html>")

    # Plain HTTP to the TLS port learns nothing: no answer, no page.
    answer = raw_exchange(web.http_port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert b"HTTP/" not in answer and b"login page" not in answer
    web.stop()
    assert f"Administration: https://localhost:{web.http_port}/" in web.output


@pytest.mark.parametrize("case", ["key of another certificate", "missing key file",
                                  "only a certificate"])
def test_tls_files_that_do_not_load_keep_the_administration_off(web, case):
    cert, key = make_certificate(web.dir)
    _, other_key = make_certificate(web.dir, "other")
    main = {"key of another certificate": {"HTTPServer CertificateFile": cert,
                                           "HTTPServer PrivateKeyFile": other_key},
            "missing key file": {"HTTPServer CertificateFile": cert,
                                 "HTTPServer PrivateKeyFile": web.dir / "none.pem"},
            "only a certificate": {"HTTPServer CertificateFile": cert}}[case]
    reason = {"key of another certificate": "private key file",
              "missing key file": "No such file or directory",
              "only a certificate": "only HTTPServer CertificateFile is set"}[case]
    configure(web, **main)
    start(web)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", web.http_port), timeout=5).close()
    assert web.stop() == 0
    log = web.log_text()
    init_line = re.search(r"Init Exception: ([^\r\n]*)", log)
    assert init_line and reason in init_line.group(1), log
    assert f"Start_Chorvalix_Server: cant initialise WebInterface: {init_line.group(1)}" in web.output
    assert "Administration: failed to start, see server.log" in web.output


def test_security_headers_on_a_page_a_missing_file_and_refusals(web):
    configure(web)
    start(web)
    browser = Browser(web.http_port)
    response, _ = browser.request("GET", "/")
    assert response.status == 200
    assert_security_headers("\r\n" + str(response.headers).replace("\n", "\r\n"))
    browser.login(web.udp_port)
    response, _ = browser.request("GET", "/missing.png")
    assert response.status == 404
    assert_security_headers("\r\n" + str(response.headers).replace("\n", "\r\n"))
    for request, status in [
            (b"\x00\x01garbage\r\n\r\n", b"400"),
            (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", b"411"),
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", b"413"),
            (b"GET / HTTP/1.1\r\nX-Fill: " + b"a" * 20000 + b"\r\n\r\n", b"431")]:
        answer = raw_exchange(web.http_port, request)
        assert answer.startswith(b"HTTP/1.1 " + status + b" "), answer[:80]
        assert_security_headers(answer.split(b"\r\n\r\n", 1)[0].decode() + "\r\n")


def test_transfer_encoding_other_than_chunked_ends_the_connection(web):
    configure(web)
    start(web)
    body = f"username=admin&password={PASSWORD}&serverport={web.udp_port}".encode()
    smuggled = (b"POST /login.cxcmd HTTP/1.1\r\nHost: x\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    for framing in [b"Transfer-Encoding: identity\r\n", b"Transfer-Encoding: gzip, chunked\r\n",
                    b"Transfer-Encoding: Chunked\r\n",
                    b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"]:
        answer = raw_exchange(web.http_port, b"POST /index.html HTTP/1.1\r\nHost: x\r\n" +
                              framing + b"\r\n" + smuggled)
        # One refusal and the end: the login inside the body never ran (it would have answered
        # 302 with a session cookie).
        assert answer.startswith(b"HTTP/1.1 400 "), (framing, answer[:80])
        assert answer.count(b"HTTP/1.1 ") == 1 and b"Set-Cookie" not in answer, answer
    assert raw_exchange(web.http_port, b"POST / HTTP/1.1\r\nHost: x\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n").startswith(b"HTTP/1.1 411 ")


def test_idle_connections_from_one_address_leave_room_for_the_administrator(web):
    configure(web)
    start(web)
    crowd = []
    try:
        for _ in range(300):
            s = socket.socket()
            s.settimeout(5)
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", web.http_port))
            crowd.append(s)
        # Those past the bound of that address are answered 503 and closed at once.
        refused = read_until_closed(crowd[-1])
        assert refused.startswith(b"HTTP/1.1 503 "), refused
        browser = Browser(web.http_port)
        response, data = browser.request("GET", "/")
        assert (response.status, data) == (200, LOGIN_PAGE)
        assert browser.login(web.udp_port) == "index.html"
        response, data = browser.request("GET", "/")
        assert (response.status, data) == (200, "<html><body><p>index of Web Test</p></body></html>")
    finally:
        for s in crowd:
            s.close()
    assert web.log_text().count("connection limit per address reached by 127.0.0.2") == 1
    assert "connection limit reached" not in web.log_text()
