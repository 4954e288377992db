"""Players behind a link that loses, delays (reorders) and doubles datagrams each way: they log
in, their messages arrive once and in order, and nobody is timed out. The link is a LossyRelay
with a fixed seed, so the same datagrams are lost from run to run."""
import struct
import time

import pytest

from lossy_relay import LossyRelay
from voice_client import VoiceClient, channel_block, channel_create, read_text, text_field

LOSS, JITTER_MS, DUPLICATE, SEED = 0.10, 60, 0.03, 197
LOGIN_RETRY = 0.5   # seconds without a login reply before the request is sent again
RESEND = 0.25       # seconds without an acknowledgement before a command is sent again
QUIET_SPAN = 20.0   # seconds the players stay connected through the link
STEP6, ENTERED, LEFT, CREATED, TEXT = 8, 100, 101, 110, 130
CREATE, SEND_TEXT = 201, 430


@pytest.fixture
def relay(voice_server):
    with LossyRelay(voice_server.udp_port, loss=LOSS, jitter_ms=JITTER_MS, duplicate=DUPLICATE,
                    seed=SEED) as r:
        yield r
    assert r.error is None, r.error


def pump_all(clients, seconds, predicate=lambda: False):
    """Lets every client read, acknowledge and ping in turn for up to `seconds`, or until
    `predicate()` holds; returns whether it did."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        for c in clients:
            c.pump(0.01)
    return predicate()


def lossy_login(c, nick, others):
    """Logs in as a client on a bad link does: the request asked again only while no reply has
    come, step 3 sent until acknowledged. The others keep answering meanwhile."""
    c.resend_after = RESEND
    reply = c.request_login(nick, unique=False, retry_after=LOGIN_RETRY, timeout=10.0)
    assert reply.i32(88) == 1, f"{nick} refused with {reply.i32(88)}"
    c.step3()
    assert pump_all([c, *others], 10.0, lambda: c.commands_with(STEP6)), f"{nick}: no step 6"


def texts(c):
    return [(read_text(p.data, 24, 256), p.u32(280), read_text(p.data, 284))
            for p in c.commands_with(TEXT)]


def test_players_on_a_lossy_link_log_in_talk_and_stay(voice_server, relay):
    players = [VoiceClient(relay.port) for _ in range(3)]
    try:
        ann, ben, cid = players
        for i, (c, nick) in enumerate(zip(players, ["Ann", "Ben", "Cid"])):
            lossy_login(c, nick, players[:i])
        logged_in = time.monotonic()
        ids = {c.player_id for c in players}
        assert len(ids) == 3

        # Each player is told of the later ones once: repeated requests made no second player.
        assert pump_all(players, 10.0, lambda: len(ann.commands_with(ENTERED)) == 2)
        assert [p.u32(24) for p in ann.commands_with(ENTERED)] == [ben.player_id, cid.player_id]

        sent = [(f"message {i}", i, "Ann") for i in range(25)]
        for text, tag, _ in sent:
            ann.send_command(SEND_TEXT, text_field(text, 256) + struct.pack("<Ii", tag, -1))
            pump_all(players, 0.01)
        assert pump_all(players, 10.0, lambda: all(len(texts(c)) >= 25 for c in (ben, cid)))

        ben.send_command(CREATE, channel_create("Lossy"))

        def created(c):
            return [channel_block(p.data, 24)["name"] for p in c.commands_with(CREATED)]

        assert pump_all(players, 10.0, lambda: created(ann) and created(cid))

        # Through the rest of the span, late repeats of anything must not show up twice.
        pump_all(players, QUIET_SPAN - (time.monotonic() - logged_in))
        for c in (ben, cid):
            assert texts(c) == sent, f"player {c.player_id} got {texts(c)}"
            assert len(c.commands) == len({p.sequence for p in c.commands})
        assert created(ann) == ["Lossy"] and created(cid) == ["Lossy"]
        for c in players:
            assert c.commands_with(LEFT) == [], f"player {c.player_id} saw a player leave"
            start = len(c.commands)
            c.send_command(405)  # the server still knows each of them
            assert c.wait_command(406, 5.0, start=start).u32(8) == c.player_id
    finally:
        for c in players:
            c.close()
    # The link did what it is for, both ways.
    for direction in (relay.upstream, relay.downstream):
        assert direction.dropped > 0 and direction.duplicated > 0, direction
