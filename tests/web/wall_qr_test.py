#!/usr/bin/env python3
"""/qr.svg of the built service, drawn by rsvg-convert and read by zbarimg as a phone would.

  wall_qr_test.py BINARY

Without STAGE_WALL_PUBLIC_URL the code holds the address the client used (its Host header) with
the chosen numbers; with it, that address with the numbers.
"""

import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wallkit  # noqa: E402

BINARY = None


class QRCode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wall-qr-")
        wallkit.write_schedule(os.path.join(self.dir, "schedule.json"), [])
        self.service = wallkit.Service(BINARY, self.dir)

    def tearDown(self):
        self.service.stop()
        os.environ.pop("STAGE_WALL_PUBLIC_URL", None)

    def scan(self, query="", host=None):
        request = urllib.request.Request(self.service.url + "/qr.svg" + query)
        if host:
            request.add_header("Host", host)
        with urllib.request.urlopen(request, timeout=30) as r:
            self.assertEqual(r.headers["Content-Type"], "image/svg+xml")
            svg = r.read()
        png = os.path.join(self.dir, "qr.png")
        subprocess.run(["rsvg-convert", "-o", png], input=svg, check=True)
        out = subprocess.run(["zbarimg", "--quiet", "--raw", png], check=True,
                             capture_output=True)
        return out.stdout.decode("utf-8").strip()

    def test_address_the_browser_used(self):
        self.service.start()
        port = self.service.port
        self.assertEqual(self.scan(), f"http://127.0.0.1:{port}/")
        self.assertEqual(self.scan(host="wall.local:8070"), "http://wall.local:8070/")
        query = "?" + urllib.parse.urlencode([("number", "Калинка"), ("x", "1"),
                                              ("number", "a&b")])
        self.assertEqual(self.scan(query),
                         f"http://127.0.0.1:{port}/?number=%D0%9A%D0%B0%D0%BB%D0%B8%D0%BD"
                         "%D0%BA%D0%B0&number=a%26b")

    def test_public_url(self):
        os.environ["STAGE_WALL_PUBLIC_URL"] = "https://wall.example.org"
        self.service.start()
        self.assertEqual(self.scan(), "https://wall.example.org/")
        self.assertEqual(self.scan("?number=a", host="127.0.0.1"),
                         "https://wall.example.org/?number=a")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
