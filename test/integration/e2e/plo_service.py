"""The built plo_dorn as the end-to-end tests run it: started on loopback against the example
broker with a free API port, ready once /readyz answers, stopped with SIGTERM; and the example
snapshot PUT to it, stamped now."""

import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

RSU_NR = "2401"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, binary, source, broker_port, edit_config=None, env=None):
        """Starts binary on the example configuration (its text passed through edit_config when
        given) from the source directory, with env added to the environment; returns once the
        service is ready (or 20 s passed)."""
        self.source = source
        self.work = tempfile.mkdtemp()
        self.api = free_port()
        self.metrics_port = free_port()
        environment = {
            "PATH": os.environ["PATH"],
            "KOVA_RSU_TYPE": "DORN",
            "KOVA_RSU_NR": RSU_NR,
            "AMQP_URL": f"amqp://127.0.0.1:{broker_port}",
            "PLO_DORN__SERVER__PORT": str(self.api),
            "PLO_DORN__METRICS__PROMETHEUS__PORT": str(self.metrics_port),
            "PLO_DORN__CHAINMONITORING__SPOOL_DIRECTORY": self.work,
            **(env or {}),
        }
        self.log = open(os.path.join(self.work, "service.log"), "w+")
        config = os.path.join(source, "examples", "plo_dorn.yml")
        if edit_config:
            with open(config) as f:
                text = edit_config(f.read())
            config = os.path.join(self.work, "plo_dorn.yml")
            with open(config, "w") as f:
                f.write(text)
        self.process = subprocess.Popen([binary, "-config", config], cwd=source, env=environment,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.api}/readyz", timeout=2):
                    break
            except OSError:
                time.sleep(0.1)

    def stop(self):
        """Stops the service with SIGTERM and removes its files; fails, printing its output,
        unless it ends with status 0."""
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = "hung"
        self.log.seek(0)
        output = self.log.read()
        self.log.close()
        shutil.rmtree(self.work)
        if status != 0:
            print(output)
            raise AssertionError(f"plo_dorn ended with {status} after SIGTERM")

    def metrics(self):
        """The text of /metrics."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics",
                                    timeout=10) as response:
            return response.read().decode()

    def get(self, path):
        """The status and body of a GET of path."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.api}{path}", timeout=10) as response:
            return response.status, response.read()

    def put(self, path, body):
        """The status and body of a PUT of body to path."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.api}{path}", data=body,
                                         method="PUT")
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def put_snapshot(self):
        """PUTs the example v2 snapshot stamped now (a stale snapshot is not sent to shore);
        returns the stamp, in whole milliseconds."""
        with open(os.path.join(self.source, "examples", "tcms", "snapshot_v2.json")) as f:
            snapshot = json.load(f)
        now = datetime.datetime.now(datetime.timezone.utc)
        now = now.replace(microsecond=now.microsecond // 1000 * 1000)
        snapshot["header"]["DateAndTime"] = now.strftime("%Y-%m-%dT%H:%M:%S.") + \
            f"{now.microsecond // 1000:03d}+00"
        request = urllib.request.Request(f"http://127.0.0.1:{self.api}/cc/v2/plo/measurements",
                                         data=json.dumps(snapshot).encode(), method="PUT")
        with urllib.request.urlopen(request, timeout=10) as response:
            if response.status != 200 or response.read() != b'{"message":"success"}\n':
                raise AssertionError(f"snapshot PUT answered {response.status}")
        return now
