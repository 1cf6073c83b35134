#!/usr/bin/python3
"""A shore peer for the integrity tests: an AMQP 1.0 listener that takes every link the service
attaches, whatever its address, and writes each message it receives as one JSON line (address,
application properties, creation time, time-to-live in seconds, body), flushed and synced, before
it accepts it; killed at
any moment, it has accepted nothing it did not write. SIGUSR1 makes it hang like a broker that
stops answering (transfers are still read and written down, never settled); SIGUSR2 ends that.

Usage: recording_peer.py PORT FILE
"""

import json
import os
import signal
import sys

from proton import Described
from proton.handlers import MessagingHandler
from proton.reactor import Container

PORT, FILE = int(sys.argv[1]), sys.argv[2]


def plain(value):
    """The value in a form JSON can hold: bytes as hex, AMQP described values as their parts."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, Described):
        return [plain(value.descriptor), plain(value.value)]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


class Recorder(MessagingHandler):
    def __init__(self):
        super().__init__(auto_accept=False)
        self.out = open(FILE, "a")
        self.hung = False

    def on_start(self, event):
        event.container.listen(f"127.0.0.1:{PORT}")
        print("listening", flush=True)

    def on_link_opening(self, event):
        if event.link.is_receiver and event.link.remote_target.address:
            event.link.target.address = event.link.remote_target.address

    def on_message(self, event):
        message = event.message
        record = {
            "address": event.link.target.address or message.address,
            "properties": plain(message.properties or {}),
            "created": message.creation_time,
            "ttl": message.ttl,
            "body": plain(message.body),
        }
        self.out.write(json.dumps(record, sort_keys=True) + "\n")
        self.out.flush()
        os.fsync(self.out.fileno())
        if not self.hung:
            self.accept(event.delivery)


def main():
    recorder = Recorder()

    def hang(*_):
        recorder.hung = True

    def answer(*_):
        recorder.hung = False

    signal.signal(signal.SIGUSR1, hang)
    signal.signal(signal.SIGUSR2, answer)
    Container(recorder).run()


if __name__ == "__main__":
    main()
