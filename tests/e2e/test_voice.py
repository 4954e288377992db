"""Voice forwarding over the real UDP socket: who hears a voice packet in each target mode, the
relayed packet's layout, the right to speak, whispers, and the packets that relay nothing."""
import struct

import pytest

from voice_client import SERVER_VOICE, VoiceClient, text_field

VOICE = bytes(range(60))
QUIET = 0.3  # seconds a client listens to be sure that nothing arrives


@pytest.fixture
def voice_server(server):
    return server.start_voice(ServerMaxUsers=50)


@pytest.fixture
def clients(voice_server):
    made = []

    def make():
        c = voice_server.client()
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def whisper(targets, data=VOICE) -> bytes:
    """The whisper body: target count, 5-byte targets (kind, id), then the voice bytes."""
    body = bytes([len(targets)])
    for kind, ident in targets:
        body += struct.pack("<BI", kind, ident)
    return body + data


def heard(listener, count=1, timeout=2.0):
    """Waits for `count` voice packets, checks that no further one follows, and hands them over
    (the listener's list starts empty again)."""
    listener.wait_for(lambda: len(listener.voice) >= count, timeout, f"{count} voice packets")
    listener.pump(QUIET)
    got, listener.voice = listener.voice, []
    assert len(got) == count, f"player {listener.player_id} heard {len(got)}, not {count}"
    return got


def silent(*listeners):
    for c in listeners:
        c.pump(QUIET)
        assert c.voice == [], f"player {c.player_id} heard {c.voice}"


def create_channel(c, name, flags=1, parent=-1):
    """Command 201 as a client sends it; an unregistered top-level channel takes its creator in."""
    payload = (struct.pack("<HHi", flags, 0, parent) + text_field(name) + text_field("") +
               text_field("", 100) + text_field("") + struct.pack("<HH", 0, 100))
    start = len(c.commands)
    c.send_command(201, payload)
    created = c.wait_command(110, start=start)
    return created.u32(24)


def switch_channel(c, channel):
    start = len(c.commands)
    c.send_command(303, struct.pack("<i", channel) + text_field(""))
    c.wait_command(103, start=start)


def test_channel_members_hear_each_other_and_nobody_else(clients):
    a, b, c = clients(), clients(), clients()
    a.login("Alice")
    b.login("Bob")
    c.login("Carol")
    create_channel(c, "Elsewhere")
    for c_ in (a, b, c):
        c_.pump(0.1)
        c_.voice.clear()

    a.send_voice(VOICE)
    assert [p.u32(16) for p in heard(b)] == [a.player_id]
    b.send_voice(VOICE)
    assert [p.u32(16) for p in heard(a)] == [b.player_id]
    silent(c)  # in another channel
    c.send_voice(VOICE)
    silent(a, b)  # alone in its channel: nobody hears it, nothing comes back


def test_relayed_packet_carries_the_header_and_voice_intact(clients):
    a, b = clients(), clients()
    a.login("Alice")
    b.login("Bob")
    a.send_voice(VOICE, byte3=0x5A, extra=0xBEEF, counter=777)
    a.send_voice(b"\x01\x02", counter=778)
    first, second = heard(b, 2)
    assert len(first.data) == 22 + len(VOICE)
    assert first.klass == SERVER_VOICE
    assert first.data[2] == 0 and first.data[3] == 0x5A
    assert (first.connection_id, first.player_id) == (b.connection_id, b.player_id)
    assert first.u16(14) == 0xBEEF
    assert first.u32(16) == a.player_id       # the speaker
    assert first.u16(20) == 777               # the speaker's counter as received
    assert first.data[22:] == VOICE
    # Offset 12 carries the listener connection's own counter, one per packet sent to it.
    assert second.u16(12) == first.u16(12) + 1
    assert second.u16(20) == 778 and second.data[22:] == b"\x01\x02"


@pytest.mark.parametrize("data, target, warning", [
    (b"", 0, "TCXUDPListener.ProgressVoiceData_SendVoiceDataToChannel, unable to allocate memory"),
    (VOICE, 2, "TCXUDPListener.ProgressVoiceData_SendVoiceDataToParentChannel, unable to get "
               "parentchannel"),
    (b"", 2, "TCXUDPListener.ProgressVoiceData_SendVoiceDataToParentChannel, unable to allocate "
             "memory"),
    (VOICE, 3, None),
], ids=["empty-voice", "no-parent-channel", "empty-voice-parent-mode", "unknown-target"])
def test_packets_that_relay_nothing(voice_server, clients, data, target, warning):
    a, b = clients(), clients()
    a.login("Alice")
    b.login("Bob")
    a.send_voice(data, target=target)
    silent(b)
    log = voice_server.log_text()
    if warning:
        voice_server.wait_log(warning)
        assert "Exception" not in log
    else:
        assert "UDP VOICE" not in log and "Exception" not in log
    a.send_voice(VOICE)  # the listener goes on serving
    heard(b)


def test_parent_channel_mode_checks_the_parent_and_reaches_the_own_channel(clients):
    a, b, c = clients(), clients(), clients()
    a.login("Alice")
    top = create_channel(a, "Top", flags=1 | 8)  # unregistered, takes sub-channels
    sub = create_channel(a, "Sub", parent=top)
    switch_channel(a, sub)
    b.login("Bob")
    switch_channel(b, sub)
    c.login("Carol")
    switch_channel(c, top)
    for x in (a, b, c):
        x.pump(0.1)
        x.voice.clear()
    a.send_voice(VOICE, target=2)
    assert [p.data[2] for p in heard(b)] == [2]
    silent(c)  # listeners are the speaker's own channel, not the parent's


def test_moderated_channel_needs_voice(clients):
    a, b = clients(), clients()
    a.login("Alice")
    room = create_channel(a, "Stage", flags=1 | 2)  # unregistered, moderated; Alice is its admin
    b.login("Bob")
    switch_channel(b, room)
    for x in (a, b):
        x.pump(0.1)
        x.voice.clear()
    b.send_voice(VOICE)
    silent(a)
    a.send_voice(VOICE)  # channel admin may speak
    heard(b)
    # Alice gives Bob voice (privilege number 2); now he is heard.
    start = len(b.commands)
    a.send_command(306, struct.pack("<IBB", b.player_id, 0, 2))
    b.wait_command(106, start=start)
    b.send_voice(VOICE)
    heard(a)


def test_whisper_target_list(clients):
    a, b, c, d = clients(), clients(), clients(), clients()
    for x, nick in ((a, "Alice"), (b, "Bob"), (c, "Carol"), (d, "Dave")):
        x.login(nick)
    # Carol refuses whispers (player flag 4).
    start = len(c.commands)
    c.send_command(304, struct.pack("<I", 4))
    c.wait_command(104, start=start)

    a.send_voice(whisper([(1, b.player_id), (1, b.player_id), (1, c.player_id),
                          (1, a.player_id), (7, d.player_id)]), target=1)
    got = heard(b, 2)
    assert [p.data[2] for p in got] == [1, 1]         # named twice: two packets
    assert all(p.data[22:] == VOICE for p in got)
    silent(c, d, a)  # flag 4, unknown kind, the speaker itself

    # A channel target reaches the channel's other players, with kind 0 in byte 2; naming the
    # channel again adds nobody (else one datagram could make the server send 255 copies to each).
    b.voice.clear()
    a.send_voice(whisper([(0, 0xFFFF_FFFF), (0, channel_of(a)), (0, channel_of(a))]), target=1)
    assert [p.data[2] for p in heard(b)] == [0]
    assert [p.data[2] for p in heard(d)] == [0]
    silent(a, c)


def test_public_server_whisper_reaches_only_the_own_channel_family(server_factory):
    server = server_factory()
    server.standard_ini({"server_cfg Test": {"ServerUDPPort": server.udp_port,
                                             "ServerType": 2}})  # public
    server.start()
    a, b, c = (server.client() for _ in range(3))
    try:
        a.login("Alice")
        top = create_channel(a, "Top", flags=1 | 8)
        sub = create_channel(a, "Sub", parent=top)
        switch_channel(a, sub)
        b.login("Bob")
        other = create_channel(b, "Other")
        c.login("Carol")
        switch_channel(c, top)
        for x in (a, b, c):
            x.pump(0.1)
            x.voice.clear()
        # From a sub-channel: its parent is in reach, another top-level channel is not.
        a.send_voice(whisper([(0, other), (0, top)]), target=1)
        assert [p.data[2] for p in heard(c)] == [0]
        silent(b)
        # Direct player targets need no right to speak.
        a.send_voice(whisper([(1, b.player_id)]), target=1)
        heard(b)
    finally:
        for x in (a, b, c):
            x.close()


def channel_of(c):
    """The channel id in the client's own player block of login step 5."""
    for p in c.commands_with(7):
        for i in range(p.u32(24)):
            if p.u32(28 + 46 * i) == c.player_id:
                return p.u32(28 + 46 * i + 4)
    raise AssertionError("no own player block")


@pytest.mark.parametrize("data, warning", [
    (whisper([(1, 1)], b""), "ProgressVoiceData_SendVoiceDataToParentChannel, unable to allocate"),
    (bytes([3]) + bytes(5), "ProgressVoiceData_SendVoiceDataWhisper Exception: "),
    (b"", "ProgressVoiceData_SendVoiceDataWhisper Exception: "),
], ids=["no-voice-after-targets", "target-list-cut-short", "no-target-count"])
def test_malformed_whispers_relay_nothing(voice_server, clients, data, warning):
    a, b = clients(), clients()
    a.login("Alice")
    b.login("Bob")
    a.send_voice(data, target=1)
    voice_server.wait_log(warning)
    silent(b)
    a.send_voice(whisper([(1, b.player_id)]), target=1)
    heard(b)


class SlowJoiner(VoiceClient):
    """Acknowledges everything but the last login step, so its connection stays pre-connected."""

    def _ack(self, p):
        if p.signed_code != 8:
            super()._ack(p)


@pytest.mark.parametrize("stage", ["login-requested", "last-step-unacknowledged"])
def test_a_preconnected_listener_does_not_stop_the_relay(voice_server, clients, stage):
    a = clients()
    a.login("Alice")
    slow = SlowJoiner(voice_server.udp_port)
    try:
        if stage == "login-requested":
            assert slow.request_login("Slow").i32(88) == 1
        else:
            slow.request_login("Slow")
            slow.step3()
            slow.wait_command(8)
        # Bob joins after the slow player, so the slow one stands before him among the listeners.
        b = clients()
        b.login("Bob")
        a.send_voice(VOICE)
        heard(b)
        slow.pump(QUIET)
        assert slow.voice == []
        assert "Exception" not in voice_server.log_text()
    finally:
        slow.close()


@pytest.mark.parametrize("threads", [1, 2])
def test_voice_and_commands_reach_every_listener_in_order(server, threads):
    """With one sender thread or several (the 66 players split between them), a channel of 66
    players hears every voice packet once and in order, each listener's own counters without a
    gap, and every notice in sequence, while notices and voice share the connections."""
    server.start_voice(main={"SenderThreads": threads}, ServerMaxUsers=100)
    players = [server.client() for _ in range(66)]
    try:
        for i, c in enumerate(players):
            c.login(f"P{i}")
            for earlier in players[:i]:
                earlier.pump()  # answers what has come, pings when due
        for c in players:
            c.sync()
            c.voice.clear()
        speaker, listeners = players[0], players[1:]
        late = server.client()
        for n in range(30):
            speaker.send_voice(VOICE + bytes([n]))
            if n == 10:
                late.login("Late")  # a notice to every player amid the voice
            speaker.pump()
        for c in listeners:
            c.wait_for(lambda c=c: len(c.voice) >= 30, 5.0, "30 voice packets")
            c.pump(0.02)
            assert [p.u16(20) for p in c.voice] == list(range(1, 31)), c.player_id
            own = [p.u16(12) for p in c.voice]
            assert own == list(range(own[0], own[0] + 30)), (c.player_id, own)
            c.sync()
            assert [p.sequence for p in c.commands] == list(range(1, len(c.commands) + 1))
            assert any(p.signed_code == 100 and p.u32(24) == late.player_id for p in c.commands)
        late.close()
    finally:
        for c in players:
            c.close()
    assert "Exception" not in server.log_text()
