"""Channel commands over the real UDP socket: creating, changing and destroying channels, who may
do it where, their notices, and the registered channels that survive a restart."""
import struct

import pytest

from conftest import Server
from test_storage import read_db
from voice_client import (own_block, channel_block, channel_create, errors,
                          read_text, text_field)

ADMIN = {"login": "admin", "password": "secret"}
DEFAULT = 0  # the default channel of a fresh database

CREATE, PASSWORD, PROPERTIES, NAME, TOPIC, DESCRIPTION = 201, 203, 205, 206, 207, 208
DESTROY, MAX_USERS, CHANGE_ALL, ORDER = 209, 210, 211, 212
SWITCH, CHANNEL_PRIVILEGE = 303, 306
CREATED, PROPERTIES_CHANGED, DESTROYED = 110, 113, 115
SWITCHED, FLAGS_CHANGED, PRIVILEGE_CHANGED = 103, 104, 106

TEMP, MODERATED, HAS_PASSWORD, SUBS, DEFAULT_FLAG = 1, 2, 4, 8, 16


# --- payloads ------------------------------------------------------------------------------

def channel_id(channel):
    return struct.pack("<i", channel)


def with_text(channel, text):
    return channel_id(channel) + text_field(text)


def with_u16(channel, value):
    return channel_id(channel) + struct.pack("<H", value)


def properties(channel, flags, codec=0):
    return channel_id(channel) + struct.pack("<HH", flags, codec)


def change_all(channel, flags=0, codec=0, name="", topic="", description="", order=0,
               max_users=100, password=""):
    return (channel_id(channel) + struct.pack("<HHi", flags, codec, -1) + text_field(name) +
            text_field(topic) + text_field(description, 100) +
            struct.pack("<HH", order, max_users) + text_field(password))


def switch(channel, password=""):
    return with_text(channel, password)


# --- reading replies -----------------------------------------------------------------------

def of(packets, code):
    return [p for p in packets if p.signed_code == code]


def created_channel(packets):
    notices = of(packets, CREATED)
    assert len(notices) == 1, f"expected one channel-created notice, got {packets}"
    return channel_block(notices[0].data, 24)


def create(client, name, **kwargs):
    """Creates a channel and returns its id; the creation must succeed."""
    packets = client.exchange(CREATE, channel_create(name, **kwargs))
    assert errors(packets) == [], f"creating {name}: {errors(packets)}"
    return created_channel(packets)["id"]


def destroyed(packets):
    return [(p.u16(24), p.u32(26)) for p in of(packets, DESTROYED)]


def privilege_notices(packets):
    return [(p.u32(24), p.data[28], p.data[29], p.u32(30)) for p in of(packets, PRIVILEGE_CHANGED)]


def step4_channels(client):
    blocks = []
    for p in client.commands_with(6):
        blocks += [channel_block(p.data, 28 + 176 * i) for i in range(p.u32(24))]
    return blocks


def mark(client):
    """Where the packets of what follows will start: everything queued before has arrived."""
    client.sync()
    return len(client.commands)


# --- one server for the refusals -------------------------------------------------------------

class World:
    """Admin in Default; Hub (registered, takes sub-channels) with Room below it, where Sam
    sits; Closed (registered, takes none); Board (registered, for field changes); Tom, a guest who
    made the temporary channel Tent and is its channel admin; Ann, a guest in Default; Eve, who
    only watches."""

    def keep_alive(self):
        """Lets every client take in what the server queued for it (so that each test sees only
        its own packets) and keeps every connection of the shared server from timing out."""
        for c in self.clients:
            c.sync()


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    server = Server(tmp_path_factory.mktemp("world"))
    server.start_voice(AllowCodecGSM148=0)
    w = World()
    w.server = server
    w.clients = []

    def join(nick, **kwargs):
        c = server.client()
        w.clients.append(c)
        c.login(nick, **kwargs)
        return c

    try:
        w.admin = join("Admin", **ADMIN)
        w.hub = create(w.admin, "Hub", flags=SUBS)
        w.room = create(w.admin, "Room", flags=0, parent=w.hub)
        w.closed = create(w.admin, "Closed", flags=0)
        w.board = create(w.admin, "Board", flags=0)
        w.tom = join("Tom")
        w.tent = create(w.tom, "Tent", flags=TEMP | SUBS)
        w.ann = join("Ann")
        w.sam = join("Sam")
        assert errors(w.sam.exchange(SWITCH, switch(w.room))) == []
        w.eve = join("Eve")
        yield w
    finally:
        for c in w.clients:
            c.close()
        server.stop()


def refusal_cases():
    # (id, actor, command, payload builder, expected code)
    C = channel_create
    return [
        ("create-name-in-use", "ann", CREATE, lambda w: C("Default"), -114),
        ("create-named-like-a-sub-channel", "ann", CREATE, lambda w: C("rOOm"), -114),
        ("create-under-parent-without-subs", "admin", CREATE,
         lambda w: C("S", flags=0, parent=w.closed), -115),
        ("create-sub-channel-with-password", "admin", CREATE,
         lambda w: C("S", flags=0, parent=w.hub, password="pw"), -120),
        ("create-under-a-sub-channel", "admin", CREATE,
         lambda w: C("S", flags=0, parent=w.room), -122),
        ("create-under-unknown-parent", "admin", CREATE, lambda w: C("S", parent=999), -103),
        # A missing parent has no family to scope rights to: channel admin rights anywhere reach
        # the parent check, none at all are refused first.
        ("channel-admin-creates-under-unknown-parent", "tom", CREATE,
         lambda w: C("S", parent=999), -103),
        ("guest-creates-under-unknown-parent", "ann", CREATE, lambda w: C("S", parent=999), -1008),
        ("create-codec-not-allowed", "admin", CREATE, lambda w: C("S", codec=2), -108),
        ("guest-creates-registered", "ann", CREATE, lambda w: C("S", flags=0), -1000),
        ("guest-creates-default", "ann", CREATE, lambda w: C("S", flags=TEMP | DEFAULT_FLAG),
         -1000),
        ("guest-creates-sub-channel", "ann", CREATE, lambda w: C("S", parent=w.hub), -1008),
        ("channel-admin-creates-sub-channel-elsewhere", "tom", CREATE,
         lambda w: C("S", parent=w.hub), -1008),
        ("destroy-unknown", "admin", DESTROY, lambda w: channel_id(999), -102),
        ("destroy-default-with-players", "admin", DESTROY, lambda w: channel_id(DEFAULT), -109),
        ("destroy-with-a-player-in-it", "admin", DESTROY, lambda w: channel_id(w.room), -109),
        ("destroy-with-a-player-in-a-sub-channel", "admin", DESTROY,
         lambda w: channel_id(w.hub), -109),
        ("guest-destroys-top-level", "tom", DESTROY, lambda w: channel_id(w.tent), -1000),
        ("channel-admin-destroys-elsewhere", "tom", DESTROY, lambda w: channel_id(w.room), -1008),
        ("guest-destroys-sub-channel", "ann", DESTROY, lambda w: channel_id(w.room), -1008),
        # Channel rights count only in the requester's own channel family.
        ("password-elsewhere", "tom", PASSWORD, lambda w: with_text(DEFAULT, "x"), -1007),
        ("properties-elsewhere", "tom", PROPERTIES,
         lambda w: properties(DEFAULT, DEFAULT_FLAG | MODERATED), -1007),
        ("name-elsewhere", "tom", NAME, lambda w: with_text(DEFAULT, "Mine"), -1007),
        ("topic-elsewhere", "tom", TOPIC, lambda w: with_text(DEFAULT, "x"), -1007),
        ("description-elsewhere", "tom", DESCRIPTION,
         lambda w: channel_id(DEFAULT) + text_field("x", 100), -1007),
        ("max-users-elsewhere", "tom", MAX_USERS, lambda w: with_u16(DEFAULT, 0), -1007),
        ("order-elsewhere", "tom", ORDER, lambda w: with_u16(DEFAULT, 9), -1007),
        ("change-all-elsewhere", "tom", CHANGE_ALL,
         lambda w: change_all(w.board, name="Board"), -1007),
        ("guest-without-rights", "ann", TOPIC, lambda w: with_text(DEFAULT, "x"), -1007),
        ("password-unknown-channel", "admin", PASSWORD, lambda w: with_text(999, "x"), -102),
        ("name-unknown-channel", "admin", NAME, lambda w: with_text(999, "x"), -102),
        ("sub-channel-password", "admin", PASSWORD, lambda w: with_text(w.room, "pw"), -120),
        ("sub-channel-properties", "admin", PROPERTIES, lambda w: properties(w.room, 0), -123),
        ("properties-strip-default", "admin", PROPERTIES, lambda w: properties(DEFAULT, 0), -117),
        ("change-all-strip-default", "admin", CHANGE_ALL,
         lambda w: change_all(DEFAULT, name="Default"), -117),
        # A channel operator may not move the default flag or (un)register a channel.
        ("properties-make-default", "tom", PROPERTIES,
         lambda w: properties(w.tent, TEMP | DEFAULT_FLAG), -1000),
        ("properties-register", "tom", PROPERTIES, lambda w: properties(w.tent, SUBS), -1000),
        ("change-all-make-default", "tom", CHANGE_ALL,
         lambda w: change_all(w.tent, flags=TEMP | DEFAULT_FLAG, name="Tent"), -1000),
        # Renames that would make two channels of one name, and a sub-channel password through
        # change-all, would lose a channel when the channels are stored.
        ("rename-onto-another-channel", "admin", NAME, lambda w: with_text(w.board, "hub"), -114),
        ("change-all-rename-onto-another", "admin", CHANGE_ALL,
         lambda w: change_all(w.board, name="CLOSED"), -114),
        ("change-all-sub-channel-password", "admin", CHANGE_ALL,
         lambda w: change_all(w.room, name="Room", password="pw"), -120),
    ]


@pytest.mark.parametrize("actor, command, payload, expected",
                         [c[1:] for c in refusal_cases()], ids=[c[0] for c in refusal_cases()])
def test_refusals_answer_with_their_code_and_change_nothing(world, actor, command, payload,
                                                            expected):
    world.keep_alive()
    requester = getattr(world, actor)
    start_index = len(requester.commands)
    seq = requester.send_command(command, payload(world))
    requester.sync()
    replies = [p for p in requester.commands[start_index:] if p.signed_code != 406]
    assert errors(replies) == [expected]
    error = replies[0]
    assert len(error.data) == 30 and error.u16(24) == command and error.u32(26) == seq
    assert len(replies) == 1
    # Nobody was told of any change.
    watched = len(world.eve.commands)
    world.eve.sync()
    assert [p.signed_code for p in world.eve.commands[watched:]] == [406]


# --- creating and destroying ---------------------------------------------------------------

def test_creator_is_moved_in_as_channel_admin_and_the_channel_goes_when_it_leaves(server):
    server.start_voice()
    with server.client() as a, server.client() as b:
        a.login("Alice")
        b.login("Bob")
        packets = a.exchange(CREATE, channel_create("Party", flags=TEMP | SUBS, topic="fun",
                                                    description="all night", max_users=5))
        party = created_channel(packets)
        assert party["name"] == "Party" and party["parent"] == -1
        assert (party["flags"], party["topic"], party["description"], party["max_users"]) == (
            TEMP | SUBS, "fun", "all night", 5)
        assert of(packets, CREATED)[0].u32(200) == a.player_id
        switched = of(packets, SWITCHED)[0]
        assert (switched.u32(24), switched.u32(28), switched.u32(32)) == (
            a.player_id, DEFAULT, party["id"])
        assert privilege_notices(packets) == [(a.player_id, 1, 0, 0)]

        b.sync()
        assert created_channel(b.commands)["id"] == party["id"]
        assert privilege_notices(b.commands) == [(a.player_id, 1, 0, 0)]

        # As its channel admin Alice may give it a sub-channel; it stays temporary.
        corner = created_channel(a.exchange(CREATE, channel_create("Corner", parent=party["id"])))
        assert (corner["parent"], corner["flags"]) == (party["id"], TEMP)

        since = mark(b)
        packets = a.exchange(SWITCH, switch(DEFAULT))
        assert destroyed(packets) == [(corner["id"], a.player_id), (party["id"], a.player_id)]
        b.sync()
        assert destroyed(b.commands[since:]) == [(corner["id"], a.player_id),
                                                (party["id"], a.player_id)]
        assert len(of(b.commands[since:], DESTROYED)[0].data) == 30

    with server.client() as c:
        c.login("Carol")
        assert [ch["name"] for ch in step4_channels(c)] == ["Default"]


def test_sub_channel_of_registered_parent_is_registered_and_destroy_removes_the_tree(server):
    server.start_voice()
    with server.client() as admin, server.client() as watcher:
        admin.login("Admin", **ADMIN)
        watcher.login("Watcher")
        hub = create(admin, "Hub", flags=SUBS, codec=3)
        room = created_channel(admin.exchange(
            CREATE, channel_create("Room", flags=TEMP | SUBS, codec=1, parent=hub)))
        # Registered like its parent, no sub-channels of its own, the parent's codec.
        assert (room["flags"], room["codec"]) == (0, 3)
        assert admin.commands_with(SWITCHED) == []  # registered channels take nobody in

        since = mark(watcher)
        packets = admin.exchange(DESTROY, channel_id(hub))
        assert errors(packets) == []
        watcher.sync()
        assert destroyed(watcher.commands[since:]) == [(room["id"], admin.player_id),
                                                      (hub, admin.player_id)]


def test_channel_admin_destroys_a_sub_channel_of_its_own_channel(server):
    server.start_voice()
    with server.client() as a:
        a.login("Alice")
        party = create(a, "Party", flags=TEMP | SUBS)
        corner = create(a, "Corner", parent=party)
        assert destroyed(a.exchange(DESTROY, channel_id(corner))) == [(corner, a.player_id)]


def test_a_newcomer_on_a_server_with_eight_channels_gets_three_step4_packets(server):
    server.start_voice()
    with server.client() as admin:
        admin.login("Admin", **ADMIN)
        names = [f"Channel{i}" for i in range(1, 8)]
        for name in names:
            create(admin, name, flags=0)
        with server.client() as newcomer:
            newcomer.login("New")
            assert [p.u32(24) for p in newcomer.commands_with(6)] == [3, 3, 2]
            assert [len(p.data) for p in newcomer.commands_with(6)] == [556] * 3
            assert [c["name"] for c in step4_channels(newcomer)] == ["Default"] + names
            assert [c["id"] for c in step4_channels(newcomer)] == list(range(8))


# --- changing --------------------------------------------------------------------------------

@pytest.mark.parametrize("command, payload, notice, size, read", [
    (NAME, lambda ch: with_text(ch, "Notice Board"), 111, 62,
     lambda p: (read_text(p.data, 28), p.u32(58))),
    (TOPIC, lambda ch: with_text(ch, "news"), 112, 62,
     lambda p: (read_text(p.data, 28), p.u32(58))),
    (DESCRIPTION, lambda ch: channel_id(ch) + text_field("d" * 99, 100), 114, 132,
     lambda p: (read_text(p.data, 28, 100), p.u32(128))),
    (MAX_USERS, lambda ch: with_u16(ch, 7), 116, 34, lambda p: (p.u16(28), p.u32(30))),
    (ORDER, lambda ch: with_u16(ch, 65535), 117, 34, lambda p: (p.u16(28), p.u32(30))),
], ids=["name", "topic", "description", "max-users", "order"])
def test_field_changes_are_announced_with_the_actor(world, command, payload, notice, size, read):
    world.keep_alive()
    since = mark(world.eve)
    assert errors(world.admin.exchange(command, payload(world.board))) == []
    world.eve.sync()
    notices = [p for p in world.eve.commands[since:] if p.signed_code == notice]
    assert len(notices) == 1 and len(notices[0].data) == size
    assert notices[0].u32(24) == world.board
    value, actor = read(notices[0])
    assert actor == world.admin.player_id
    expected = {NAME: "Notice Board", TOPIC: "news", DESCRIPTION: "d" * 99, MAX_USERS: 7,
                ORDER: 65535}[command]
    assert value == expected


def test_channel_admin_changes_its_own_channel(world):
    world.keep_alive()
    for command, payload in [(NAME, with_text(world.tent, "Big Tent")),
                             (TOPIC, with_text(world.tent, "camping")),
                             (PROPERTIES, properties(world.tent, TEMP | SUBS | MODERATED))]:
        assert errors(world.tom.exchange(command, payload)) == []


@pytest.mark.parametrize("flags, password, flag4, joins, refused", [
    (HAS_PASSWORD, "", True, "old", [("", -110), ("new", -111)]),
    (0, "", False, "", []),
    (0, "new", True, "new", [("old", -111)]),
    (HAS_PASSWORD | MODERATED, "new", True, "new", [("", -110)]),
], ids=["flag-4-and-empty-keeps", "no-flag-4-and-empty-removes", "new-password",
        "new-password-with-flag-4"])
def test_change_all_password_rules(server, flags, password, flag4, joins, refused):
    server.start_voice()
    with server.client() as admin, server.client() as guest:
        admin.login("Admin", **ADMIN)
        guest.login("Guest")
        vault = create(admin, "Vault", flags=0, password="old")
        packets = admin.exchange(CHANGE_ALL, change_all(vault, flags=flags, name="Vault",
                                                        password=password))
        assert errors(packets) == []
        changed = of(packets, PROPERTIES_CHANGED)
        assert len(changed) == (0 if flag4 and password == "" else 1)
        guest.sync()
        for attempt, code in refused:
            replies = guest.exchange(SWITCH, switch(vault, attempt))
            assert errors(replies) == [code]
            if code == -111:
                assert len(replies[0].data) == 34 and replies[0].u32(30) == vault
        assert errors(guest.exchange(SWITCH, switch(vault, joins))) == []
        flags_seen = [p.u16(28) for p in guest.commands_with(PROPERTIES_CHANGED)]
        if flags_seen:
            assert bool(flags_seen[-1] & HAS_PASSWORD) == flag4


def test_change_all_announces_each_changed_field_in_order(server):
    server.start_voice()
    with server.client() as admin, server.client() as watcher:
        admin.login("Admin", **ADMIN)
        watcher.login("Watcher")
        hall = create(admin, "Hall", flags=0, topic="t", description="d", order=1, max_users=9)
        since = mark(watcher)
        admin.exchange(CHANGE_ALL, change_all(hall, flags=MODERATED, codec=4, name="Great Hall",
                                              topic="t2", description="d2", order=2,
                                              max_users=10))
        watcher.sync()
        seen = [p.signed_code for p in watcher.commands[since:] if p.signed_code != 406]
        assert seen == [111, 114, 116, 117, 112, PROPERTIES_CHANGED]
        props = watcher.commands_with(PROPERTIES_CHANGED)[-1]
        assert (props.u32(24), props.u16(28), props.u16(30), props.u32(32)) == (
            hall, MODERATED, 4, admin.player_id)
        # Nothing different: nothing announced.
        since = mark(watcher)
        admin.exchange(CHANGE_ALL, change_all(hall, flags=MODERATED, codec=4, name="Great Hall",
                                              topic="t2", description="d2", order=2,
                                              max_users=10))
        watcher.sync()
        assert [p.signed_code for p in watcher.commands[since:]] == [406]


def test_password_change_answers_the_requester_and_guards_the_channel(server):
    server.start_voice()
    with server.client() as admin, server.client() as guest:
        admin.login("Admin", **ADMIN)
        guest.login("Guest")
        hall = create(admin, "Hall", flags=0)
        packets = admin.exchange(PASSWORD, with_text(hall, "pw"))
        answer = of(packets, 204)
        assert len(answer) == 1 and len(answer[0].data) == 28 and answer[0].u32(24) == hall
        assert answer[0].u32(8) == admin.player_id
        props = of(packets, PROPERTIES_CHANGED)[0]
        assert props.u16(28) & HAS_PASSWORD
        assert errors(guest.exchange(SWITCH, switch(hall))) == [-110]
        admin.exchange(PASSWORD, with_text(hall, ""))
        assert errors(guest.exchange(SWITCH, switch(hall))) == []


def test_unmoderating_takes_voice_operator_and_voice_requests(server):
    server.start_voice()
    clients = [server.client() for _ in range(4)]
    try:
        a, b, c, d = clients
        for nick, cl in zip("ABCD", clients):
            cl.login(nick)
        stage = create(a, "Stage", flags=TEMP | MODERATED)
        for cl in (b, c, d):
            assert errors(cl.exchange(SWITCH, switch(stage))) == []
        assert errors(a.exchange(CHANNEL_PRIVILEGE,
                                 struct.pack("<IBB", b.player_id, 0, 1))) == []
        assert errors(a.exchange(CHANNEL_PRIVILEGE,
                                 struct.pack("<IBB", d.player_id, 0, 2))) == []
        assert errors(c.exchange(305, text_field("please"))) == []

        since = mark(a)
        packets = a.exchange(PROPERTIES, properties(stage, TEMP))
        assert of(packets, PROPERTIES_CHANGED)[0].u16(28) == TEMP
        a.sync()
        after = a.commands[since:]
        assert privilege_notices(after) == [(b.player_id, 3, 1, 0), (d.player_id, 3, 2, 0)]
        assert [(p.u32(24), p.u32(28)) for p in of(after, FLAGS_CHANGED)] == [(c.player_id, 0)]
        # The channel admin keeps its own privilege, and nobody can ask for voice any more.
        assert errors(c.exchange(305, text_field("again"))) == [-130]
        assert errors(a.exchange(CHANNEL_PRIVILEGE, struct.pack("<IBB", a.player_id, 0, 0))) == [
            -1021]
    finally:
        for cl in clients:
            cl.close()


def test_the_empty_default_channel_cannot_be_destroyed_even_by_an_administrator(server):
    server.start_voice()
    with server.client() as admin:
        admin.login("Admin", **ADMIN)
        hub = create(admin, "Hub", flags=0)
        assert errors(admin.exchange(SWITCH, switch(hub))) == []
        assert errors(admin.exchange(DESTROY, channel_id(DEFAULT))) == [-117]


def test_default_flag_moves_and_newcomers_follow_it(server):
    server.start_voice()
    with server.client() as admin, server.client() as watcher:
        admin.login("Admin", **ADMIN)
        watcher.login("Watcher")
        hub = create(admin, "Hub", flags=0)
        # Keeping the flag on the default channel keeps it the default channel.
        assert errors(admin.exchange(PROPERTIES, properties(DEFAULT, DEFAULT_FLAG | MODERATED))) \
            == []
        since = mark(watcher)
        assert errors(admin.exchange(PROPERTIES, properties(hub, DEFAULT_FLAG))) == []
        watcher.sync()
        changes = [(p.u32(24), p.u16(28), p.u32(32))
                   for p in watcher.commands[since:] if p.signed_code == PROPERTIES_CHANGED]
        assert changes == [(DEFAULT, MODERATED, admin.player_id),
                           (hub, DEFAULT_FLAG, admin.player_id)]
        with server.client() as newcomer:
            newcomer.login("New")
            assert own_block(newcomer)["channel"] == hub
        # The old default channel is an ordinary one now: it can go once empty.
        assert errors(admin.exchange(SWITCH, switch(hub))) == []
        assert errors(watcher.exchange(SWITCH, switch(hub))) == []
        assert errors(admin.exchange(DESTROY, channel_id(DEFAULT))) == []


# --- the stored channels ---------------------------------------------------------------------

def stored_channels(server):
    _, root = read_db(server.db.read_bytes())
    node = root.find("\\Servers\\server_cfg Test\\Channels", "node")
    assert node is not None, "no stored channels"
    result = []
    for n in range(len(node.children)):
        entry = node.child(str(n))
        assert entry is not None, f"stored channel numbers have a gap at {n}"
        values = {c.name: c.value for c in entry.children if c.kind != "node"}
        attribs = entry.child("_UserAttribs_")
        values["_UserAttribs_"] = [c.value for c in attribs.children] if attribs else []
        result.append(values)
    return result


def test_registered_channels_and_remembered_privileges_survive_a_restart(server):
    server.start_voice()
    with server.client() as admin, server.client() as carol:
        admin.login("Admin", **ADMIN)
        assert errors(admin.exchange(310, text_field("carol") + text_field("pw") + b"\0")) == []
        create(admin, "b", flags=SUBS, topic="bee", password="bpw", order=3, max_users=40)
        b = admin.commands_with(CREATED)[-1]
        b_id = channel_block(b.data, 24)["id"]
        create(admin, "A", flags=0)
        create(admin, "x", flags=0, parent=b_id)
        create(admin, "Temp", flags=TEMP)  # moves the administrator; never stored
        carol.login("Carol", login="carol", password="pw")
        assert errors(carol.exchange(SWITCH, switch(b_id, "bpw"))) == []
        # Auto operator for Carol in b: remembered on b as 8 with the registered mark.
        assert errors(admin.exchange(CHANNEL_PRIVILEGE,
                                     struct.pack("<IBB", carol.player_id, 0, 3))) == []
    assert server.stop() == 0

    stored = stored_channels(server)
    assert [(s["Name"], s["Parent"]) for s in stored] == [
        ("A", -1), ("b", -1), ("x", 1), ("Default", -1)]
    assert (stored[1]["Flags"], stored[1]["Topic"], stored[1]["Password"], stored[1]["Order"],
            stored[1]["MaxUsers"]) == (SUBS | HAS_PASSWORD, "bee", "bpw", 3, 40)
    assert stored[1]["_UserAttribs_"] == ["carol=32776"]
    assert stored[3]["Flags"] == DEFAULT_FLAG

    server.start()
    with server.client() as carol, server.client() as guest:
        carol.login("Carol", login="carol", password="pw")
        assert [(c["id"], c["name"], c["parent"]) for c in step4_channels(carol)] == [
            (0, "A", -1), (1, "b", -1), (2, "x", 1), (3, "Default", -1)]
        assert own_block(carol)["channel"] == 3
        guest.login("Guest")
        packets = carol.exchange(SWITCH, switch(1, "bpw"))
        switched = of(packets, SWITCHED)[0]
        # Entering b gives the remembered auto operator, and with it operator.
        assert switched.u16(36) == 0x8000 | 8 | 2
        assert errors(guest.exchange(SWITCH, switch(1, "wrong"))) == [-111]


def test_a_stop_with_only_unregistered_channels_keeps_the_default(server):
    server.start_voice()
    with server.client() as guest:
        guest.login("Guest")
        create(guest, "Temp", flags=TEMP)
    server.stop()
    assert [s["Name"] for s in stored_channels(server)] == ["Default"]


# --- bad input -------------------------------------------------------------------------------

SIZES = {CREATE: 226, PASSWORD: 58, PROPERTIES: 32, NAME: 58, TOPIC: 58, DESCRIPTION: 128,
         DESTROY: 28, MAX_USERS: 30, CHANGE_ALL: 230, ORDER: 30}
NAMES = {CREATE: "CMD_cs_ChannelCreate", PASSWORD: "CMD_cs_ChannelChangePassword",
         PROPERTIES: "CMD_cs_ChannelChangeProperties", NAME: "CMD_cs_ChannelChangeName",
         TOPIC: "CMD_cs_ChannelChangeTopic", DESCRIPTION: "CMD_cs_ChannelChangeDescription",
         DESTROY: "CMD_cs_ChannelDestroy", MAX_USERS: "CMD_cs_ChannelChangeMaxUsers",
         CHANGE_ALL: "CMD_cs_ChannelChangeAll", ORDER: "CMD_cs_ChannelChangeOrder"}


def test_short_payloads_are_refused_whole_and_logged(server):
    server.start_voice()
    with server.client() as admin, server.client() as watcher:
        admin.login("Admin", **ADMIN)
        watcher.login("Watcher")
        hub = create(admin, "Hub", flags=0)
        full = {CREATE: channel_create("New", flags=0), PASSWORD: with_text(hub, "pw"),
                PROPERTIES: properties(hub, MODERATED), NAME: with_text(hub, "Renamed"),
                TOPIC: with_text(hub, "t"), DESCRIPTION: channel_id(hub) + text_field("d", 100),
                DESTROY: channel_id(hub), MAX_USERS: with_u16(hub, 3),
                CHANGE_ALL: change_all(hub, name="All"), ORDER: with_u16(hub, 4)}
        since = mark(watcher)
        for command, payload in full.items():
            assert len(payload) + 24 == SIZES[command]
            assert admin.exchange(command, payload[:-1]) == []
        watcher.sync()
        assert [p.signed_code for p in watcher.commands[since:]] == [406]
        log = server.log_text()
        for command, name in NAMES.items():
            assert f"SP: {server.udp_port} {name} Exception: Stream read error" in log
        # The full commands still work.
        assert errors(admin.exchange(TOPIC, with_text(hub, "fine"))) == []


def test_commands_before_login_step_6_are_ignored(server):
    server.start_voice()
    with server.client() as early, server.client() as watcher:
        watcher.login("Watcher")
        assert early.request_login("Early").i32(88) == 1
        early.send_command(CREATE, channel_create("Sneaky"))
        early.send_command(NAME, with_text(DEFAULT, "Mine"))
        early.pump(0.2)
        watcher.sync()
        assert watcher.commands_with(CREATED) == [] and watcher.commands_with(111) == []
        early.step3()
        early.wait_command(8)
        assert [c["name"] for c in step4_channels(early)] == ["Default"]


def test_names_are_kept_to_29_bytes_exactly_as_sent(server):
    server.start_voice()
    with server.client() as guest:
        guest.login("Guest")
        long_name = bytes([30]) + b"n" * 29  # a length byte past the field's capacity
        payload = bytearray(channel_create("x"))
        payload[8:38] = long_name
        first = created_channel(guest.exchange(CREATE, bytes(payload)))
        assert first["name"] == "n" * 29
        odd = "a\r\nb\x00c\x7f" + "z" * 22  # control bytes, 29 characters in all
        second = created_channel(guest.exchange(CREATE, channel_create(odd)))
        assert second["name"] == odd
        with server.client() as newcomer:
            newcomer.login("New")
            assert odd in [c["name"] for c in step4_channels(newcomer)]
    assert "Exception" not in server.log_text()
