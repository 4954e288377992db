"""Kill -9 at any moment while the console changes accounts: the next start opens the database,
holds every change that was acknowledged, and of the one in flight either all or nothing."""
import random
import signal
import threading
import time

from test_query import Console

PASSWORD = "secret"
ROUNDS = 12


def change_until_killed(server, expected, rng):
    """Adds accounts (and deletes every third one added before) until the server dies; updates
    `expected` with each acknowledged change. Returns the change in flight: (kind, name) or
    None."""
    in_flight = None
    counter = len(expected) * 10 + rng.randrange(10)
    try:
        with Console(server.query_port) as c:
            c.login("admin", PASSWORD)
            assert c.cmd(f"sel {server.udp_port}") == ["OK"]
            for _ in range(5000):  # far more than a round lasts
                counter += 1
                name = f"a{counter}"
                if counter % 3 == 0 and len(expected) > 1:
                    victim = next(n for n in expected if n != "admin")
                    in_flight = ("del", victim)
                    assert c.cmd(f"deluser {victim}") == ["OK"]
                    expected.remove(victim)
                else:
                    in_flight = ("add", name)
                    assert c.cmd(f"adduser {name} pw 0 0") == ["OK"]
                    expected.append(name)
                in_flight = None
    except (OSError, AssertionError):
        return in_flight
    raise AssertionError("the server was never killed")


def test_kill_at_any_moment_loses_nothing_acknowledged(server):
    rng = random.Random(20261213)
    server.standard_ini()
    # A small journal bound: kills also land inside whole-file saves and journal restarts.
    env = {"CHORVALIX_JOURNAL_LIMIT": "3000"}
    server.start(f"-adminpw={PASSWORD}", env=env)
    expected = ["admin"]
    replays = 0
    for round_number in range(ROUNDS):
        killer = threading.Timer(rng.uniform(0.05, 0.6), server.proc.send_signal, [signal.SIGKILL])
        killer.start()
        in_flight = change_until_killed(server, expected, rng)
        killer.join()
        server.proc.wait(timeout=10)
        server.proc = None

        server.start(f"-adminpw={PASSWORD}", env=env)
        log = server.log_text()
        assert "error 5 on server db file" not in log and "damaged" not in log, log
        replays = log.count("replayed from the journal")
        with Console(server.query_port) as c:
            c.login("admin", PASSWORD)
            assert c.cmd(f"sel {server.udp_port}") == ["OK"]
            stored = c.cmd("listuser")[:-1]
        if in_flight and in_flight[0] == "add" and in_flight[1] in stored:
            expected.append(in_flight[1])
        if in_flight and in_flight[0] == "del" and in_flight[1] not in stored:
            expected.remove(in_flight[1])
        assert sorted(stored) == sorted(expected), f"round {round_number}"
    assert len(expected) > ROUNDS, "the rounds changed next to nothing"
    assert replays >= ROUNDS // 2, "the kills hardly ever left a journal to replay"
    assert server.stop() == 0
    # The clean stop leaves the whole file and no journal.
    assert not (server.dir / "server.db.journal").exists()
    server.start(f"-adminpw={PASSWORD}")
    with Console(server.query_port) as c:
        c.login("admin", PASSWORD)
        assert c.cmd(f"sel {server.udp_port}") == ["OK"]
        assert sorted(c.cmd("listuser")[:-1]) == sorted(expected)
