"""A protocol client for end-to-end tests: logs in as a real voice client does, acknowledges
every command packet, answers nothing it need not, and keeps its connection alive with pings.

Only talks to 127.0.0.1. Every wait is bounded."""
import socket
import struct
import time
import zlib

COMMAND, ACK, CLIENT_VOICE, SERVER_VOICE, CONTROL = 0xBEF0, 0xBEF1, 0xBEF2, 0xBEF3, 0xBEF4
PING, PONG, LOGIN_REQUEST, LOGIN_REPLY = 1, 2, 3, 4


def text_field(value: str, size: int = 30) -> bytes:
    raw = value.encode("latin-1")[: size - 1]
    return bytes([len(raw)]) + raw + bytes(size - 1 - len(raw))


def read_text(data: bytes, offset: int, size: int = 30) -> str:
    length = min(data[offset], size - 1)
    return data[offset + 1: offset + 1 + length].decode("latin-1")


def with_crc(packet: bytes, crc_offset: int) -> bytes:
    packet = bytearray(packet)
    packet[crc_offset: crc_offset + 4] = b"\0\0\0\0"
    packet[crc_offset: crc_offset + 4] = struct.pack("<I", zlib.crc32(bytes(packet)) & 0xFFFFFFFF)
    return bytes(packet)


def crc_ok(packet: bytes, crc_offset: int) -> bool:
    return with_crc(packet, crc_offset) == packet


def login_request(nickname="", login="", password="", unique=True, check_server_pw=False,
                  text1="client", text2="os", version=(1, 0, 0, 0)) -> bytes:
    body = (text_field(text1) + text_field(text2) + struct.pack("<4H", *version) +
            bytes([1 if unique else 0, 1 if check_server_pw else 0]) + text_field(login) +
            text_field(password) + text_field(nickname))
    header = struct.pack("<HHIII", CONTROL, LOGIN_REQUEST, 0, 0, 0) + b"\0\0\0\0"
    return with_crc(header + body, 16)


class Packet:
    """One received datagram, decoded as far as its class says."""

    def __init__(self, data: bytes):
        self.data = data
        self.klass, self.code = struct.unpack_from("<HH", data, 0)
        self.connection_id, self.player_id = struct.unpack_from("<II", data, 4)
        self.sequence = struct.unpack_from("<I", data, 12)[0] if len(data) >= 16 else 0

    @property
    def signed_code(self) -> int:
        return struct.unpack_from("<h", self.data, 2)[0]

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def i32(self, offset):
        return struct.unpack_from("<i", self.data, offset)[0]

    def __repr__(self):
        return f"Packet(class={self.klass:#x}, code={self.signed_code}, len={len(self.data)})"


class VoiceClient:
    def __init__(self, port: int, host: str = "127.0.0.1"):
        self.addr = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.connection_id = 0
        self.player_id = 0
        self.command_seq = 0
        self.control_seq = 1
        self.voice_counter = 0
        self.commands = []       # command packets received, each sequence once and in order
        self.voice = []          # server voice packets received
        self.other = []          # control packets and anything else
        self.next_command_seq = 1  # the server numbers a connection's commands from 1
        self.held_commands = {}  # sequence -> command that arrived ahead of a missing one
        self.acks = []           # acknowledgements received
        self.auto_ack = True
        self.login_reply = None
        self.last_ping = 0.0
        # Seconds after which an unacknowledged command is sent again, as a client on a lossy
        # link does; None sends each command once.
        self.resend_after = None

    # --- raw sending -----------------------------------------------------------------
    def send_raw(self, data: bytes):
        self.sock.sendto(data, self.addr)

    def send_command(self, code: int, payload: bytes = b"", seq=None, resend=0,
                     wait_ack=True, timeout=3.0) -> int:
        if seq is None:
            self.command_seq += 1
            seq = self.command_seq

        def transmit(resends):
            header = struct.pack("<HHIIIHH", COMMAND, code & 0xFFFF, self.connection_id,
                                 self.player_id, seq, resends, 0) + b"\0\0\0\0"
            self.send_raw(with_crc(header + payload, 20))

        transmit(resend)
        if wait_ack:
            def acked():
                return any(a.sequence == seq for a in self.acks)

            deadline = time.monotonic() + timeout
            while self.resend_after is not None and not acked():
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.pump(min(self.resend_after, remaining), acked):
                    break
                resend += 1
                transmit(resend)
            self.wait_for(acked, max(0.0, deadline - time.monotonic()),
                          f"ack of command {code} seq {seq}")
        return seq

    def send_control(self, ctype: int, body: bytes = b""):
        self.control_seq += 1
        header = struct.pack("<HHIII", CONTROL, ctype, self.connection_id, self.player_id,
                             self.control_seq) + b"\0\0\0\0"
        self.send_raw(with_crc(header + body, 16))

    def ping(self):
        self.send_control(PING)
        self.last_ping = time.monotonic()

    def send_voice(self, data: bytes, target: int = 0, byte3: int = 0, extra: int = 0,
                   counter=None):
        if counter is None:
            self.voice_counter = (self.voice_counter + 1) & 0xFFFF
            counter = self.voice_counter
        header = struct.pack("<HBBIIHH", CLIENT_VOICE, target, byte3, self.connection_id,
                             self.player_id, counter, extra)
        self.send_raw(header + data)

    # --- receiving ---------------------------------------------------------------------
    def _ack(self, p: Packet):
        ack = struct.pack("<HHIII", ACK, p.u16(16), self.connection_id, self.player_id,
                          p.sequence)
        self.send_raw(ack)

    def _handle(self, data: bytes):
        if len(data) < 4:
            return
        p = Packet(data)
        if p.klass == COMMAND:
            if self.auto_ack:
                self._ack(p)
            self._deliver(p)
        elif p.klass == ACK:
            self.acks.append(p)
        elif p.klass == SERVER_VOICE:
            self.voice.append(p)
        else:
            if p.klass == CONTROL and p.code == LOGIN_REPLY:
                self.login_reply = p
            self.other.append(p)

    def _deliver(self, p: Packet):
        """Appends a command to `commands` once, in sequence order: a repeat (our acknowledgement
        was lost, or the link doubled it) is dropped, one that overtook another waits for it."""
        if p.sequence < self.next_command_seq or p.sequence in self.held_commands:
            return
        self.held_commands[p.sequence] = p
        while self.next_command_seq in self.held_commands:
            self.commands.append(self.held_commands.pop(self.next_command_seq))
            self.next_command_seq += 1

    def _read_one(self, timeout: float) -> bool:
        """Handles one datagram if one arrives within `timeout` (0: only if one is waiting)."""
        self.sock.settimeout(timeout if timeout > 0 else 0.0)
        try:
            data, _ = self.sock.recvfrom(65536)
        except (socket.timeout, BlockingIOError):
            return False
        self._handle(data)
        return True

    def pump(self, duration: float = 0.0, predicate=None) -> bool:
        """Reads and sorts datagrams for `duration` seconds, or until `predicate()` holds;
        pings every second once logged in. Returns whether the predicate held."""
        deadline = time.monotonic() + duration
        while True:
            if predicate is not None and predicate():
                return True
            if self.player_id and time.monotonic() - self.last_ping > 1.0:
                self.ping()
            remaining = deadline - time.monotonic()
            if not self._read_one(min(remaining, 0.05)) and remaining <= 0:
                return predicate() if predicate is not None else False

    def wait_for(self, predicate, timeout=3.0, what="condition"):
        if not self.pump(timeout, predicate):
            raise AssertionError(f"timed out waiting for {what}")

    def wait_command(self, code: int, timeout=3.0, start=0) -> Packet:
        """The first command with `code` received at or after index `start`."""
        found = []

        def has():
            found[:] = [p for p in self.commands[start:] if p.signed_code == code]
            return bool(found)

        self.wait_for(has, timeout, f"command {code}")
        return found[0]

    def commands_with(self, code: int):
        return [p for p in self.commands if p.signed_code == code]

    def sync(self, timeout=3.0):
        """Returns once every command packet that the server queued for this client before now
        has arrived: the answer to a server-information request queues behind them."""
        start = len(self.commands)
        self.send_command(405)
        self.wait_command(406, timeout, start=start)

    def exchange(self, code: int, payload: bytes = b"", timeout=3.0):
        """Sends a command and returns the command packets that it brought this client: those
        queued after everything that was pending and before the server had handled it."""
        self.sync(timeout)
        start = len(self.commands)
        self.send_command(code, payload, timeout=timeout)
        self.sync(timeout)
        return [p for p in self.commands[start:] if p.signed_code != 406]

    # --- login ---------------------------------------------------------------------------
    def request_login(self, nickname="", retry_after=None, timeout=3.0, **kwargs) -> Packet:
        """Sends the login request and returns the reply (result at offset 88). With
        `retry_after`, sends the same request again each time that many seconds pass without a
        reply, as a client on a lossy link does."""
        self.login_reply = None
        request = login_request(nickname, **kwargs)
        deadline = time.monotonic() + timeout
        self.send_raw(request)
        while retry_after is not None and self.login_reply is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.pump(min(retry_after, remaining),
                                           lambda: self.login_reply is not None):
                break
            self.send_raw(request)
        self.wait_for(lambda: self.login_reply is not None,
                      max(0.0, deadline - time.monotonic()), "login reply")
        reply = self.login_reply
        if reply.i32(88) == 1:
            self.connection_id = reply.u32(108)
            self.player_id = reply.u32(112)
            self.next_command_seq, self.held_commands = 1, {}  # a new connection's numbering
        return reply

    def login(self, nickname="", channel="", subchannel="", channel_password="", refuse=False,
              **kwargs) -> Packet:
        """Full login: request, reply, step 3, and waits for step 6. Returns the reply."""
        reply = self.request_login(nickname, **kwargs)
        assert reply.i32(88) == 1, f"login refused with {reply.i32(88)}"
        self.step3(channel, subchannel, channel_password, refuse)
        if not refuse:
            self.wait_command(8, 3.0)
            self.pump(0.02)  # lets our acknowledgement of step 6 reach the server first
        return reply

    def step3(self, channel="", subchannel="", password="", refuse=False):
        payload = (bytes([0, 1 if refuse else 0]) + text_field(channel) + text_field(subchannel) +
                   text_field(password))
        self.send_command(5, payload)

    def quit(self):
        self.send_command(300, wait_ack=False)
        self.pump(0.2)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def player_block(data: bytes, offset: int) -> dict:
    pid, channel, cpriv, spriv, flags = struct.unpack_from("<IIHHI", data, offset)
    return {"id": pid, "channel": channel, "channel_privileges": cpriv,
            "server_privileges": spriv, "flags": flags, "nick": read_text(data, offset + 16)}


def channel_block(data: bytes, offset: int) -> dict:
    """The 176-byte channel block of login step 4 and the channel-created notice."""
    cid, flags, codec, parent = struct.unpack_from("<iHHi", data, offset)
    order, max_users = struct.unpack_from("<HH", data, offset + 172)
    return {"id": cid, "flags": flags, "codec": codec, "parent": parent,
            "name": read_text(data, offset + 12), "topic": read_text(data, offset + 42),
            "description": read_text(data, offset + 72, 100), "order": order,
            "max_users": max_users}


def channel_create(name, flags=1, codec=0, parent=-1, topic="", description="", password="",
                   order=0, max_users=100) -> bytes:
    """The payload of the channel-create command (201)."""
    return (struct.pack("<HHi", flags, codec, parent) + text_field(name) + text_field(topic) +
            text_field(description, 100) + text_field(password) +
            struct.pack("<HH", order, max_users))


def errors(packets):
    """The error codes among `packets` (command packets with a negative code)."""
    return [p.signed_code for p in packets if p.signed_code < 0]


def own_block(client) -> dict:
    """The player block that login step 5 sent about the client itself."""
    for p in client.commands_with(7):
        for i in range(p.u32(24)):
            block = player_block(p.data, 28 + 46 * i)
            if block["id"] == client.player_id:
                return block
    raise AssertionError("no own player block")
