#!/usr/bin/python3
"""End to end: the built plo_dorn against Qpid Proton's example broker, which takes the shore
addresses verbatim. A v2 snapshot PUT to the API must reach the shore measurements address as one
message per measurement enumeration file, with every AMQP type of the payload list, the frame
properties and the application properties as the shore expects them.

Usage: e2e_test.py <plo_dorn binary> <source dir> <broker port>
"""

import datetime
import sys
import unittest

from proton import byte, float32, int32, short, ubyte, uint, ulong, ushort
from proton.utils import BlockingConnection

from plo_service import RSU_NR, Service
from shore_frame import assert_shore_frame

BINARY, SOURCE, BROKER_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
ADDRESS = f"pubsub/kova/toshore/{RSU_NR}/plo/measurements.v1"
FREQUENCY_S = 1


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(
            BINARY, SOURCE, BROKER_PORT,
            edit_config=lambda text: text.replace("frequency: 10s", f"frequency: {FREQUENCY_S}s"))
        cls.receiver_connection = BlockingConnection(f"127.0.0.1:{BROKER_PORT}", timeout=30)
        # The example broker sends its deliveries settled: nothing to accept.
        cls.receiver = cls.receiver_connection.create_receiver(ADDRESS)

    @classmethod
    def tearDownClass(cls):
        cls.receiver.close()
        cls.receiver_connection.close()
        cls.service.stop()

    def put_snapshot(self):
        self.service.put_snapshot()

    def test_snapshot_reaches_shore_with_every_amqp_type(self):
        self.put_snapshot()
        # Two intervals, plus the time the first send may take to open its link.
        message = self.receiver.receive(timeout=2 * FREQUENCY_S + 10)

        body = assert_shore_frame(self, message, ADDRESS, 72, False, int(RSU_NR))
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
