"""One voice client for the browser tests, driven from node: logs in to a server on 127.0.0.1 with
the given nickname, prints one JSON line per thing it is told, and stays connected until it is
kicked, its input says "quit" or closes, or the time limit passes.

Printed lines: {"event": "ready", "id", "welcome"} once logged in; {"event": "kicked", "reason"}
when it is kicked from the server; {"event": "moved", "from", "to"} when it is moved to another
channel (a switch or a channel kick of its own player); {"event": "message", "text", "sender"}
for a text message.

With "--create NAME" after the seconds it first creates a temporary channel of that name (and is
moved into it, as a creator is).

Usage: /usr/bin/python3 player.py UDP_PORT NICKNAME [SECONDS] [--create NAME]"""
import json
import pathlib
import select
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from voice_client import VoiceClient, channel_create, read_text  # noqa: E402

LEFT_SCOPE, KICKED_FROM_CHANNEL, SWITCHED_CHANNEL, TEXT_MESSAGE = 101, 102, 103, 130
CHANNEL_CREATE = 201
LEFT_KICKED = 2


def say(**fields):
    print(json.dumps(fields), flush=True)


def describe(client, packet):
    """The event a command packet means for this client, or None."""
    code = packet.signed_code
    if code == LEFT_SCOPE and packet.u32(24) == client.player_id and packet.u16(28) == LEFT_KICKED:
        return {"event": "kicked", "reason": read_text(packet.data, 34)}
    if code == SWITCHED_CHANNEL and packet.u32(24) == client.player_id:
        return {"event": "moved", "from": packet.i32(28), "to": packet.i32(32)}
    if code == KICKED_FROM_CHANNEL and packet.u32(24) == client.player_id:
        return {"event": "moved", "from": packet.i32(28), "to": packet.i32(32),
                "reason": read_text(packet.data, 38)}
    if code == TEXT_MESSAGE:
        return {"event": "message", "text": read_text(packet.data, 24, 256),
                "sender": read_text(packet.data, 284)}
    return None


def main():
    port, nick = int(sys.argv[1]), sys.argv[2]
    seconds = min(float(sys.argv[3]) if len(sys.argv) > 3 else 120.0, 300.0)
    with VoiceClient(port) as client:
        reply = client.login(nick)
        seen = len(client.commands)
        say(event="ready", id=client.player_id, welcome=read_text(reply.data, 116, 256))
        if "--create" in sys.argv:
            client.send_command(CHANNEL_CREATE,
                                channel_create(sys.argv[sys.argv.index("--create") + 1], flags=1))
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            client.pump(0.05)
            for packet in client.commands[seen:]:
                event = describe(client, packet)
                if event:
                    say(**event)
                    if event["event"] == "kicked":
                        return
            seen = len(client.commands)
            readable, _, _ = select.select([sys.stdin], [], [], 0)
            if readable:
                line = sys.stdin.readline()
                if not line or line.strip() == "quit":
                    client.quit()
                    return


if __name__ == "__main__":
    main()
