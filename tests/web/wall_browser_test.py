#!/usr/bin/env python3
"""The wall in headless Chromium, against the built service on a schedule file.

  wall_browser_test.py BINARY

- The page, after its script ran (--dump-dom), holds the days and the performances' names.
- Rewriting the file by hand shows the new name on the open page without a reload, and so does a
  rewrite after the service was restarted under the open page.
- While imports fail, the page shows a notice with the time of the last good schedule.
- A page on another loopback origin reads /schedule.json with fetch, also conditionally (a
  preflight for If-None-Match, then 304).
"""

import datetime
import http.server
import json
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wallkit  # noqa: E402

BINARY = None
RU = ("--accept-lang=ru-RU,ru",)


class WallInBrowser(unittest.TestCase):
    def setUp(self):
        self.assertTrue(wallkit.find_chromium(), "chromium is not installed (scripts/setup.sh)")
        self.dir = tempfile.mkdtemp(prefix="wall-browser-")
        self.path = os.path.join(self.dir, "schedule.json")
        self.days = wallkit.sample_schedule()
        wallkit.write_schedule(self.path, self.days)
        self.service = wallkit.Service(BINARY, self.dir).start()

    def tearDown(self):
        if self.service.proc and self.service.proc.poll() is not None:
            sys.stderr.write(f"the service ended by itself:\n{self.service.stderr()}\n")
            self.fail("the service ended by itself")
        self.service.stop()

    def test_page_shows_days_and_performances(self):
        dom = wallkit.dump_dom(self.service.url + "/", *RU)
        today = datetime.date.today()
        for offset in (0, 1, 4):
            self.assertIn(f'data-date="{today + datetime.timedelta(days=offset)}"', dom)
        self.assertIn(f"{today.day} ", dom)  # the day's title, "21 декабря"
        self.assertIn("Сегодня", dom)
        self.assertIn("Завтра", dom)
        for day in self.days:
            for p in day["performances"]:
                self.assertIn(f'<h3 class="multiline">{p["name"]}</h3>', dom)
        # The past day is there, folded away.
        self.assertRegex(dom, r'<details class="past"><summary>Прошедшие дни \(1\)</summary>')

    def test_changes_show_without_reload_also_across_a_restart(self):
        browser = wallkit.Browser(*RU)
        try:
            browser.open(self.service.url + "/")
            browser.wait_for("document.body.innerText.includes('Праздничный концерт')")
            # A mark that a reload would wipe.
            browser.evaluate("window.stillTheSamePage = true")
            browser.wait_for("document.querySelector('#freshness').textContent.length > 0")

            self.days[1]["performances"][0]["name"] = "Концерт, переименованный вручную"
            wallkit.write_schedule(self.path, self.days)
            browser.wait_for("document.body.innerText.includes('Концерт, переименованный вручную')")
            self.assertTrue(browser.evaluate("window.stillTheSamePage === true"))

            # The service goes away: the page keeps what it shows and says it lost the service.
            self.service.stop()
            browser.wait_for("document.querySelector('#notice').textContent.includes('Нет связи')")
            self.assertIn("Концерт, переименованный вручную", browser.evaluate(
                "document.body.innerText"))
            self.service.start()
            self.days[2]["performances"][0]["name"] = "Фестиваль после перезапуска"
            wallkit.write_schedule(self.path, self.days)
            browser.wait_for("document.body.innerText.includes('Фестиваль после перезапуска')",
                             timeout=60)
            # Connected again (a failing import, a period after a start, may have its own notice).
            browser.wait_for("!document.querySelector('#notice').textContent.includes('Нет связи')")
            self.assertTrue(browser.evaluate("window.stillTheSamePage === true"))
        finally:
            browser.close()

    def test_failing_imports_show_a_notice_with_the_last_good_time(self):
        # This build's sheet is on a local port where nothing answers: the first cycle, a period
        # after the start, fails, and the page says since when the schedule has not been updated.
        written = datetime.datetime.fromtimestamp(os.stat(self.path).st_mtime)
        browser = wallkit.Browser(*RU)
        try:
            browser.open(self.service.url + "/")
            self.assertTrue(browser.evaluate("document.querySelector('#notice').hidden"))
            notice = browser.wait_for(
                "!document.querySelector('#notice').hidden && "
                "document.querySelector('#notice').textContent", timeout=90)
            self.assertIn("не обновляется", notice)
            self.assertIn(written.strftime("%H:%M"), notice)
            self.assertIn("Праздничный концерт", browser.evaluate("document.body.innerText"))
        finally:
            browser.close()

    def test_another_origin_reads_the_schedule(self):
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!DOCTYPE html><title>elsewhere</title><p>another origin</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        browser = wallkit.Browser()
        try:
            browser.open(f"http://127.0.0.1:{other.server_address[1]}/")
            url = self.service.url + "/schedule.json"
            got = browser.evaluate(f"""
                fetch({json.dumps(url)}, {{cache: 'no-store'}}).then(async (r) => {{
                  const body = await r.json();
                  return {{status: r.status, etag: r.headers.get('ETag'),
                           first: body.days[1].performances[0].name,
                           date: body.days[1].date, start: body.days[1].performances[0].timeStart}};
                }})""")
            self.assertEqual(got["status"], 200)
            self.assertEqual(got["first"], "Праздничный концерт")
            self.assertEqual(got["date"], self.days[1]["date"])
            self.assertEqual(got["start"], "18:00")
            # The browser asks for gzip, and the compressed body has a tag of its own.
            self.assertRegex(got["etag"] or "", r'^"[0-9a-f]{32}-gzip"$')
            # If-None-Match is no simple header: the browser asks first (OPTIONS), then sends it.
            status = browser.evaluate(f"""
                fetch({json.dumps(url)}, {{cache: 'no-store',
                      headers: {{'If-None-Match': {json.dumps(got["etag"])}}}}})
                  .then((r) => r.status)""")
            self.assertEqual(status, 304)
        finally:
            browser.close()
            other.shutdown()
            other.server_close()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
