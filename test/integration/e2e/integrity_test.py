#!/usr/bin/python3
"""Shore data integrity, against a shore peer that writes every message down before it accepts
it (recording_peer.py):

- many TCMS clients push events and counters at once while the peer is killed and started again:
  every push answered 200 is on shore, and no two different messages of a stream carry one
  sequence number;
- the periodic measurement stream while the peer hangs (reads the transfer, never answers): the
  message whose send timed out may still be on shore, so the next message carries a new number.

Usage: integrity_test.py <plo_dorn binary> <source dir>
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from plo_service import Service, free_port

BINARY, SOURCE = sys.argv[1], sys.argv[2]
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recording_peer.py")
SEND_TIMEOUT_S = 2
CLIENTS = 20
PUSHING_S = 24
OUTAGES = 4


def example(name):
    with open(os.path.join(SOURCE, "examples", "tcms", name)) as f:
        return json.load(f)


class Peer:
    """recording_peer.py on a port, appending to a file; started again with start()."""

    def __init__(self, port, path):
        self.port, self.path, self.process = port, path, None
        self.start()

    def start(self):
        self.process = subprocess.Popen(["/usr/bin/python3", PEER, str(self.port), self.path],
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "listening":
            raise AssertionError("the recording peer did not start")

    def end(self, sig=signal.SIGKILL):
        self.process.send_signal(sig)
        self.process.wait(timeout=10)
        self.process.stdout.close()

    def signal(self, sig):
        self.process.send_signal(sig)

    def records(self):
        """Every message the peer accepted or was hung on, in the order it got them."""
        out = []
        with open(self.path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except json.JSONDecodeError:
                    pass  # cut short by a kill: never accepted
        return out


def stream(record):
    """What one sequence counter numbers: the address, the message type on the shared events
    link, the enumeration file of the enumerated kinds."""
    body = record["body"][0] if record["body"] else {}
    enumeration = body.get("enumeration") if isinstance(body, dict) else None
    return (record["address"], record["properties"].get("plo-message-type"), enumeration)


class Pushers:
    """Threads (clients of them) that push events and counters, each with a value of its own and
    bodies of its own, to whatever service current() gives, until stop(); every answer is kept
    (kind, value, status; None when the connection failed)."""

    def __init__(self, current, clients):
        self.current, self.answers, self.lock = current, [], threading.Lock()
        self.running = True
        self.threads = [threading.Thread(target=self.push, args=(c,)) for c in range(clients)]
        for t in self.threads:
            t.start()

    def push(self, client):
        event, counters = example("event.json"), example("counters.json")
        n = 0
        while self.running:
            n += 1
            unique = client * 1_000_000 + n
            if n % 2:
                event["diagnosticEvent"]["EventCode"] = f"E{unique}"
                path, body, kind = "/cc/v1/plo/event", event, "event"
            else:
                counters["performanceCounters"][0]["value"] = unique
                path, body, kind = "/cc/v1/plo/counters", counters, "counters"
            try:
                status, _ = self.current().put(path, json.dumps(body).encode())
            except OSError:
                status = None  # the service was being killed or started
            with self.lock:
                self.answers.append((kind, unique, status))

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join()
        return self.answers


class IntegrityTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.peer = Peer(free_port(), os.path.join(self.work, "shore.jsonl"))

    def tearDown(self):
        self.peer.end()
        shutil.rmtree(self.work)

    def start_service(self, edit=lambda text: text):
        self.service = Service(
            BINARY, SOURCE, self.peer.port,
            edit_config=lambda text: edit(text.replace("send_timeout: 5s",
                                                       f"send_timeout: {SEND_TIMEOUT_S}s")))
        self.addCleanup(self.service.stop)

    def assertOneMessagePerNumber(self, records):
        seen = {}
        for record in records:
            key = (stream(record), record["properties"]["sequence"])
            body = json.dumps(record["body"], sort_keys=True)
            self.assertEqual(seen.setdefault(key, body), body,
                             f"two different messages under one number: {key}")

    def test_concurrent_pushes_through_a_shore_peer_killed_again_and_again(self):
        self.start_service()
        pushers = Pushers(lambda: self.service, CLIENTS)
        for outage in range(OUTAGES):
            time.sleep(PUSHING_S / OUTAGES)
            self.peer.end(signal.SIGTERM if outage == 0 else signal.SIGKILL)
            time.sleep(1)
            self.peer.start()
        answers = pushers.stop()

        records = self.peer.records()
        self.assertOneMessagePerNumber(records)
        on_shore = {"event": set(), "counters": set()}
        for record in records:
            body = record["body"][0]
            if record["properties"].get("plo-message-type") == "event":
                on_shore["event"].add(int(body["code"][1:]))
            elif "counters" in body:
                on_shore["counters"].add(body["counters"][0])
        answered = {status for _, _, status in answers}
        self.assertTrue({200, 500} <= answered, f"statuses seen: {answered}")
        self.assertLessEqual(answered, {200, 500})
        missing = [(kind, unique) for kind, unique, status in answers
                   if status == 200 and unique not in on_shore[kind]]
        self.assertEqual(missing, [])

    def test_a_hung_periodic_send_uses_up_its_number(self):
        self.start_service(lambda text: text.replace("frequency: 10s", "frequency: 1s").replace(
            "measurements_expiry_duration: 30s", "measurements_expiry_duration: 1h"))
        self.service.put_snapshot()

        def measurements():
            return [r for r in self.peer.records()
                    if r["address"].endswith("/plo/measurements.v1")
                    and r["body"][0]["enumeration"] == "dorn_measurements"]

        def wait_for(count, within_s):
            deadline = time.monotonic() + within_s
            while len(measurements()) < count and time.monotonic() < deadline:
                time.sleep(0.2)
            return measurements()

        before = len(wait_for(2, 20))
        self.peer.signal(signal.SIGUSR1)  # hung: the next sends time out after their transfer
        hung = len(wait_for(before + 1, 10))
        time.sleep(SEND_TIMEOUT_S + 0.5)  # the hung send has timed out
        self.peer.signal(signal.SIGUSR2)
        records = wait_for(hung + 2, 30)
        self.assertGreater(len(records), hung)
        self.assertOneMessagePerNumber(records)
        sequences = [r["properties"]["sequence"] for r in records]
        self.assertEqual(sequences, sorted(set(sequences)), "numbers repeat or go back")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
