"""Player commands and text messages over the real UDP socket: switching channel, kicks, player
flags, voice requests, channel and server privileges, account registration and text."""
import struct

import pytest

from test_channels import (ADMIN, CHANNEL_PRIVILEGE, CREATE, DEFAULT, DESTROYED, FLAGS_CHANGED,
                           HAS_PASSWORD, MODERATED, PRIVILEGE_CHANGED, SUBS, SWITCH, SWITCHED, TEMP,
                           create, destroyed, mark, of, privilege_notices, switch)
from voice_client import channel_create, own_block, errors, player_block, read_text, text_field

KICK, KICK_FROM_CHANNEL, FLAGS, REQUEST_VOICE, PRIVILEGE = 301, 302, 304, 305, 307
REGISTER, ADMIN_REGISTER, SEND_TEXT = 308, 310, 430
LEFT, KICKED_FROM_CHANNEL, REQUESTED_VOICE, PRIVILEGES_CHANGED = 101, 102, 105, 107
IN_SWITCHED_CHANNEL, TEXT = 108, 130


def player_text(player, text=""):
    return struct.pack("<I", player) + text_field(text)


def privilege(player, action, number):
    return struct.pack("<IBB", player, action, number)


def server_privilege_notices(packets):
    return [(p.u32(24), p.data[28], p.data[29], p.u32(30)) for p in of(packets, PRIVILEGES_CHANGED)]


def register(login, password):
    return text_field(login) + text_field(password)


def login_result(server, **kwargs):
    with server.client() as c:
        return c.request_login("Probe", **kwargs).i32(88)


class Group:
    """Several logged-in clients, closed together."""

    def __init__(self, server, *nicks, **logins):
        self.clients = []
        for nick in nicks:
            c = server.client()
            self.clients.append(c)
            c.login(nick, **logins.get(nick, {}))

    def __enter__(self):
        return self.clients

    def __exit__(self, *exc):
        for c in self.clients:
            c.close()


# --- switching channel -----------------------------------------------------------------------

@pytest.fixture
def locked(server):
    """Vault (password "pw", room for one, with the sub-channel Inner) and an administrator."""
    server.start_voice()
    admin = server.client()
    admin.login("Admin", **ADMIN)
    vault = create(admin, "Vault", flags=SUBS, password="pw", max_users=1)
    inner = create(admin, "Inner", flags=0, parent=vault)
    yield server, admin, vault, inner
    admin.close()


@pytest.mark.parametrize("target, password, expected", [
    ("unknown", "", -102),
    ("vault", "", -110),
    ("vault", "nope", -111),
    ("vault", "pw", 0),
    ("inner", "", -110),       # a sub-channel is guarded by its parent's password
    ("inner", "pw", 0),
    ("full", "pw", -113),
], ids=["unknown-channel", "no-password", "wrong-password", "right-password",
        "sub-channel-without-parent-password", "sub-channel-with-parent-password", "full"])
def test_switch_checks(locked, target, password, expected):
    server, admin, vault, inner = locked
    with Group(server, "Guest", "Filler") as (guest, filler):
        if target == "full":
            assert errors(filler.exchange(SWITCH, switch(vault, "pw"))) == []
        channel = {"unknown": 999, "vault": vault, "inner": inner, "full": vault}[target]
        since = mark(guest)
        seq = guest.send_command(SWITCH, switch(channel, password))
        guest.sync()
        replies = [p for p in guest.commands[since:] if p.signed_code < 0]
        if expected == 0:
            assert replies == []
            assert own_channel_after_switch(guest) == channel
            return
        assert [p.signed_code for p in replies] == [expected]
        reply = replies[0]
        assert reply.u16(24) == SWITCH and reply.u32(26) == seq
        if expected == -111:  # the channel identifier appended
            assert len(reply.data) == 34 and reply.u32(30) == channel
        else:
            assert len(reply.data) == 30
        assert of(guest.commands[since:], SWITCHED) == []


def own_channel_after_switch(c):
    notices = [p for p in c.commands_with(SWITCHED) if p.u32(24) == c.player_id]
    return notices[-1].u32(32)


def test_an_administrator_enters_a_full_password_channel_without_a_password(locked):
    server, admin, vault, _ = locked
    with Group(server, "Filler") as (filler,):
        assert errors(filler.exchange(SWITCH, switch(vault, "pw"))) == []
        packets = admin.exchange(SWITCH, switch(vault))
        assert errors(packets) == []
        assert own_channel_after_switch(admin) == vault


def test_switch_resets_privileges_clears_the_voice_request_and_sweeps_the_channel_left(server):
    server.start_voice()
    with Group(server, "Alice", "Bob") as (a, b):
        party = create(a, "Party", flags=TEMP | MODERATED)
        assert errors(b.exchange(SWITCH, switch(party))) == []
        assert errors(b.exchange(FLAGS, struct.pack("<I", 0x10))) == []
        assert errors(b.exchange(REQUEST_VOICE, text_field("hi"))) == []
        since = mark(b)
        packets = a.exchange(SWITCH, switch(DEFAULT))
        switched = of(packets, SWITCHED)[0]
        assert (switched.u32(24), switched.u32(28), switched.u32(32), switched.u16(36)) == (
            a.player_id, party, DEFAULT, 0)  # the channel admin of Party is nobody in Default
        # Bob is still in Party: it stays.
        assert destroyed(packets) == []
        packets = b.exchange(SWITCH, switch(DEFAULT))
        flags = of(packets, FLAGS_CHANGED)
        assert [(p.u32(24), p.u32(28)) for p in flags] == [(b.player_id, 0x10)]  # request gone
        assert destroyed(packets) == [(party, b.player_id)]
        b.sync()
        # Switching into the channel one is in changes nothing and says nothing.
        since = mark(b)
        assert b.exchange(SWITCH, switch(DEFAULT)) == []


@pytest.mark.parametrize("path, kept", [
    (("sub", "top"), True),       # sub-channel to its parent
    (("top", "other"), True),     # two top-level channels
    (("top", "sub"), True),       # parent into its sub-channel
    (("sub", "other"), False),    # sub-channel to another top-level channel
], ids=["sub-to-parent", "top-to-top", "top-to-sub", "sub-to-other-top"])
def test_player_flag_1_survives_moves_between_related_channels_only(server, path, kept):
    server.start_voice()
    with Group(server, "Admin", **{"Admin": ADMIN}) as (admin,):
        ids = {"top": create(admin, "Top", flags=SUBS), "other": create(admin, "Other", flags=0)}
        ids["sub"] = create(admin, "Sub", flags=0, parent=ids["top"])
        with Group(server, "Mover") as (mover,):
            assert errors(mover.exchange(SWITCH, switch(ids[path[0]]))) == []
            assert errors(mover.exchange(FLAGS, struct.pack("<I", 1 | 0x20))) == []
            packets = mover.exchange(SWITCH, switch(ids[path[1]]))
            flags = of(packets, FLAGS_CHANGED)[-1]
            assert flags.u32(28) == (0x21 if kept else 0x20)


def test_public_server_switch_sends_the_players_of_the_new_channel(server):
    server.start_voice(ServerType=2)
    with Group(server, "Alice", "Bob", "Carol") as (a, b, c):
        party = create(a, "Party", flags=TEMP)
        assert errors(b.exchange(SWITCH, switch(party))) == []
        since = mark(c)
        packets = c.exchange(SWITCH, switch(party))
        lists = of(packets, IN_SWITCHED_CHANNEL)
        assert len(lists) == 1 and len(lists[0].data) == 488
        count = lists[0].u32(24)
        listed = {player_block(lists[0].data, 28 + 46 * i)["nick"] for i in range(count)}
        assert listed == {"Alice", "Bob"}


# --- kicks -----------------------------------------------------------------------------------

def test_kick_from_the_server(server):
    server.start_voice()
    with Group(server, "Admin", "Target", "Watcher", **{"Admin": ADMIN}) as (admin, target, w):
        since = mark(w)
        # Nothing in flight to the target: the first acknowledgement a closing connection gets
        # closes it, so only then is its own notice sure to be sent.
        target.sync()
        packets = admin.exchange(KICK, player_text(target.player_id, "behave"))
        assert errors(packets) == []
        target.wait_for(lambda: [p for p in target.commands_with(LEFT)
                                 if p.u32(24) == target.player_id], 3, "own left notice")
        notice = [p for p in target.commands_with(LEFT) if p.u32(24) == target.player_id][0]
        assert (notice.u16(28), notice.u32(30), read_text(notice.data, 34)) == (
            2, admin.player_id, "behave")
        w.sync()
        assert [(p.u32(24), p.u16(28)) for p in of(w.commands[since:], LEFT)] == [
            (target.player_id, 2)]
        # Gone: a second kick finds nobody.
        assert errors(admin.exchange(KICK, player_text(target.player_id))) == [-100]


def test_kick_from_channel_sends_the_target_to_the_default_channel(server):
    server.start_voice()
    with Group(server, "Alice", "Bob", "Watcher") as (a, b, w):
        party = create(a, "Party", flags=TEMP)
        assert errors(b.exchange(SWITCH, switch(party))) == []
        since = mark(w)
        packets = a.exchange(KICK_FROM_CHANNEL, player_text(b.player_id, "out"))
        assert errors(packets) == []
        w.sync()
        kicked = of(w.commands[since:], KICKED_FROM_CHANNEL)
        assert len(kicked) == 1 and len(kicked[0].data) == 68
        k = kicked[0]
        assert (k.u32(24), k.u32(28), k.u32(32), k.u16(36), read_text(k.data, 38)) == (
            b.player_id, party, DEFAULT, 0, "out")
        # Bob is in Default now; Alice leaving empties Party, which then goes.
        packets = a.exchange(SWITCH, switch(DEFAULT))
        assert destroyed(packets) == [(party, a.player_id)]


def test_kicking_the_last_player_out_of_a_temporary_channel_removes_it(server):
    server.start_voice()
    with Group(server, "Admin", "Alice", **{"Admin": ADMIN}) as (admin, a):
        party = create(a, "Party", flags=TEMP)
        packets = admin.exchange(KICK_FROM_CHANNEL, player_text(a.player_id))
        assert destroyed(packets) == [(party, admin.player_id)]


def test_player_commands_refused_outside_the_requesters_channel_family(server):
    server.start_voice()
    with Group(server, "Tom", "Ann", "Bea") as (tom, ann, bea):
        tent = create(tom, "Tent", flags=TEMP)  # Tom is channel admin there, and only there
        since = mark(ann)
        players = {"tom": tom, "ann": ann}
        cases = [
            ("tom", KICK, player_text(ann.player_id), -1007),
            ("tom", KICK_FROM_CHANNEL, player_text(ann.player_id), -1007),
            ("tom", CHANNEL_PRIVILEGE, privilege(ann.player_id, 0, 1), -1007),
            ("tom", CHANNEL_PRIVILEGE, privilege(tom.player_id, 0, 0), -1021),  # own family
            # Rights come before the target: only a player with operator rights somewhere learns
            # that a player does not exist.
            ("tom", KICK, player_text(999), -100),
            ("tom", KICK_FROM_CHANNEL, player_text(999), -100),
            ("tom", CHANNEL_PRIVILEGE, privilege(999, 0, 1), -100),
            ("ann", KICK, player_text(999), -1007),
            ("ann", KICK_FROM_CHANNEL, player_text(999), -1007),
            ("ann", CHANNEL_PRIVILEGE, privilege(999, 0, 1), -1007),
            ("tom", PRIVILEGE, privilege(ann.player_id, 0, 0), -1000),  # administrators only
            ("tom", PRIVILEGE, privilege(tom.player_id, 0, 0), -1000),
            ("ann", KICK, player_text(tom.player_id), -1007),  # no rights at all
        ]
        for actor, command, payload, expected in cases:
            got = errors(players[actor].exchange(command, payload))
            assert got == [expected], (actor, command, expected)
        ann.sync()
        seen = [p.signed_code for p in ann.commands[since:]]
        assert LEFT not in seen and KICKED_FROM_CHANNEL not in seen
        assert PRIVILEGE_CHANGED not in seen and PRIVILEGES_CHANGED not in seen
        assert own_block(tom)["server_privileges"] == 0
        # Inside its family the channel admin's rights hold.
        assert errors(bea.exchange(SWITCH, switch(tent))) == []
        assert errors(tom.exchange(CHANNEL_PRIVILEGE, privilege(bea.player_id, 0, 1))) == []
        assert errors(tom.exchange(KICK_FROM_CHANNEL, player_text(bea.player_id))) == []


# --- voice requests and channel privileges ---------------------------------------------------

def test_voice_request_and_a_grant_of_voice_clearing_it(server):
    server.start_voice()
    with Group(server, "Alice", "Bob") as (a, b):
        assert errors(b.exchange(REQUEST_VOICE, text_field("hi"))) == [-130]  # Default: open
        stage = create(a, "Stage", flags=TEMP | MODERATED)
        assert errors(b.exchange(SWITCH, switch(stage))) == []
        since = mark(a)
        assert errors(b.exchange(REQUEST_VOICE, text_field("may I?"))) == []
        assert errors(b.exchange(REQUEST_VOICE, text_field("again"))) == [-131]
        a.sync()
        request = of(a.commands[since:], REQUESTED_VOICE)
        assert [(p.u32(24), read_text(p.data, 28)) for p in request] == [(b.player_id, "may I?")]
        assert len(request[0].data) == 58
        packets = a.exchange(CHANNEL_PRIVILEGE, privilege(b.player_id, 0, 2))
        assert [(p.u32(24), p.u32(28)) for p in of(packets, FLAGS_CHANGED)] == [(b.player_id, 0)]
        assert privilege_notices(packets) == [(b.player_id, 0, 2, a.player_id)]
        assert len(of(packets, PRIVILEGE_CHANGED)[0].data) == 34
        # Granted and no longer asking: it may ask again only after losing voice.
        assert errors(a.exchange(CHANNEL_PRIVILEGE, privilege(b.player_id, 0, 2))) == [-1023]


@pytest.mark.parametrize("have, action, number, expected", [
    (None, 0, 0, None),
    ("admin", 0, 0, -1021),
    ("operator", 0, 1, -1022),
    ("operator", 2, 1, None),
    (None, 0, 3, -1035),  # auto operator needs a registered target
    (None, 2, 4, -1035),
    (None, 0, 16, "silent"),  # no such privilege: no change, no reply
], ids=["grant-admin", "admin-twice", "operator-twice", "revoke-operator", "auto-operator-guest",
        "auto-voice-guest", "number-16"])
def test_channel_privilege_changes(server, have, action, number, expected):
    server.start_voice()
    with Group(server, "Alice", "Bob") as (a, b):
        stage = create(a, "Stage", flags=TEMP)
        assert errors(b.exchange(SWITCH, switch(stage))) == []
        if have:
            bit = {"admin": 0, "operator": 1}[have]
            assert errors(a.exchange(CHANNEL_PRIVILEGE, privilege(b.player_id, 0, bit))) == []
        packets = a.exchange(CHANNEL_PRIVILEGE, privilege(b.player_id, action, number))
        if expected == "silent":
            assert packets == []
        elif expected is None:
            assert privilege_notices(packets) == [(b.player_id, action, number, a.player_id)]
        else:
            assert errors(packets) == [expected] and privilege_notices(packets) == []


def test_auto_operator_for_a_registered_player_grants_operator_too(server):
    server.start_voice()
    with Group(server, "Admin", **{"Admin": ADMIN}) as (admin,):
        assert errors(admin.exchange(ADMIN_REGISTER, register("dora", "pw") + b"\0")) == []
        with Group(server, "Dora", **{"Dora": {"login": "dora", "password": "pw"}}) as (d,):
            packets = admin.exchange(CHANNEL_PRIVILEGE, privilege(d.player_id, 0, 3))
            assert privilege_notices(packets) == [(d.player_id, 0, 3, admin.player_id),
                                                  (d.player_id, 1, 1, 0)]


# --- server privileges and accounts ----------------------------------------------------------

def test_revoking_registered_takes_administrator_and_deletes_the_account(server):
    server.start_voice()
    with Group(server, "Admin", **{"Admin": ADMIN}) as (admin,):
        assert errors(admin.exchange(ADMIN_REGISTER, register("eve", "pw") + b"\1")) == []
        with Group(server, "Eve", **{"Eve": {"login": "eve", "password": "pw"}}) as (eve,):
            assert own_block(eve)["server_privileges"] == 1 | 4
            packets = admin.exchange(PRIVILEGE, privilege(eve.player_id, 2, 2))
            assert server_privilege_notices(packets) == [(eve.player_id, 3, 0, 0),
                                                         (eve.player_id, 2, 2, admin.player_id)]
            # No longer an administrator: its own privilege commands are refused now.
            assert errors(eve.exchange(PRIVILEGE, privilege(eve.player_id, 0, 0))) == [-1000]
        assert login_result(server, login="eve", password="pw") == -21


def test_granting_a_server_privilege_is_stored_in_the_account(server):
    server.start_voice()
    with Group(server, "Admin", **{"Admin": ADMIN}) as (admin,):
        assert errors(admin.exchange(ADMIN_REGISTER, register("finn", "pw") + b"\0")) == []
        with Group(server, "Finn", **{"Finn": {"login": "finn", "password": "pw"}}) as (finn,):
            packets = admin.exchange(PRIVILEGE, privilege(finn.player_id, 0, 0))
            assert server_privilege_notices(packets) == [(finn.player_id, 0, 0, admin.player_id)]
            assert admin.exchange(PRIVILEGE, privilege(finn.player_id, 0, 16)) == []  # silent
    with server.client() as again:
        again.login("Finn", login="finn", password="pw")
        assert own_block(again)["server_privileges"] == 1 | 4


@pytest.mark.parametrize("server_flags, setup, expected", [
    (0, None, -140),
    (1, None, None),
    (1, "taken", -141),
    (1, "registered", -143),
], ids=["not-allowed", "allowed", "login-name-taken", "already-registered"])
def test_player_register(server, server_flags, setup, expected):
    server.start_voice(ServerFlags=server_flags | 2)
    logins = {"Gus": ADMIN} if setup == "registered" else {}
    with Group(server, "Gus", **logins) as (gus,):
        login = "admin" if setup == "taken" else "gus"
        packets = gus.exchange(REGISTER, register(login, "secret2"))
        if expected is not None:
            assert errors(packets) == [expected]
            assert server_privilege_notices(packets) == []
            return
        assert errors(packets) == []
        assert server_privilege_notices(packets) == [(gus.player_id, 1, 2, 0)]
    with server.client() as again:
        again.login("Gus", login="gus", password="secret2")
        assert own_block(again)["server_privileges"] == 4


@pytest.mark.parametrize("who, login, expected", [
    ("guest", "new", -1000),
    ("admin", "admin", -141),
    ("admin", "new", 311),
], ids=["guest", "login-name-taken", "created"])
def test_admin_register(server, who, login, expected):
    server.start_voice()
    logins = {"Admin": ADMIN} if who == "admin" else {}
    with Group(server, "Admin", **logins) as (requester,):
        packets = requester.exchange(ADMIN_REGISTER, register(login, "pw") + b"\7")
        assert [p.signed_code for p in packets] == [expected]
        if expected == 311:
            assert len(packets[0].data) == 24
    if expected == 311:
        with server.client() as again:
            again.login("New", login="new", password="pw")
            assert own_block(again)["server_privileges"] == 1 | 4  # any non-zero byte: admin


# --- text messages ---------------------------------------------------------------------------

def send_text(text, channel, tag=0x12345678):
    return text_field(text, 256) + struct.pack("<Ii", tag, channel)


def test_text_to_a_channel_and_to_everyone(server):
    server.start_voice()
    with Group(server, "Alice", "Bob", "Carol") as (a, b, c):
        party = create(a, "Party", flags=TEMP)
        assert errors(b.exchange(SWITCH, switch(party))) == []
        marks = [mark(x) for x in (a, b, c)]

        c.exchange(SEND_TEXT, send_text("to the party", party))
        c.exchange(SEND_TEXT, send_text("x" * 255, -1, tag=7))
        got = []
        for x, since in zip((a, b, c), marks):
            x.sync()
            got.append([(read_text(p.data, 24, 256), p.u32(280), read_text(p.data, 284))
                        for p in of(x.commands[since:], TEXT)])
        to_all = ("x" * 255, 7, "Carol")
        assert got[0] == [("to the party", 0x12345678, "Carol"), to_all]
        assert got[1] == [("to the party", 0x12345678, "Carol"), to_all]
        assert got[2] == [to_all]  # Carol is not in Party, but hears the message to all
        assert len(a.commands_with(TEXT)[0].data) == 314
        assert errors(c.exchange(SEND_TEXT, send_text("lost", 999))) == [-102]


# --- bad input -------------------------------------------------------------------------------

SIZES = {KICK: 58, KICK_FROM_CHANNEL: 58, SWITCH: 58, FLAGS: 28, REQUEST_VOICE: 54,
         CHANNEL_PRIVILEGE: 30, PRIVILEGE: 30, REGISTER: 84, ADMIN_REGISTER: 85, SEND_TEXT: 288}
NAMES = {KICK: "CMD_cs_PlayerKick", KICK_FROM_CHANNEL: "CMD_cs_PlayerKickFromChannel",
         SWITCH: "CMD_cs_PlayerChannelSwitch", FLAGS: "CMD_cs_PlayerFlagsChanged",
         REQUEST_VOICE: "CMD_cs_PlayerRequestVoice",
         CHANNEL_PRIVILEGE: "CMD_cs_PlayerChangeChannelPrivilege",
         PRIVILEGE: "CMD_cs_PlayerChangePrivilege", REGISTER: "CMD_cs_PlayerRegister",
         ADMIN_REGISTER: "CMD_cs_PlayerAdminRegister", SEND_TEXT: "CMD_cs_InfoSendText"}


def test_short_payloads_are_refused_whole_and_logged(server):
    server.start_voice(ServerFlags=3)
    with Group(server, "Admin", "Other", **{"Admin": ADMIN}) as (admin, other):
        party = create(other, "Party", flags=TEMP | MODERATED)
        full = {KICK: player_text(other.player_id), KICK_FROM_CHANNEL: player_text(other.player_id),
                SWITCH: switch(party), FLAGS: struct.pack("<I", 5),
                REQUEST_VOICE: text_field("x"), CHANNEL_PRIVILEGE: privilege(other.player_id, 0, 2),
                PRIVILEGE: privilege(other.player_id, 0, 0), REGISTER: register("a", "b"),
                ADMIN_REGISTER: register("c", "d") + b"\1", SEND_TEXT: send_text("hi", -1)}
        since = mark(other)
        for command, payload in full.items():
            assert len(payload) + 24 == SIZES[command]
            assert admin.exchange(command, payload[:-1]) == []
        other.sync()
        assert [p.signed_code for p in other.commands[since:]] == [406]
        log = server.log_text()
        for name in NAMES.values():
            assert f"SP: {server.udp_port} {name} Exception: Stream read error" in log
        assert login_result(server, login="c", password="d") == -21  # no account was made
        assert errors(admin.exchange(SEND_TEXT, send_text("still here", -1))) == []


def test_commands_of_a_kicked_player_are_ignored_until_it_is_gone(server):
    server.start_voice()
    with Group(server, "Admin", "Target", "Watcher", **{"Admin": ADMIN}) as (admin, target, w):
        target.auto_ack = False  # keeps the connection closing instead of closed
        admin.exchange(KICK, player_text(target.player_id))
        since = mark(w)
        target.send_command(SEND_TEXT, send_text("ghost", -1), wait_ack=False)
        target.send_command(CREATE, channel_create("Ghost"), wait_ack=False)
        target.pump(0.3)
        w.sync()
        assert of(w.commands[since:], TEXT) == [] and of(w.commands[since:], 110) == []
