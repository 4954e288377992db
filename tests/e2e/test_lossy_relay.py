"""The lossy relay itself, against a UDP echo on loopback (no server binary): each client has
its own way through, replies find their client, and a seed fixes every datagram's fate."""
import socket
import threading

import pytest

from lossy_relay import LossyRelay


@pytest.fixture
def echo():
    """A UDP echo on 127.0.0.1 that remembers whom it heard from."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.05)
    heard_from = set()
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                data, source = sock.recvfrom(65536)
            except socket.timeout:
                continue
            heard_from.add(source)
            sock.sendto(data, source)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield sock.getsockname()[1], heard_from
    stop.set()
    thread.join(2.0)
    sock.close()


def client():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.3)
    return sock


def receive_all(sock, limit=1000):
    """What arrives until the link stays quiet for the socket's time-out (bounded in count)."""
    got = []
    for _ in range(limit):
        try:
            got.append(sock.recv(65536))
        except socket.timeout:
            break
    return got


def test_each_client_has_its_own_way_and_gets_its_own_replies(echo):
    port, heard_from = echo
    with LossyRelay(port) as relay, client() as a, client() as b:
        for i in range(5):
            a.sendto(b"a%d" % i, ("127.0.0.1", relay.port))
            b.sendto(b"b%d" % i, ("127.0.0.1", relay.port))
        assert sorted(receive_all(a)) == [b"a%d" % i for i in range(5)]
        assert sorted(receive_all(b)) == [b"b%d" % i for i in range(5)]
        assert len(heard_from) == 2  # one upstream socket per client
        assert relay.upstream.dropped == relay.downstream.dropped == 0
    assert relay.error is None


def run_once(port, seed):
    with LossyRelay(port, loss=0.3, jitter_ms=0, duplicate=0.2, seed=seed) as relay:
        with client() as c:
            for i in range(100):
                c.sendto(b"%03d" % i, ("127.0.0.1", relay.port))
            got = sorted(receive_all(c))
    return got, (relay.upstream.dropped, relay.upstream.duplicated,
                 relay.downstream.dropped, relay.downstream.duplicated)


def test_the_seed_fixes_which_datagrams_are_lost_and_doubled(echo):
    port, _ = echo
    first, counts = run_once(port, seed=5)
    assert run_once(port, seed=5) == (first, counts)
    assert all(0 < n < 100 for n in counts), counts
    assert len(set(first)) < 100  # some lost
    assert len(first) > len(set(first))  # some twice
    assert run_once(port, seed=6)[0] != first
