#!/usr/bin/python3
"""End to end: the built plo_dorn publishes the rolling-stock-information message on the on-board
topic of Qpid Proton's example broker, once per interval while the store holds measurements. The
message carries its properties and content type, and its body is the JSON form of the schema
(parsed strictly with protobuf's own JSON parser, from code generated off the service's .proto
files). With the feature switched off nothing is published.

Usage: rollingstock_test.py <plo_dorn binary> <source dir> <broker port>
"""

import datetime
import importlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

from proton import Timeout
from proton.utils import BlockingConnection

from plo_service import Service

BINARY, SOURCE, BROKER_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
ADDRESS = "pubsub/kova/onrsu/dorntcms/rollingstockinformation.v1"
CONTENT_TYPE = "application/json; proto=xel_plo_dorn_interface.RollingStockInformation"
INTERVAL_S = 1
TTL_S = 60  # examples/plo_dorn.yml


def schema_module(work):
    """The Python code of the message's schema, generated from the service's own .proto files."""
    proto = os.path.join(SOURCE, "lib", "proto")
    subprocess.run(["protoc", f"-I{os.path.join(proto, 'rsi')}", f"-I{proto}", f"--python_out={work}",
                    "v1/rollingstock_information.proto", "v1/helpers.proto"], check=True)
    sys.path.insert(0, work)
    return importlib.import_module("v1.rollingstock_information_pb2")


class RollingStockInformation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.generated = tempfile.TemporaryDirectory()
        cls.schema = schema_module(cls.generated.name)
        cls.receiver_connection = BlockingConnection(f"127.0.0.1:{BROKER_PORT}", timeout=30)
        # Subscribed before the service starts: every message it publishes is seen. The example
        # broker sends its deliveries settled: nothing to accept.
        cls.receiver = cls.receiver_connection.create_receiver(ADDRESS)
        cls.service = Service(BINARY, SOURCE, BROKER_PORT,
                              env={"PLO_DORN__ROLLINGSTOCK_INFORMATION__INTERVAL": f"{INTERVAL_S}s"})

    @classmethod
    def tearDownClass(cls):
        cls.receiver.close()
        cls.receiver_connection.close()
        cls.service.stop()
        cls.generated.cleanup()

    def test_one_message_per_interval_once_the_store_holds_measurements(self):
        # Nothing while the store is empty.
        with self.assertRaises(Timeout):
            self.receiver.receive(timeout=3 * INTERVAL_S)
        stamped = self.service.put_snapshot()
        # The link is opened by the first send; allow for it.
        first = self.receiver.receive(timeout=2 * INTERVAL_S + 10)
        second = self.receiver.receive(timeout=2 * INTERVAL_S + 5)

        for message in (first, second):
            self.assertEqual(message.address, ADDRESS)
            self.assertEqual(message.subject, ADDRESS)
            self.assertEqual(message.priority, 4)
            self.assertEqual(message.ttl, TTL_S)
            self.assertFalse(message.durable)
            self.assertEqual(message.content_type, CONTENT_TYPE)
            self.assertEqual(message.properties, {"x-generated-by": "plo_dorn"})
            self.assertIsInstance(message.body, str)
        gap = second.creation_time - first.creation_time
        self.assertAlmostEqual(gap, INTERVAL_S, delta=0.5)

        from google.protobuf import json_format
        info = json_format.Parse(first.body, self.schema.RollingStockInformation())
        self.assertEqual(info.destination_name.name, "Amsterdam Centraal")
        self.assertEqual(info.destination_name.metadata.time_of_measurement.ToDatetime(
            tzinfo=datetime.timezone.utc), stamped)
        self.assertEqual(info.operational_mode.operational_mode, 7)  # Dienstvaardig_met_bediende_cabine
        self.assertEqual(info.destination_status.status, 18)  # Bestemming_via_KOVA_in_opzending
        self.assertEqual(info.topology.train_set_number_train_set_1, 2401)
        self.assertEqual(info.topology.orientation_train_set_1, 1)
        self.assertFalse(info.topology.HasField("train_set_number_train_set_2"))
        # The example's door, temperature, speed and near-stop names are not in the snapshot:
        # their parts say so.
        self.assertEqual(
            [(e.code, e.description) for e in info.doors.metadata.errors],
            [(1, "measurement not received/present in store: 'Deuren links vrijgegeven'"),
             (1, "measurement not received/present in store: 'Deuren rechts vrijgegeven'")])
        self.assertFalse(info.doors.metadata.HasField("time_of_measurement"))
        self.assertEqual(sorted(info.inside_temperatures), [1])
        self.assertEqual(sorted(info.outside_temperatures), [1])
        self.assertEqual([s.cabin for s in info.speeds], [1])
        self.assertEqual(info.near_stop.metadata.errors[0].code, 1)
        self.assertFalse(info.near_stop.HasField("velocity_threshold_door_less_than_5_kmph"))
        # Unpopulated fields are written: the raw text names them.
        raw = json.loads(first.body)
        self.assertIsNone(raw["doors"]["metadata"]["timeOfMeasurement"])
        self.assertNotIn("doorLeftUnlocked", raw["doors"])


class RollingStockInformationDisabled(unittest.TestCase):
    """With features.rollingstock_information false the service publishes nothing on board,
    while the measurement messages it sends to shore at the same pace show that it runs and has
    data. The shore address of a train number of its own keeps other tests' messages apart."""

    TRAIN = "2402"

    def test_nothing_is_published_on_board(self):
        connection = BlockingConnection(f"127.0.0.1:{BROKER_PORT}", timeout=30)
        # With credit the broker delivers at once, while the test waits on the shore receiver.
        on_board = connection.create_receiver(ADDRESS, credit=100)
        shore = connection.create_receiver(f"pubsub/kova/toshore/{self.TRAIN}/plo/measurements.v1")
        service = Service(BINARY, SOURCE, BROKER_PORT,
                          edit_config=lambda text: text.replace("frequency: 10s",
                                                                f"frequency: {INTERVAL_S}s"),
                          env={"KOVA_RSU_NR": self.TRAIN,
                               "PLO_DORN__FEATURES__ROLLINGSTOCK_INFORMATION": "false",
                               "PLO_DORN__ROLLINGSTOCK_INFORMATION__INTERVAL": f"{INTERVAL_S}s"})
        try:
            started = datetime.datetime.now(datetime.timezone.utc).timestamp()
            service.put_snapshot()
            # Three measurement messages: three intervals in which the rolling-stock task, were
            # it there, would have published.
            for _ in range(3):
                shore.receive(timeout=2 * INTERVAL_S + 10)
            published = []
            while True:
                try:
                    message = on_board.receive(timeout=0)
                except Timeout:
                    break
                # The example broker keeps what earlier tests' services published: only this
                # service's messages count.
                if message.creation_time >= started:
                    published.append(message.body)
            self.assertEqual(published, [])
        finally:
            connection.close()
            service.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
