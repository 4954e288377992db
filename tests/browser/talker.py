"""Traffic for the browser tests: logs two voice clients in to a server on 127.0.0.1 and lets one
talk to the other (50 voice packets a second) for the given number of seconds (at most 120),
then both quit. Prints "talking" once both are logged in.

Usage: /usr/bin/python3 talker.py UDP_PORT SECONDS"""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from voice_client import VoiceClient  # noqa: E402

VOICE = bytes(range(60))


def main():
    port, seconds = int(sys.argv[1]), min(float(sys.argv[2]), 120.0)
    with VoiceClient(port) as speaker, VoiceClient(port) as ear:
        speaker.login("talker")
        ear.login("listener")
        print("talking", flush=True)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            speaker.send_voice(VOICE)
            speaker.pump(0.02)
            ear.pump(0.0)
        speaker.quit()
        ear.quit()


if __name__ == "__main__":
    main()
