#!/usr/bin/python3
"""The outbox, end to end, against a shore peer that writes every message down before it accepts
it (recording_peer.py):

- an outage of the shore link while TCMS clients push events and counters: every push is answered
  200, and once the link is back every one of them arrives, each stream in order, and no two
  different messages of a stream carry one number;
- the same with the service killed with SIGKILL at random moments during the outage and started
  again on the same outbox: nothing answered 200 is missing afterwards, and the numbers of each
  stream go on after those of the killed runs (never one number for two different messages);
- time-to-live: messages whose time passed while the shore link was down are dropped and counted
  (in /infoz and the metrics), and a message sent late arrives with its time-to-live reduced by
  its wait;
- a store file that is no database: the service starts, moves it aside and goes on;
- a file system that fills up (a small tmpfs): pushes are refused with 500, the service goes on,
  and every push answered 200 arrives once the link is back;
- a directory that does not exist: the service does not start, and says which directory.

Usage: outbox_test.py <plo_dorn binary> <source dir>
"""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from integrity_test import Peer, Pushers, example, stream
from plo_service import Service, free_port

BINARY, SOURCE = sys.argv[1], sys.argv[2]
CLIENTS = 8
PUSHING_S = 20
DRAIN_WITHIN_S = 120
KILLS = 3
RSI_ADDRESS = "pubsub/kova/onrsu/dorntcms/rollingstockinformation.v1"
RSI_INTERVAL_S = 1
RSI_TTL_S = 2
EXPIRED_AT_LEAST = 3
EVENT_TTL_S = 7 * 24 * 3600
STORE_SLACK_S = 1  # between a message's creation and its storing, at most


def on_shore(records):
    """The pushed values found on shore, by kind."""
    found = {"event": set(), "counters": set()}
    for record in records:
        body = record["body"][0] if record["body"] else {}
        if record["properties"].get("plo-message-type") == "event":
            found["event"].add(int(body["code"][1:]))
        elif isinstance(body, dict) and "counters" in body:
            found["counters"].add(body["counters"][0])
    return found


class OutboxTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)  # after every later cleanup
        self.outbox = os.path.join(self.work, "outbox")
        os.mkdir(self.outbox)
        self.peer = Peer(free_port(), os.path.join(self.work, "shore.jsonl"))
        self.peer_up = True

    def tearDown(self):
        if self.peer_up:
            self.peer.end()

    def env(self):
        return {"PLO_DORN__OUTBOX__ENABLED": "true", "PLO_DORN__OUTBOX__DIRECTORY": self.outbox,
                "PLO_DORN__OUTBOX__MAX_SIZE_IN_MB": "256"}

    def start_service(self):
        return Service(BINARY, SOURCE, self.peer.port, env=self.env())

    def peer_down(self):
        self.peer.end()
        self.peer_up = False

    def peer_back(self):
        self.peer.start()
        self.peer_up = True

    def wait_for_all(self, answers):
        """The peer's records once every push answered 200 is on shore (or the time ran out),
        and what is missing."""
        wanted = [(kind, unique) for kind, unique, status in answers if status == 200]
        deadline = time.monotonic() + DRAIN_WITHIN_S
        while True:
            records = self.peer.records()
            found = on_shore(records)
            missing = [(k, u) for k, u in wanted if u not in found[k]]
            if not missing or time.monotonic() > deadline:
                return records, missing
            time.sleep(0.5)

    def assertInOrderOneMessagePerNumber(self, records):
        seen, last = {}, {}
        for record in records:
            key = stream(record)
            number = record["properties"]["sequence"]
            body = json.dumps(record["body"], sort_keys=True)
            self.assertEqual(seen.setdefault((key, number), body), body,
                             f"two different messages under one number: {key} {number}")
            if seen[(key, number)] is body:  # first arrival of this number
                self.assertGreater(number, last.get(key, 0), f"out of order on {key}")
                last[key] = number

    def test_outage_while_pushing_loses_nothing(self):
        service = self.start_service()
        self.addCleanup(service.stop)
        pushers = Pushers(lambda: service, CLIENTS)
        time.sleep(PUSHING_S / 4)
        self.peer_down()
        time.sleep(PUSHING_S / 2)
        self.peer_back()
        time.sleep(PUSHING_S / 4)
        answers = pushers.stop()

        self.assertEqual({status for _, _, status in answers}, {200})
        records, missing = self.wait_for_all(answers)
        self.assertEqual(missing, [])
        self.assertInOrderOneMessagePerNumber(records)

    def test_sigkill_during_an_outage_loses_nothing_answered_200(self):
        self.peer_down()
        current = [self.start_service()]
        pushers = Pushers(lambda: current[0], CLIENTS)
        for _ in range(KILLS):
            time.sleep(random.uniform(1, PUSHING_S / KILLS))
            killed = current[0]
            killed.process.send_signal(signal.SIGKILL)
            killed.process.wait(timeout=10)
            killed.log.close()
            shutil.rmtree(killed.work)
            current[0] = self.start_service()
        time.sleep(1)
        answers = pushers.stop()
        self.addCleanup(current[0].stop)
        self.peer_back()

        self.assertGreater(sum(1 for _, _, status in answers if status == 200), 0)
        records, missing = self.wait_for_all(answers)
        self.assertEqual(missing, [])
        self.assertInOrderOneMessagePerNumber(records)

    def test_time_to_live_passes_while_the_link_is_down(self):
        # Rolling stock information every second, two seconds to live; events, seven days.
        self.peer_down()
        service = Service(BINARY, SOURCE, self.peer.port, env={
            **self.env(), "PLO_DORN__ROLLINGSTOCK_INFORMATION__INTERVAL": f"{RSI_INTERVAL_S}s",
            "PLO_DORN__ROLLINGSTOCK_INFORMATION__TTL": f"{RSI_TTL_S}s"})
        self.addCleanup(service.stop)
        service.put_snapshot()  # the store holds measurements: the information goes out
        status, _ = service.put("/cc/v1/plo/event", json.dumps(example("event.json")).encode())
        self.assertEqual(status, 200)
        pushed = time.monotonic()  # the event was stored before this
        deadline = time.monotonic() + DRAIN_WITHIN_S
        while self.outbox_info(service)["dropped"]["ttl"] < EXPIRED_AT_LEAST:
            self.assertLess(time.monotonic(), deadline, "no message expired")
            time.sleep(0.2)
        back, back_wall = time.monotonic(), time.time()
        self.peer_back()

        event = self.wait_for(lambda r: r["properties"].get("plo-message-type") == "event")
        self.assertLessEqual(event["ttl"], EVENT_TTL_S - (back - pushed))
        self.assertGreater(event["ttl"], 0)
        self.wait_for(lambda r: r["address"] == RSI_ADDRESS)
        for record in self.peer.records():
            if record["address"] == RSI_ADDRESS:
                # Stored at most a moment after its creation: had it been kept, it was expired
                # when the link came back.
                self.assertGreater(record["created"], back_wall - RSI_TTL_S - STORE_SLACK_S)
        info = self.outbox_info(service)
        self.assertEqual(info["enabled"], True)
        self.assertEqual(info["directory"], self.outbox)
        self.assertGreaterEqual(info["dropped"]["ttl"], EXPIRED_AT_LEAST)
        dropped = [line.split()[1] for line in service.metrics().splitlines()
                   if line.startswith('outbox_dropped_total{reason="ttl"}')]
        self.assertGreaterEqual(float(dropped[0]), EXPIRED_AT_LEAST)

    def outbox_info(self, service):
        status, body = service.get("/infoz")
        self.assertEqual(status, 200)
        return json.loads(body)["outbox"]

    def wait_for(self, matches):
        """The first record on shore that matches, once there (or the time ran out: None)."""
        deadline = time.monotonic() + DRAIN_WITHIN_S
        while time.monotonic() < deadline:
            found = [r for r in self.peer.records() if matches(r)]
            if found:
                return found[0]
            time.sleep(0.2)
        self.fail("nothing of the kind arrived")

    def test_damaged_store_file_does_not_stop_the_start(self):
        with open(os.path.join(self.outbox, "outbox.db"), "wb") as f:
            f.write(os.urandom(64 * 1024))
        service = self.start_service()
        self.addCleanup(service.stop)
        status, _ = service.put("/cc/v1/plo/event", json.dumps(example("event.json")).encode())
        self.assertEqual(status, 200)
        service.log.seek(0)
        self.assertIn("outbox store cannot be opened, moving it aside", service.log.read())
        self.assertTrue(os.path.exists(os.path.join(self.outbox, "outbox.db.damaged")))

    def test_a_full_disk_is_a_refusal(self):
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", self.outbox],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a small tmpfs")
        self.addCleanup(subprocess.run, ["umount", self.outbox])
        self.peer_down()
        service = self.start_service()
        pushers = Pushers(lambda: service, CLIENTS)
        deadline = time.monotonic() + PUSHING_S * 3
        while time.monotonic() < deadline:
            with pushers.lock:
                if any(status == 500 for _, _, status in pushers.answers):
                    break
            time.sleep(0.2)
        answers = pushers.stop()
        self.assertIsNone(service.process.poll(), "the service ended")
        self.assertEqual({status for _, _, status in answers}, {200, 500})
        self.peer_back()
        _, missing = self.wait_for_all(answers)
        self.assertEqual(missing, [])
        service.stop()

    def test_missing_directory_is_a_fatal_start_naming_it(self):
        missing = os.path.join(self.work, "nowhere")
        env = {**os.environ, **self.env(), "PLO_DORN__OUTBOX__DIRECTORY": missing,
               "KOVA_RSU_TYPE": "DORN", "KOVA_RSU_NR": "2401",
               "AMQP_URL": f"amqp://127.0.0.1:{self.peer.port}",
               "PLO_DORN__CHAINMONITORING__SPOOL_DIRECTORY": self.work}
        result = subprocess.run(
            [BINARY, "-config", os.path.join(SOURCE, "examples", "plo_dorn.yml")], cwd=SOURCE,
            env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        output = result.stdout + result.stderr
        self.assertIn("cannot open outbox", output)
        self.assertIn(missing, output)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
