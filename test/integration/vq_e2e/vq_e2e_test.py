#!/usr/bin/python3
"""End to end to VQ: the built plo_dorn PUTs the eight travel-information states to the VQ
stand-in; stopping the stand-in opens the circuit breaker with one error line, starting it again
closes it with one info line; the chain-monitoring spool file carries the request times; a
snapshot stamped in another zone keeps its clock fields in the states' time of measurement; a bad
`vq` section or near-stop list stops start-up with the stated fatal lines.

Usage: vq_e2e_test.py <plo_dorn binary> <source dir> <stand-in port>
"""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BINARY, SOURCE, VQ_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
STANDIN = os.path.join(SOURCE, "scripts", "vq-standin")
STATES = ["external_display_text", "travel_information_switch", "door_lock_state", "near_stop",
          "inside_temperature", "outside_temperature", "speed_over_ground",
          "rolling_stock_composition"]
PATHS = {s: "/api/v1/states/" + s.replace("_", "-") for s in STATES}
OPENED = 'level=error msg="VQ circuit breaker has been opened, backing off"'
CLOSED = 'level=info msg="VQ circuit breaker has been closed, resuming sending"'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return False


class StandIn:
    def __init__(self):
        self.process = subprocess.Popen([STANDIN, "--port", str(VQ_PORT), "--quiet"],
                                        stdout=subprocess.DEVNULL)
        if not wait_until(self.alive, 10):
            self.stop()
            raise RuntimeError("the VQ stand-in did not start")

    def alive(self):
        try:
            self.requests()
            return True
        except OSError:
            return False

    def requests(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{VQ_PORT}/_standin/requests",
                                    timeout=5) as r:
            return json.load(r)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Service:
    """plo_dorn on the example configuration, its VQ at the stand-in, every state each second."""

    def __init__(self, work, env=None, config_edit=None):
        self.work = work
        with open(os.path.join(SOURCE, "examples", "plo_dorn.yml")) as f:
            config = f.read()
        if config_edit:
            config = config_edit(config)
        self.config = os.path.join(work, "plo_dorn.yml")
        with open(self.config, "w") as f:
            f.write(config)
        self.api = free_port()
        self.env = {
            "PATH": os.environ["PATH"],
            "TZ": "UTC",
            "KOVA_RSU_TYPE": "DORN",
            "KOVA_RSU_NR": "2401",
            "AMQP_URL": f"amqp://127.0.0.1:{free_port()}",  # nobody there: not an error
            "PLO_DORN__SERVER__PORT": str(self.api),
            "PLO_DORN__METRICS__PROMETHEUS__PORT": str(free_port()),
            "PLO_DORN__CHAINMONITORING__SPOOL_DIRECTORY": work,
            "PLO_DORN__CHAINMONITORING__FLUSH_INTERVAL": "1s",
            "PLO_DORN__VQ__PORT": str(VQ_PORT),
            "PLO_DORN__VQ__CIRCUIT_BREAKER_TIMEOUT": "1s",
        }
        for state in STATES:
            self.env[f"PLO_DORN__STATES__{state.upper()}__INTERVAL"] = "1s"
        self.env.update(env or {})
        self.log_path = os.path.join(work, "service.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([BINARY, "-config", self.config], cwd=SOURCE,
                                        env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def count(self, line):
        return self.output().count(line)

    def ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.api}/readyz", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def put_states(self, offset_hours=0):
        """PUTs the states snapshot stamped now, written in the zone offset_hours east of UTC as
        TCMS writes it ("+02"); keeps the stamp's clock fields in self.stamped_clock."""
        with open(os.path.join(SOURCE, "examples", "tcms", "states_v2.json")) as f:
            snapshot = json.load(f)
        now = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=offset_hours)))
        self.stamped_clock = now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}"
        snapshot["header"]["DateAndTime"] = self.stamped_clock + f"{offset_hours:+03d}"
        request = urllib.request.Request(f"http://127.0.0.1:{self.api}/cc/v2/plo/measurements",
                                         data=json.dumps(snapshot).encode(), method="PUT")
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status

    def stop(self, timeout=30):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return "hung"
        finally:
            self.log.close()


class StatesToVQ(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.standin = StandIn()

    def tearDown(self):
        self.standin.stop()
        shutil.rmtree(self.work)

    def test_eight_states_breaker_and_spool_file(self):
        service = Service(self.work)
        try:
            self.assertTrue(wait_until(service.ready, 20), service.output())
            self.assertEqual(service.put_states(), 200)

            def all_paths():
                return {r["path"] for r in self.standin.requests()} >= set(PATHS.values())
            self.assertTrue(wait_until(all_paths, 15), self.standin.requests())

            latest = {}
            for r in self.standin.requests():
                self.assertEqual(r["method"], "PUT")
                self.assertEqual(r["content_type"], "application/json")
                self.assertIsNotNone(r["json"], r["body"])
                latest[r["path"]] = r
            for state, path in PATHS.items():
                body = latest[path]["json"]
                self.assertEqual(list(body)[0], "KWL-Header", state)
                self.assertEqual(body["KWL-Header"]["rollingStockNumber"], "2401")
                self.assertRegex(body["KWL-Header"]["timeOfGeneration"],
                                 r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            doors = latest[PATHS["door_lock_state"]]["json"]["StateDeterminationValues"]
            self.assertEqual([(v["name"], v["value"]) for v in doors],
                             [("DoorLeft", "Unlocked"), ("DoorRight", "Locked")])
            inside = latest[PATHS["inside_temperature"]]["json"]["InsideTemperatureValues"]
            self.assertEqual(inside["temperature"], 21)
            self.assertEqual(inside["MeasurementMetaData"]["locationInRollingStock"], "1")
            switch = latest[PATHS["travel_information_switch"]]["json"]
            self.assertTrue(switch["TravelInformationSwitchValues"]["switchValue"])
            units = latest[PATHS["rolling_stock_composition"]]["json"][
                "RollingStockComposition"]["RollingStockUnitInComposition"]
            self.assertEqual([(u["rollingStockNumber"], u["cabAOperated"]) for u in units],
                             [("2417", True), ("2421", False)])
            # Kept alive: the states share the connection.
            connections = {r["connection"] for r in self.standin.requests()}
            self.assertLessEqual(len(connections), 2, connections)

            # The spool file carries the request times.
            spool = os.path.join(self.work, "plo_dorn.txt")

            def spooled():
                try:
                    with open(spool) as f:
                        return "plo_dorn multi,gauge:ms ToKOVA_VQ_api_v1_states_near_stop_2xx,P95 " \
                            in f.read()
                except OSError:
                    return False
            self.assertTrue(wait_until(spooled, 10))

            # VQ gone: the breaker opens, with one error line.
            self.standin.stop()
            self.assertTrue(wait_until(lambda: service.count(OPENED) >= 1, 15), service.output())
            time.sleep(3)  # several open periods with failing trials
            self.assertEqual(service.count(OPENED), 1)
            self.assertEqual(service.count(CLOSED), 0)

            # VQ back: the next trial closes it, with one info line.
            self.standin = StandIn()
            self.assertTrue(wait_until(lambda: service.count(CLOSED) >= 1, 15), service.output())
            self.assertTrue(wait_until(lambda: len(self.standin.requests()) >= 8, 10))
            self.assertEqual(service.count(CLOSED), 1)
            self.assertEqual(service.count(OPENED), 1)
        finally:
            status = service.stop()
        self.assertEqual(status, 0, service.output())

    def test_time_of_measurement_keeps_the_clock_of_the_snapshot(self):
        # The service runs in UTC; a snapshot stamped +02 gives the states its +02 clock fields
        # (with the letter Z all the same), not the UTC ones two hours earlier.
        service = Service(self.work)
        try:
            self.assertTrue(wait_until(service.ready, 20), service.output())
            self.assertEqual(service.put_states(offset_hours=2), 200)
            path = PATHS["external_display_text"]

            def display_text():
                for r in self.standin.requests():
                    if r["path"] == path and r["json"]:
                        return r["json"]["ExternalDisplayTextValue"]
                return None
            self.assertTrue(wait_until(display_text, 15), self.standin.requests())
            self.assertEqual(display_text()["timeOfMeasurement"], service.stamped_clock + "Z")
        finally:
            status = service.stop()
        self.assertEqual(status, 0, service.output())

    def test_shutdown_with_a_vq_that_never_answers(self):
        with urllib.request.urlopen(urllib.request.Request(
                f"http://127.0.0.1:{VQ_PORT}/_standin/behaviour", data=b'{"mode": "hang"}',
                method="PUT"), timeout=5):
            pass
        service = Service(self.work)
        try:
            self.assertTrue(wait_until(service.ready, 20), service.output())
            self.assertEqual(service.put_states(), 200)
            self.assertTrue(wait_until(lambda: len(self.standin.requests()) >= 1, 10))
            time.sleep(2)
        finally:
            started = time.monotonic()
            status = service.stop()
            took = time.monotonic() - started
        self.assertEqual(status, 0, service.output())
        # Tasks end after their pass, the client after its request time-out (1 s).
        self.assertLess(took, 10, service.output())

    def test_vq_client_disabled(self):
        service = Service(self.work, env={"PLO_DORN__FEATURES__VQ_CLIENT_DISABLED": "true"})
        try:
            self.assertTrue(wait_until(service.ready, 20), service.output())  # "vq" ready too
            self.assertEqual(service.put_states(), 200)
            time.sleep(2.5)
            self.assertEqual(self.standin.requests(), [])
            self.assertNotIn("Starting VQ client", service.output())
        finally:
            self.assertEqual(service.stop(), 0)

    def test_start_up_refuses_a_bad_vq_section(self):
        cases = [
            ({"PLO_DORN__VQ__HOST": ""}, None, "Cannot create VQ client", "host cannot be empty"),
            ({"PLO_DORN__VQ__PORT": "0"}, None, "Cannot create VQ client", "port cannot be zero"),
            ({}, lambda c: c.replace("measurements: [Velocity_below_5_kmph]",
                                     "measurements: [Velocity_below_5_kmph, Other]"),
             "failed to set up HSK state calculation tasks",
             "expected exactly 1 needed measurement for near stop calculator but got 2"),
        ]
        for env, edit, message, error in cases:
            with self.subTest(message=message, error=error):
                service = Service(self.work, env=env, config_edit=edit)
                status = service.process.wait(timeout=30)
                service.log.close()
                output = service.output()
                self.assertEqual(status, 1, output)
                self.assertRegex(output, f'level=fatal msg="{re.escape(message)}".*'
                                         f'error="{re.escape(error)}"')


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
