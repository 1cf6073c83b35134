#!/usr/bin/python3
"""End to end: scripts/tcms-standin against the built plo_dorn and Qpid Proton's example broker.
Every kind it sends must be answered 200, its sequence numbers must rise as the service expects
(no sequence warning in the service's log), its JSON summary must count what it sent, and it must
report a service that does not answer as a failure.

Usage: standin_test.py <plo_dorn binary> <source dir> <broker port>
"""

import json
import os
import subprocess
import sys
import unittest

from plo_service import Service, free_port

BINARY, SOURCE, BROKER_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
STANDIN = os.path.join(SOURCE, "scripts", "tcms-standin")
KINDS = ["v1", "v2", "states", "counters", "events", "activefailures", "configuration", "jru"]
ROUNDS = 3


def run_standin(*args):
    """The stand-in's exit status and JSON summary."""
    done = subprocess.run([STANDIN, "--quiet", "--json", *args], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, json.loads(done.stdout)


class StandinTest(unittest.TestCase):
    def test_every_kind_is_taken_in_sequence(self):
        service = Service(BINARY, SOURCE, BROKER_PORT, env={"PLO_DORN__LOGGING__STDOUT_LEVEL": "info"})
        try:
            status, summary = run_standin("--url", f"http://127.0.0.1:{service.api}", "--rate", "0",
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

    def test_a_service_that_does_not_answer_is_a_failure(self):
        status, summary = run_standin("--url", f"http://127.0.0.1:{free_port()}", "--count", "2",
                                      "--rate", "0")
        self.assertEqual(status, 1)
        self.assertEqual(summary["failed"], 2)
        self.assertEqual(summary["status"], {})
        self.assertEqual(sum(sum(per.values()) for per in summary["errors"].values()), 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
