#!/usr/bin/python3
"""End to end: the five forwarding endpoints of the built plo_dorn against Qpid Proton's example
broker, which takes the shore addresses verbatim. Each example body PUT to its endpoint must reach
its shore address at once, with the AMQP types of the payload, the header (time to live, priority,
durable), the frame properties and the application properties as the shore expects them. A second
case runs the service against a broker of its own and stops that broker: pushes answer 500 while
the connection is down, within the send timeout, and 200 again once it is back.

Usage: forwarding_test.py <plo_dorn binary> <source dir> <broker port>
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from proton import uint
from proton.utils import BlockingConnection

from plo_service import Service, free_port
from shore_frame import assert_shore_frame

BINARY, SOURCE, BROKER_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
RSU_NR = "2402"
SHORE = f"pubsub/kova/toshore/{RSU_NR}"
COUNTERS = f"{SHORE}/plo/counters.v1"
EVENTS = f"{SHORE}/plo/events.v1"
MEASUREMENTS = f"{SHORE}/plo/measurements.v1"
JRU = f"{SHORE}/jru-data.v1"
SEND_TIMEOUT_S = 2
BROKER_SCRIPTS = os.path.join(SOURCE, "scripts", "broker")


def example(name):
    with open(os.path.join(SOURCE, "examples", "tcms", name), "rb") as f:
        return f.read()


def start_service(broker_port):
    """The binary on the example configuration with a short send timeout, as train RSU_NR,
    sending to the broker on broker_port."""
    return Service(BINARY, SOURCE, broker_port, env={"KOVA_RSU_NR": RSU_NR},
                   edit_config=lambda text: text.replace("send_timeout: 5s",
                                                         f"send_timeout: {SEND_TIMEOUT_S}s"))


class Forwarding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = start_service(BROKER_PORT)
        cls.connection = BlockingConnection(f"127.0.0.1:{BROKER_PORT}", timeout=30)
        # The example broker sends its deliveries settled: nothing to accept.
        cls.receivers = {a: cls.connection.create_receiver(a)
                         for a in (COUNTERS, EVENTS, MEASUREMENTS, JRU)}

    @classmethod
    def tearDownClass(cls):
        for r in cls.receivers.values():
            r.close()
        cls.connection.close()
        cls.service.stop()

    def push(self, path, example_name):
        status, body = self.service.put(path, example(example_name))
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"message":"success"}\n')

    def receive(self, address):
        return self.receivers[address].receive(timeout=10)

    def assertFrame(self, message, address, ttl_hours, durable, message_type=None):
        return assert_shore_frame(self, message, address, ttl_hours, durable, int(RSU_NR),
                                  message_type)

    def assertStrings(self, body):
        for key, value in body.items():
            self.assertIs(type(key), str)
            self.assertIs(type(value), str, key)

    def test_counters(self):
        self.push("/cc/v1/plo/counters", "counters.json")
        body = self.assertFrame(self.receive(COUNTERS), COUNTERS, 3, False)
        self.assertEqual(set(body), {"enumeration", "created", "counters"})
        self.assertEqual(body["enumeration"], "dorn_counters")
        self.assertRegex(body["created"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        counters = body["counters"]
        self.assertEqual(counters, [183402, 5120, 40211, 912830])
        for c in counters:
            self.assertIs(type(c), uint)

    def test_configuration(self):
        self.push("/cc/v1/configuration", "configuration.json")
        body = self.assertFrame(self.receive(MEASUREMENTS), MEASUREMENTS, 72, False)
        self.assertEqual(set(body), {"enumeration", "created", "measurements"})
        self.assertEqual(body["enumeration"], "dorn_configurations")
        values = body["measurements"]
        self.assertEqual(values, ["ETCS-OBU", "3.6.0", "OBU-2401-A", "2023-11-20", "2024-01-01",
                                  "2026-12-31", "KMC-NL", "clientAuth", 4711, 17])
        for v in values[:8]:
            self.assertIs(type(v), str)
        for v in values[8:]:
            self.assertIs(type(v), uint)

    def test_event(self):
        self.push("/cc/v1/plo/event", "event.json")
        message = self.receive(EVENTS)
        body = self.assertFrame(message, EVENTS, 7 * 24, True, "event")
        self.assertStrings(body)
        self.assertEqual(set(body), {"code", "reported_by", "category", "opened", "created", "closed"})
        self.assertEqual(body["code"], "HVAC-0042")
        self.assertEqual(body["reported_by"], "TCMS")
        self.assertEqual(body["category"], "B")
        self.assertEqual(body["opened"], "2024-03-05T06:58:02.250Z")
        self.assertEqual(body["closed"], "2024-03-05T07:09:01.500Z")

    def test_open_events(self):
        self.push("/cc/v1/plo/activefailures", "activefailures.json")
        message = self.receive(EVENTS)
        body = self.assertFrame(message, EVENTS, 3, True, "openevents")
        self.assertEqual(set(body), {"created", "reported_by", "events"})
        self.assertEqual(body["reported_by"], "TCMS")
        self.assertIs(type(body["created"]), str)
        self.assertIsInstance(body["events"], list)
        for event in body["events"]:
            self.assertStrings(event)
        self.assertEqual(sorted(body["events"], key=lambda e: e["code"]), [
            {"code": "DOOR-0107", "opened": "2024-03-05T07:01:40.000Z"},
            {"code": "HVAC-0042", "opened": "2024-03-05T06:58:02.250Z"},
        ])

    def test_jru(self):
        self.push("/cc/v1/etcs/jru", "jru.json")
        body = self.assertFrame(self.receive(JRU), JRU, 72, False)
        self.assertIs(type(body), bytes)
        sent = base64.b64decode(json.loads(example("jru.json"))["JRUMessages"])
        self.assertEqual(len(body), len(sent))
        # examples/plo_dorn.yml: 32 bits from byte 10, bit 3 of each message are zeroed.
        want = bytearray(sent)
        for start in (0, 24):  # the two messages of the example
            bits = int.from_bytes(want[start:start + 24], "big") if start == 0 else \
                int.from_bytes(want[start:start + 16], "big")
            length = 24 if start == 0 else 16
            first = 10 * 8 + 3
            mask = ((1 << 32) - 1) << (length * 8 - first - 32)
            want[start:start + length] = (bits & ~mask).to_bytes(length, "big")
        self.assertEqual(body, bytes(want))
        self.assertNotEqual(body, sent)

    def test_bad_jru_sends_nothing(self):
        status, body = self.service.put("/cc/v1/etcs/jru",
                                        b'{"header":{"SequenceNumber":1},"JRUMessages":"KgGA/w=="}')
        self.assertEqual((status, body), (400, b""))
        with self.assertRaises(Exception):
            self.receivers[JRU].receive(timeout=1)


class BrokerOutage(unittest.TestCase):
    """A broker of this test's own, stopped and started again."""

    def setUp(self):
        self.state = tempfile.mkdtemp()
        self.port = free_port()
        self.start_broker()
        self.service = start_service(self.port)

    def tearDown(self):
        self.service.stop()
        self.stop_broker()
        shutil.rmtree(self.state)

    def start_broker(self):
        subprocess.run([os.path.join(BROKER_SCRIPTS, "proton-broker-start"),
                        os.path.join(self.state, "peers"), self.state, str(self.port)], check=True)

    def stop_broker(self):
        subprocess.run([os.path.join(BROKER_SCRIPTS, "proton-broker-stop"), self.state],
                       check=True)

    def put_event(self):
        start = time.monotonic()
        status, body = self.service.put("/cc/v1/plo/event", example("event.json"))
        return status, body, time.monotonic() - start

    def wait_for(self, want, within_s):
        deadline = time.monotonic() + within_s
        while True:
            status, body, took = self.put_event()
            # The request never waits much longer than the send timeout.
            self.assertLess(took, SEND_TIMEOUT_S + 1.5)
            if status == want or time.monotonic() > deadline:
                return status, body
            time.sleep(0.2)

    def test_500_while_the_broker_is_down_then_200(self):
        self.assertEqual(self.wait_for(200, 10), (200, b'{"message":"success"}\n'))
        self.stop_broker()
        self.assertEqual(self.wait_for(500, 10), (500, b""))
        self.start_broker()
        # Reconnection backs off up to 5 s between attempts.
        self.assertEqual(self.wait_for(200, 20), (200, b'{"message":"success"}\n'))
        connection = BlockingConnection(f"127.0.0.1:{self.port}", timeout=30)
        try:
            receiver = connection.create_receiver(EVENTS)
            self.assertEqual(self.wait_for(200, 5)[0], 200)
            # The restarted broker lost what it held; it now holds the first push after the
            # outage and the one above. The failed pushes used up no sequence number.
            sequences = [receiver.receive(timeout=10).properties["sequence"] for _ in range(2)]
            self.assertEqual(sequences, [2, 3])
        finally:
            connection.close()

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
