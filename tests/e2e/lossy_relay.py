"""A UDP relay that makes a bad link out of loopback, for tests of the voice protocol.

It listens on a loopback port, forwards each client's datagrams to the server (through one
upstream socket per client address, so the server sees each client as its own peer) and the
server's replies back to that client. On the way, in both directions, it drops datagrams, delays
each by a random time up to a bound (so they also overtake one another) and sends some twice.
Every choice comes from random sources seeded per client and direction, so one seed gives the
same fate to the n-th datagram of a flow from run to run.

Use it from a test (it runs in a thread of the test process):

    with LossyRelay(server_port, loss=0.1, jitter_ms=60, duplicate=0.03, seed=7) as relay:
        client = VoiceClient(relay.port)

or by hand, between a client and a server on this machine:

    python3 tests/e2e/lossy_relay.py --server-port 8767 --listen-port 9767 --loss 0.1

Standard library only; talks to 127.0.0.1 only."""
import argparse
import heapq
import random
import selectors
import signal
import socket
import threading
import time

LOOPBACK = "127.0.0.1"
MAX_CLIENTS = 256      # client addresses served at once; datagrams of further ones are dropped
MAX_PENDING = 100000   # datagrams waiting for their delay; beyond that new ones are dropped
MAX_DATAGRAM = 65535
TICK = 0.05            # the longest the thread sleeps before it looks at its stop flag


class Direction:
    """What happened to the datagrams of one direction."""

    def __init__(self):
        self.received = 0
        self.dropped = 0
        self.duplicated = 0
        self.sent = 0

    def __repr__(self):
        return (f"received={self.received} dropped={self.dropped} "
                f"duplicated={self.duplicated} sent={self.sent}")


class LossyRelay:
    def __init__(self, server_port: int, loss: float = 0.0, jitter_ms: float = 0.0,
                 duplicate: float = 0.0, seed: int = 0, listen_port: int = 0):
        for name, rate in (("loss", loss), ("duplicate", duplicate)):
            if not 0.0 <= rate <= 1.0:
                raise ValueError(f"{name} must lie in [0, 1], not {rate}")
        if jitter_ms < 0:
            raise ValueError(f"jitter_ms must not be negative, not {jitter_ms}")
        self.server = (LOOPBACK, server_port)
        self.loss = loss
        self.jitter = jitter_ms / 1000.0
        self.duplicate = duplicate
        self.seed = seed
        self.upstream = Direction()    # client -> server
        self.downstream = Direction()  # server -> client
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._listen.bind((LOOPBACK, listen_port))
        self._listen.setblocking(False)
        self.port = self._listen.getsockname()[1]
        self._clients = {}  # client address -> (upstream socket, its two random sources)
        self._pending = []  # heap of (due, order, socket, data, destination)
        self._order = 0
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listen, selectors.EVENT_READ, None)
        self._stop = threading.Event()
        self._thread = None
        self.error = None  # what ended the thread early, if anything did

    # --- life --------------------------------------------------------------------------------
    def start(self):
        self._thread = threading.Thread(target=self._run, name="lossy-relay", daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout: float = 2.0):
        """Ends the thread (datagrams still delayed are dropped) and closes every socket."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)
            if self._thread.is_alive():
                raise RuntimeError("the relay thread did not stop")
            self._thread = None
        self._selector.close()
        for sock, _ in self._clients.values():
            sock.close()
        self._clients.clear()
        self._listen.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- the thread ----------------------------------------------------------------------------
    def _run(self):
        try:
            while not self._stop.is_set():
                now = time.monotonic()
                while self._pending and self._pending[0][0] <= now:
                    _, _, sock, data, destination = heapq.heappop(self._pending)
                    self._send(sock, data, destination)
                wait = TICK
                if self._pending:
                    wait = min(wait, max(0.0, self._pending[0][0] - now))
                for key, _ in self._selector.select(wait):
                    self._drain(key.fileobj, key.data)
        except Exception as exc:  # kept for the test to see; the thread ends
            self.error = exc

    def _drain(self, sock, client):
        """Reads what waits on `sock`: the listening socket (client None) or the upstream socket
        of `client`."""
        for _ in range(1000):  # bounded: the loop must come back to due datagrams
            try:
                data, source = sock.recvfrom(MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionRefusedError:  # an earlier send found no server: nothing to read
                continue
            if client is None:
                upstream = self._upstream_of(source)
                if upstream is None:
                    continue
                self._pass(self.upstream, upstream[1][0], upstream[0], data, self.server)
            elif source == self.server:
                rng = self._clients[client][1][1]
                self._pass(self.downstream, rng, self._listen, data, client)

    def _upstream_of(self, client):
        if client not in self._clients:
            if len(self._clients) >= MAX_CLIENTS:
                return None
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((LOOPBACK, 0))
            sock.setblocking(False)
            index = len(self._clients)
            sources = (random.Random(f"{self.seed}:{index}:up"),
                       random.Random(f"{self.seed}:{index}:down"))
            self._clients[client] = (sock, sources)
            self._selector.register(sock, selectors.EVENT_READ, client)
        return self._clients[client]

    def _pass(self, direction, rng, sock, data, destination):
        """Decides the fate of one datagram: dropped, or sent after a delay, maybe twice."""
        direction.received += 1
        # Every datagram draws the same four numbers, so one fate never shifts the next ones.
        lost, delay, twice = rng.random() < self.loss, rng.random(), rng.random()
        second_delay = rng.random()
        if lost:
            direction.dropped += 1
            return
        self._schedule(delay * self.jitter, sock, data, destination, direction)
        if twice < self.duplicate:
            direction.duplicated += 1
            self._schedule(second_delay * self.jitter, sock, data, destination, direction)

    def _schedule(self, delay, sock, data, destination, direction):
        if len(self._pending) >= MAX_PENDING:
            direction.dropped += 1
            return
        self._order += 1
        heapq.heappush(self._pending,
                       (time.monotonic() + delay, self._order, sock, data, destination))
        direction.sent += 1

    @staticmethod
    def _send(sock, data, destination):
        try:
            sock.sendto(data, destination)
        except OSError:  # a full buffer or a gone peer: one more lost datagram
            pass


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="UDP relay on 127.0.0.1 that drops, delays (reorders) and duplicates "
                    "datagrams between voice clients and a server on this machine.")
    parser.add_argument("--server-port", type=int, required=True,
                        help="UDP port of the server on 127.0.0.1")
    parser.add_argument("--listen-port", type=int, default=0,
                        help="UDP port on 127.0.0.1 that clients send to (0: any free one)")
    parser.add_argument("--loss", type=float, default=0.1,
                        help="share of datagrams dropped, each direction (default 0.1)")
    parser.add_argument("--jitter-ms", type=float, default=60.0,
                        help="most delay added to a datagram, in ms (default 60)")
    parser.add_argument("--duplicate", type=float, default=0.03,
                        help="share of datagrams sent twice (default 0.03)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random choices")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, _interrupt)  # stops as Ctrl-C does, with the summary
    relay = LossyRelay(args.server_port, args.loss, args.jitter_ms, args.duplicate, args.seed,
                       args.listen_port).start()
    print(f"relaying 127.0.0.1:{relay.port} -> 127.0.0.1:{args.server_port}; Ctrl-C stops",
          flush=True)
    try:
        while relay.error is None:
            time.sleep(1.0)
    except KeyboardInterrupt:
        pass
    finally:
        relay.stop()
        print(f"up: {relay.upstream}\ndown: {relay.downstream}")
    return 1 if relay.error else 0


if __name__ == "__main__":
    raise SystemExit(main())
