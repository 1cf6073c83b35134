#!/usr/bin/python3
"""End to end: the built plo_dorn against Qpid Proton's example broker, which takes the shore
addresses verbatim. A v2 snapshot PUT to the API must reach the shore measurements address as one
message per measurement enumeration file, with every AMQP type of the payload list, the frame
properties and the application properties as the shore expects them.

Usage: e2e_test.py <plo_dorn binary> <source dir> <broker port>
"""

import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from proton import Message, byte, float32, int32, short, ubyte, uint, ulong, ushort
from proton.utils import BlockingConnection

BINARY, SOURCE, BROKER_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
RSU_NR = "2401"
ADDRESS = f"pubsub/kova/toshore/{RSU_NR}/plo/measurements.v1"
FREQUENCY_S = 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        with open(os.path.join(SOURCE, "examples", "plo_dorn.yml")) as f:
            config = f.read().replace("frequency: 10s", f"frequency: {FREQUENCY_S}s")
        cls.config = os.path.join(cls.work, "plo_dorn.yml")
        with open(cls.config, "w") as f:
            f.write(config)
        cls.api = free_port()
        env = {
            "PATH": os.environ["PATH"],
            "KOVA_RSU_TYPE": "DORN",
            "KOVA_RSU_NR": RSU_NR,
            "AMQP_URL": f"amqp://127.0.0.1:{BROKER_PORT}",
            "PLO_DORN__SERVER__PORT": str(cls.api),
            "PLO_DORN__METRICS__PROMETHEUS__PORT": str(free_port()),
            "PLO_DORN__CHAINMONITORING__SPOOL_DIRECTORY": cls.work,
        }
        cls.log = open(os.path.join(cls.work, "service.log"), "w+")
        cls.service = subprocess.Popen([BINARY, "-config", cls.config], cwd=SOURCE, env=env,
                                       stdout=cls.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{cls.api}/readyz", timeout=2):
                    break
            except OSError:
                time.sleep(0.1)
        cls.receiver_connection = BlockingConnection(f"127.0.0.1:{BROKER_PORT}", timeout=30)
        # The example broker sends its deliveries settled: nothing to accept.
        cls.receiver = cls.receiver_connection.create_receiver(ADDRESS)

    @classmethod
    def tearDownClass(cls):
        cls.receiver.close()
        cls.receiver_connection.close()
        cls.service.send_signal(signal.SIGTERM)
        try:
            status = cls.service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.service.kill()
            status = "hung"
        cls.log.seek(0)
        output = cls.log.read()
        cls.log.close()
        shutil.rmtree(cls.work)
        if status != 0:
            print(output)
            raise AssertionError(f"plo_dorn ended with {status} after SIGTERM")

    def put_snapshot(self):
        # Stamped now: a snapshot older than measurements_expiry_duration is not sent.
        with open(os.path.join(SOURCE, "examples", "tcms", "snapshot_v2.json")) as f:
            snapshot = json.load(f)
        now = datetime.datetime.now(datetime.timezone.utc)
        snapshot["header"]["DateAndTime"] = now.strftime("%Y-%m-%dT%H:%M:%S.") + \
            f"{now.microsecond // 1000:03d}+00"
        body = json.dumps(snapshot).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.api}/cc/v2/plo/measurements",
                                         data=body, method="PUT")
        with urllib.request.urlopen(request, timeout=10) as response:
            self.assertEqual(response.status, 200)
            self.assertEqual(response.read(), b'{"message":"success"}\n')

    def test_snapshot_reaches_shore_with_every_amqp_type(self):
        self.put_snapshot()
        # Two intervals, plus the time the first send may take to open its link.
        message = self.receiver.receive(timeout=2 * FREQUENCY_S + 10)

        self.assertEqual(message.address, ADDRESS)
        self.assertEqual(message.subject, ADDRESS)
        self.assertEqual(message.priority, 4)
        self.assertFalse(message.durable)
        self.assertEqual(message.ttl, 72 * 3600)
        # python3-qpid-proton reports an unset content type as the symbol "None".
        self.assertIn(message.content_type, (None, "None"))
        props = message.properties
        self.assertEqual(props["x-generated-by"], "plo_dorn")
        self.assertIs(type(props["sequence"]), int)  # an AMQP long
        self.assertGreaterEqual(props["sequence"], 1)
        self.assertIs(type(props["designation"]), ushort)
        self.assertEqual(props["designation"], 2401)

        self.assertIsInstance(message.body, list)
        self.assertEqual(len(message.body), 1)
        body = message.body[0]
        self.assertEqual(set(body), {"enumeration", "created", "measurements"})
        self.assertEqual(body["enumeration"], "dorn_measurements")
        # "created" is the creation time, in UTC with milliseconds.
        created = datetime.datetime.fromtimestamp(message.creation_time, datetime.timezone.utc)
        self.assertEqual(body["created"],
                         created.strftime("%Y-%m-%dT%H:%M:%S.") + f"{created.microsecond // 1000:03d}Z")

        want = [
            (bool, True),                     # CabActive boolean
            (ubyte, 3),                       # TrainMode ubyte
            (ushort, 1500),                   # LineVoltage ushort
            (uint, 123456789),                # OdometerMeters uint
            (ulong, 1234567890123),           # EnergyConsumedWh ulong
            (byte, -2),                       # GradientPercent byte
            (short, -5000),                   # TractionEffort short
            (int32, 12),                      # Altitude int
            (int, 1709622550123),             # GpsTimeMillis long
            (float32, -3.25),                 # OutsideTemperature float
            (float, 1500000.0),               # SpeedOverGround double
            (str, "Amsterdam Centraal"),      # DestinationText string
            (int, 1709622549000),             # LastBaliseMillis timestamp, sent as long
            (ulong, 1),                       # OperationalMode enum
            (ubyte, 0b10000000),              # booleans: left released, right not
            # antivalents, two bits each: pantograph 1 is 1 in bits 7 and 6, pantograph 2 is 2
            # in bits 5 and 4.
            (ubyte, (1 << 6) | (2 << 4)),
        ]
        got = body["measurements"]
        self.assertEqual(len(got), len(want))
        for i, ((kind, value), item) in enumerate(zip(want, got)):
            self.assertIs(type(item), kind, f"field {i}: {item!r}")
            self.assertEqual(item, value, f"field {i}")

    def test_sequence_advances_with_each_message(self):
        self.put_snapshot()
        first = self.receiver.receive(timeout=2 * FREQUENCY_S + 10)
        second = self.receiver.receive(timeout=2 * FREQUENCY_S + 10)
        self.assertEqual(second.properties["sequence"], first.properties["sequence"] + 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
