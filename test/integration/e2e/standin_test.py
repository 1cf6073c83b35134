#!/usr/bin/python3
"""End to end: scripts/tcms-standin against the built plo_dorn and Qpid Proton's example broker.
Every kind it sends must be answered 200, its sequence numbers must rise as the service expects
(no sequence warning in the service's log), its JSON summary must count what it sent, its log must
hold one line per request with its send time, kind, sequence number and answer, and it must
report a service that does not answer as a failure.

Usage: standin_test.py <plo_dorn binary> <source dir> <broker port>
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from plo_service import Service, free_port

BINARY, SOURCE, BROKER_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
STANDIN = os.path.join(SOURCE, "scripts", "tcms-standin")
KINDS = ["v1", "v2", "states", "counters", "events", "activefailures", "configuration", "jru"]
ROUNDS = 3


def run_standin(*args):
    """The stand-in's exit status, JSON summary and --log lines (split at the tabs)."""
    with tempfile.NamedTemporaryFile("r", suffix=".tsv") as log:
        done = subprocess.run([STANDIN, "--quiet", "--json", "--log", log.name, *args],
                              capture_output=True, text=True, timeout=120)
        lines = [line.rstrip("\n").split("\t") for line in log]
    return done.returncode, json.loads(done.stdout), lines


class StandinTest(unittest.TestCase):
    def test_every_kind_is_taken_in_sequence(self):
        service = Service(BINARY, SOURCE, BROKER_PORT, env={"PLO_DORN__LOGGING__STDOUT_LEVEL": "info"})
        began = time.time()
        try:
            status, summary, lines = run_standin("--url", f"http://127.0.0.1:{service.api}", "--rate", "0",
                                          "--count", str(ROUNDS * len(KINDS)))
            service.log.flush()
            service.log.seek(0)
            log = service.log.read()
        finally:
            service.stop()
        self.assertEqual(status, 0, summary)
        self.assertEqual(summary["sent"], ROUNDS * len(KINDS))
        self.assertEqual(summary["failed"], 0)
        self.assertEqual(summary["status"], {kind: {"200": ROUNDS} for kind in KINDS})
        self.assertEqual(summary["errors"], {})
        self.assertNotIn("unexpected sequence number", log)
        # One worker: the log is in the order sent, and the sequence numbers rise per service
        # (v1, v2 and states share the measurement service's).
        sent_at = [float(line[0]) for line in lines]
        self.assertEqual(sent_at, sorted(sent_at))
        self.assertTrue(began <= sent_at[0] and sent_at[-1] <= time.time(), sent_at)
        shared = {"v1": "measurements", "v2": "measurements", "states": "measurements"}
        expected, next_sequence = [], {}
        for index in range(ROUNDS * len(KINDS)):
            kind = KINDS[index % len(KINDS)]
            service_name = shared.get(kind, kind)
            next_sequence[service_name] = next_sequence.get(service_name, 0) + 1
            expected.append([kind, str(next_sequence[service_name]), "200"])
        self.assertEqual([line[1:] for line in lines], expected)

    def test_a_service_that_does_not_answer_is_a_failure(self):
        status, summary, lines = run_standin("--url", f"http://127.0.0.1:{free_port()}",
                                             "--count", "2", "--rate", "0")
        self.assertEqual(status, 1)
        self.assertEqual([line[1:] for line in lines], [["v1", "1", "error"], ["v2", "2", "error"]])
        self.assertEqual(summary["failed"], 2)
        self.assertEqual(summary["status"], {})
        self.assertEqual(sum(sum(per.values()) for per in summary["errors"].values()), 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
