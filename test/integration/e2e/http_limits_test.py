#!/usr/bin/python3
"""End to end: the built plo_dorn's API port under requests a hostile client sends. A header field
of 64 KiB is answered 431, a transfer coding other than chunked 501 (the request hidden in its
body is never answered), an HTTP/1.1 request without Host 400; each closes its connection, is
counted in the HTTP metrics like any answer, and the service keeps serving. 300 idle keep-alive clients hold no more than the connection limit of
descriptors, and a new client is still answered.

Usage: http_limits_test.py <plo_dorn binary> <source dir> <broker port>
"""

import os
import socket
import sys
import unittest
import urllib.request

from plo_service import Service

BINARY, SOURCE, BROKER_PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])
CONNECTION_LIMIT = 256
SMUGGLED = b"GET /infoz HTTP/1.1\r\nHost: a\r\n\r\n"


def head(lines):
    return b"\r\n".join(lines) + b"\r\n\r\n"


class HttpLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(BINARY, SOURCE, BROKER_PORT)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.service.api), timeout=15)
        self.addCleanup(sock.close)
        return sock

    def read_all(self, sock):
        """Everything the service sends until it closes the connection."""
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
        return data

    def test_refused_heads(self):
        cases = [
            ("field value of 64 KiB",
             head([b"GET /livez HTTP/1.1", b"Host: a", b"X-Big: " + b"v" * 65536]), 431),
            ("gzip body holding a request",
             head([b"PUT /cc/v1/plo/event HTTP/1.1", b"Host: a", b"Transfer-Encoding: gzip"])
             + SMUGGLED, 501),
            ("chunked, identity",
             head([b"PUT /cc/v1/plo/event HTTP/1.1", b"Host: a",
                   b"Transfer-Encoding: chunked, identity"]) + SMUGGLED, 501),
            ("HTTP/1.1 without Host", head([b"GET /livez HTTP/1.1"]), 400),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                sock = self.connect()
                sock.sendall(raw)
                answer = self.read_all(sock)
                self.assertTrue(answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:80])
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)  # nothing smuggled
                with urllib.request.urlopen(
                        f"http://127.0.0.1:{self.service.api}/livez", timeout=10) as response:
                    self.assertEqual(response.status, 200)
        metrics = self.service.metrics()
        for series in ('path="events_v1",method="PUT",request_source="TCMS",status="501"} 2',
                       'path="unknown",method="GET",request_source="TCMS",status="400"} 1'):
            self.assertIn("\nhttp_requests_total{" + series + "\n", metrics)

    def test_idle_clients_hold_at_most_the_connection_limit(self):
        pid = self.service.process.pid
        before = len(os.listdir(f"/proc/{pid}/fd"))
        idle = []
        for _ in range(CONNECTION_LIMIT + 44):
            sock = self.connect()
            sock.sendall(head([b"GET /livez HTTP/1.1", b"Host: a"]))
            idle.append(sock)
        answered = sum(1 for sock in idle if sock.recv(4096).startswith(b"HTTP/1.1 200 "))
        self.assertEqual(answered, len(idle))  # the oldest idle ones made room for the rest
        self.assertLessEqual(len(os.listdir(f"/proc/{pid}/fd")), before + CONNECTION_LIMIT)
        with urllib.request.urlopen(
                f"http://127.0.0.1:{self.service.api}/livez", timeout=10) as response:
            self.assertEqual(response.status, 200)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
