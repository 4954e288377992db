"""Operator insight against the real binary: the live figures behind the status page
(/stats.json: login, rights, figures after known traffic) and the metrics endpoint (off by
default; when on, parsed line by line as a scraper reads it, its counters rising with traffic)."""
import http.client
import json
import re
import socket
import time

import pytest

from conftest import free_port
from test_web_front import Browser
from voice_client import VoiceClient

PASSWORD = "insightpw"
LOGIN_PAGE = "<html><body><p>login page</p></body></html>"
ODD_ID = 'server_cfg Q"uo\\te'  # a quote and a backslash, which the label format must escape
VOICE = bytes(range(100))


def wait_for_document(browser, condition, what, timeout=10.0):
    """Fetches /stats.json every 0.1 s until `condition(document)` holds; returns the document."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        document = stats_document(browser)
        if condition(document):
            return document
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture
def two_servers(server):
    """Two virtual servers on free ports with the shipped login page replaced by a marker."""
    docs = server.dir / "httpdocs"
    (docs / "login.html").write_text(LOGIN_PAGE)
    (docs / "index.html").write_text("<p>index</p>")
    server.second_udp_port = free_port(socket.SOCK_DGRAM)
    server.standard_ini(servers={
        "server_cfg A": {"ServerUDPPort": server.udp_port, "ServerMaxUsers": 20},
        "server_cfg B": {"ServerUDPPort": server.second_udp_port},
    })
    return server


def stats(browser, server_id=None):
    path = "/stats.json" + (f"?serverid={server_id.replace(' ', '+')}" if server_id else "")
    return browser.get(path)


def stats_document(browser, server_id=None):
    response, data = stats(browser, server_id)
    assert response.status == 200, data
    assert response.getheader("Content-Type") == "application/json"
    assert response.getheader("Cache-Control") == "no-store"
    return json.loads(data)


def test_stats_json_needs_a_login_and_rights_on_the_server(two_servers):
    two_servers.start(f"-adminpw={PASSWORD}")
    visitor = Browser(two_servers.http_port)
    response, data = stats(visitor)
    assert (response.status, data.decode()) == (200, LOGIN_PAGE)  # never figures

    admin = Browser(two_servers.http_port)  # super administrator of both servers
    assert admin.login(two_servers.udp_port, password=PASSWORD) == "index.html"
    own = stats_document(admin)
    assert (own["server_id"], own["udp_port"]) == ("server_cfg A", two_servers.udp_port)
    assert stats_document(admin, "server_cfg B")["server_id"] == "server_cfg B"
    assert stats(admin, "server_cfg Nowhere")[0].status == 404

    # A server administrator of A only, made through the administration itself.
    response, _ = admin.request("POST", "/add_client.cxcmd", body=(
        "CLIENTLOGINNAME=opa&CLIENTPW1=opapw&CLIENTPW2=opapw&CLIENTSERVERADMIN=1"))
    assert response.status == 302 and response.getheader("Location").startswith("ok_box.html")
    operator = Browser(two_servers.http_port)
    assert operator.login(two_servers.udp_port, user="opa", password="opapw") == "index.html"
    assert stats_document(operator)["server_id"] == "server_cfg A"
    assert stats_document(operator, "server_cfg A")["server_id"] == "server_cfg A"
    response, data = stats(operator, "server_cfg B")
    assert response.status == 403 and b"Access denied" in data

    operator.get("/logout.cxcmd")
    response, data = stats(operator)
    assert (response.status, data.decode()) == (200, LOGIN_PAGE)


def test_stats_json_shows_players_traffic_and_resends_after_known_traffic(two_servers):
    two_servers.start(f"-adminpw={PASSWORD}", env={"CHORVALIX_STATS_INTERVAL_MS": "200"})
    admin = Browser(two_servers.http_port)
    assert admin.login(two_servers.udp_port, password=PASSWORD) == "index.html"
    # A first sample, so that all the traffic below falls into samples of known span.
    before = wait_for_document(admin, lambda d: d["samples"]["time_ms"], "a first sample")
    assert before["interval_ms"] == 200
    assert set(before["samples"]) == {"time_ms", "players", "packets_in", "packets_out",
                                      "bytes_in", "bytes_out", "resends", "rtt_ms"}

    with VoiceClient(two_servers.udp_port) as speaker, VoiceClient(two_servers.udp_port) as ear:
        speaker.login("speaker")
        ear.login("ear")
        for _ in range(40):
            speaker.send_voice(VOICE)
        ear.wait_for(lambda: len(ear.voice) >= 40, 5.0, "40 relayed voice packets")
        # The ear stops acknowledging: the server's answer to its information request is sent
        # again and again until the ear acknowledges it.
        ear.auto_ack = False
        ear.send_command(405)
        ear.pump(0.6)
        ear.auto_ack = True
        ear.wait_for(lambda: any(c.signed_code == 406 for c in ear.commands), 3.0, "406")
        ear.pump(0.3)
        wait_for_document(admin,
                          lambda d: d["totals"]["resends"] >= 2 and 2 in d["samples"]["players"],
                          "samples with both players and the resends")
    # The clients are gone and send nothing more: a sample taken after that holds it all.
    quiet_since = int(time.time() * 1000) + 300
    doc = wait_for_document(admin, lambda d: d["samples"]["time_ms"][-1] > quiet_since,
                            "a sample after the traffic")
    totals, samples = doc["totals"], doc["samples"]
    # 40 voice packets of 16 header bytes and 100 voice bytes came in, 40 relays went out.
    assert totals["packets_in"] - before["totals"]["packets_in"] >= 40
    assert totals["bytes_in"] - before["totals"]["bytes_in"] >= 40 * 116
    assert totals["packets_out"] - before["totals"]["packets_out"] >= 40
    assert totals["resends"] >= 2
    assert max(samples["packets_in"]) > 0 and max(samples["bytes_out"]) > 0
    assert max(samples["resends"]) > 0
    assert all(r >= 0 for r in samples["rtt_ms"]) and max(samples["rtt_ms"]) > 0
    # One array per figure, one entry per sample, in time order, at most ten minutes of them.
    count = len(samples["time_ms"])
    assert 0 < count <= 600 and all(len(v) == count for v in samples.values())
    assert samples["time_ms"] == sorted(samples["time_ms"])
    assert doc["now_ms"] >= samples["time_ms"][-1]
    # Per second over each sample's span, the rates add up to what the counters grew by since
    # the first sample (spans on the wall clock, rates on the monotonic one: a little slack).
    first = samples["time_ms"].index(before["samples"]["time_ms"][-1])
    spans = [b - a for a, b in zip(samples["time_ms"][first:], samples["time_ms"][first + 1:])]
    for figure, total in [("packets_in", "packets_in"), ("bytes_in", "bytes_in"),
                          ("packets_out", "packets_out"), ("resends", "resends")]:
        counted = sum(r * s / 1000 for r, s in zip(samples[figure][first + 1:], spans))
        grown_by = totals[total] - before["totals"][total]
        assert abs(counted - grown_by) <= 0.05 * grown_by + 2, (figure, counted, grown_by)


def scrape(port, path="/metrics", method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response, response.read().decode()
    finally:
        conn.close()


LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\["\\n])*)"')
SAMPLE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)")


def parse_metrics(text):
    """The text read as a scraper reads it: every line a HELP, a TYPE or a sample of a declared
    family. Returns {(name, ((label, value), ...)): value} and {name: type}."""
    assert text.endswith("\n")
    types, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            assert re.fullmatch(r"# HELP [a-zA-Z_:][a-zA-Z0-9_:]* \S.*", line), line
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge") and name not in types, line
            types[name] = kind
        else:
            match = SAMPLE.fullmatch(line)
            assert match, line
            name, _, label_text, value = match.groups()
            assert name in types, f"sample before its TYPE: {line}"
            labels = ()
            if label_text:
                pairs = LABEL.findall(label_text)
                assert ",".join(f'{k}="{v}"' for k, v in pairs) == label_text, line
                labels = tuple((k, re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m[1], m[1]), v))
                               for k, v in pairs)
            samples[(name, labels)] = float(value)
    return samples, types


def metrics_ini(server, enabled, address):
    text = server.ini.read_text()
    keys = (f"MetricsEnabled={enabled}\n" if enabled is not None else "") + \
        f"MetricsAddress={address}\n"
    server.write_ini(text.replace("[Main Config]\n", "[Main Config]\n" + keys, 1))


def test_metrics_endpoint_is_off_by_default(server):
    server.standard_ini()
    port = free_port()
    metrics_ini(server, None, f"127.0.0.1:{port}")
    server.start()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    assert "Metrics endpoint" not in server.log_text()
    assert server.stop() == 0
    written = server.ini.read_text()
    assert "MetricsEnabled=0" in written and f"MetricsAddress=127.0.0.1:{port}" in written


def test_metrics_endpoint_reports_every_server_and_counts_traffic(server):
    odd_port = free_port(socket.SOCK_DGRAM)
    server.standard_ini(servers={"server_cfg A": {"ServerUDPPort": server.udp_port},
                                 ODD_ID: {"ServerUDPPort": odd_port}})
    port = free_port()
    metrics_ini(server, 1, f"127.0.0.1:{port}")
    server.start()
    server.wait_log(f"Metrics endpoint listening on http://127.0.0.1:{port}/metrics")

    response, text = scrape(port)
    assert response.status == 200
    assert response.getheader("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    samples, types = parse_metrics(text)
    a = (("server_id", "server_cfg A"), ("udp_port", str(server.udp_port)))
    odd = (("server_id", ODD_ID), ("udp_port", str(odd_port)))
    assert samples[("chorvalix_servers_running", ())] == 2
    assert samples[("chorvalix_uptime_seconds", ())] >= 0
    for family, kind in [("chorvalix_server_players", "gauge"),
                         ("chorvalix_server_packets_received_total", "counter"),
                         ("chorvalix_server_packets_sent_total", "counter"),
                         ("chorvalix_server_bytes_received_total", "counter"),
                         ("chorvalix_server_bytes_sent_total", "counter"),
                         ("chorvalix_server_resends_total", "counter"),
                         ("chorvalix_server_round_trip_seconds", "gauge")]:
        assert types[family] == kind
        assert (family, a) in samples and (family, odd) in samples
    first = samples

    with VoiceClient(server.udp_port) as client:
        client.login("counted")
        for _ in range(30):
            client.send_voice(VOICE)
        client.pump(0.3)
        samples, _ = parse_metrics(scrape(port)[1])
        assert samples[("chorvalix_server_players", a)] == 1
        assert samples[("chorvalix_server_round_trip_seconds", a)] > 0
    received = "chorvalix_server_packets_received_total"
    assert samples[(received, a)] >= first[(received, a)] + 30
    assert samples[("chorvalix_server_bytes_received_total", a)] >= \
        first[("chorvalix_server_bytes_received_total", a)] + 30 * 116
    assert samples[("chorvalix_server_packets_sent_total", a)] > \
        first[("chorvalix_server_packets_sent_total", a)]
    assert samples[(received, odd)] == first[(received, odd)]

    # Only GET of /metrics is answered; the endpoint goes on serving after what it refuses.
    for method, path in [("GET", "/"), ("GET", "/stats.json"), ("POST", "/metrics"),
                         ("HEAD", "/metrics")]:
        assert scrape(port, path, method)[0].status == 404, (method, path)
    assert scrape(port)[0].status == 200


def test_an_address_that_cannot_be_used_leaves_the_endpoint_off(server):
    server.standard_ini()
    metrics_ini(server, 1, "localhost:9467")
    server.start()
    server.wait_log('MetricsFront: "localhost:9467" is no IPv4 address and port')
    with VoiceClient(server.udp_port) as client:  # the servers run on
        client.login("still here")
