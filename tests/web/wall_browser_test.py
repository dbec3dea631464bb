#!/usr/bin/env python3
"""The wall in headless Chromium, against the built service on a schedule file.

  wall_browser_test.py BINARY

- The page, after its script ran (--dump-dom), holds the days and the performances' names, with
  the sheet's outer blanks trimmed, and Russian labels whatever language the browser asks for
  (English with ?lang=en).
- A TV (1920x1080, 1280x720) with two months of performances pages through them by itself: every
  performance is on screen during one cycle, no card crosses the screen's edge, the first page
  starts with today, a card taller than a page has a page of its own, the next performance stands
  out with how long until it begins. A phone scrolls instead.
- ?number= keeps the performances with those numbers (blanks, case and Unicode normalisation
  aside); the page's picker remembers its choice on the device; the calendar links carry it.
- On a TV, the QR code read from a screenshot (zbarimg) is the page's address.
- Rewriting the file by hand shows the new name on the open page without a reload, and so does a
  rewrite after the service was restarted under the open page.
- The notice that the schedule is not updating stays away for a 30 s outage and comes after four
  import periods, with the time of the last good import (the page's clock moved by the test).
- An edit of the sheet's gathering time shows the old time struck through beside the new one,
  and an added performance as new, until a day has passed on the page's clock.
- A page on another loopback origin reads /schedule.json with fetch, also conditionally (a
  preflight for If-None-Match, then 304).
"""

import datetime
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wallkit  # noqa: E402

BINARY = None
RU = ("--accept-lang=ru-RU,ru",)
EN = ("--accept-lang=en-US,en",)
PAGE_MS = 15000

# What the tab shows now: the pager, the first day's date and every card with its box.
SHOWN = """(() => {
  const main = document.getElementById('days').getBoundingClientRect();
  const pager = document.getElementById('pager');
  const head = document.querySelector('#days .day-head');
  return {
    pager: pager.hidden ? '' : pager.textContent, tv: document.body.classList.contains('tv'),
    notice: document.getElementById('notice').hidden ? '' : document.getElementById('notice').textContent,
    first: head ? head.dataset.date : null, width: innerWidth, height: innerHeight,
    main: {top: main.top, bottom: main.bottom},
    scroll: document.documentElement.scrollHeight,
    cards: [...document.querySelectorAll('#days .perf')].map((c) => {
      const r = c.getBoundingClientRect();
      return {name: c.querySelector('h3').textContent, top: r.top, left: r.left,
              bottom: r.bottom, right: r.right, wide: c.classList.contains('wide'),
              next: c.classList.contains('next'),
              until: (c.querySelector('.until') || {}).textContent || null};
    }),
  };
})()"""

# Every card with what the wall marks on it: the old values struck through, the new ones, the
# flag of a new performance.
MARKS = """[...document.querySelectorAll('#days .perf')].map((c) => ({
  name: c.querySelector('h3').textContent,
  struck: [...c.querySelectorAll('del')].map((d) => d.textContent),
  changed: [...c.querySelectorAll('.changed')].map((d) => d.textContent),
  flag: (c.querySelector('.new-flag') || {}).textContent || null,
}))"""

MONTHS = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа",
          "сентября", "октября", "ноября", "декабря"]


def names(days):
    return {p["name"].strip() for d in days for p in d["performances"]}


class FakeSheet:
    """The spreadsheet service where this build looks for it: the first export succeeds, every
    later one fails."""

    def __init__(self, csv):
        origin = urllib.parse.urlsplit("http://127.0.0.1:18089")
        served = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = csv.encode() if not served else b"down"
                self.send_response(200 if not served else 500)
                served.append(self.path)
                self.send_header("Content-Type", "text/csv; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((origin.hostname, origin.port), Handler)
        self.served = served
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class WallInBrowser(unittest.TestCase):
    def setUp(self):
        self.assertTrue(wallkit.find_chromium(), "chromium is not installed (scripts/setup.sh)")
        self.dir = tempfile.mkdtemp(prefix="wall-browser-")
        self.path = os.path.join(self.dir, "schedule.json")
        self.days = wallkit.sample_schedule()
        wallkit.write_schedule(self.path, self.days)
        self.service = None
        self.browser = None

    def start(self, days=None):
        if days is not None:
            self.days = days
            wallkit.write_schedule(self.path, days)
        self.service = wallkit.Service(BINARY, self.dir).start()
        return self.service

    def open(self, path="/", width=None, height=None, *args):
        if not self.browser:
            self.browser = wallkit.Browser(*(args or RU))
        self.browser.open(self.service.url + path, width, height)
        self.browser.wait_for("document.getElementById('days').childElementCount > 0")
        return self.browser

    def tearDown(self):
        if self.browser:
            self.browser.close()
        if self.service and self.service.proc and self.service.proc.poll() is not None:
            sys.stderr.write(f"the service ended by itself:\n{self.service.stderr()}\n")
            self.fail("the service ended by itself")
        if self.service:
            self.service.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_page_shows_days_and_performances_in_russian_unless_asked(self):
        self.start()
        today = datetime.date.today()
        cases = [  # (what the browser asks for, query, labels that must show, that must not)
            (RU, "", ["Сегодня", "Завтра", "Сбор", "Прошедшие дни (1)"], ["Today"]),
            (EN, "", ["Сегодня", "Завтра", "Сбор", "Прошедшие дни (1)"], ["Today", "Gathering"]),
            (EN, "?lang=en", ["Today", "Tomorrow", "Gathering", "Past days (1)"], ["Сегодня"]),
        ]
        for accept, query, shown, absent in cases:
            with self.subTest(accept=accept, query=query):
                dom = wallkit.dump_dom(self.service.url + "/" + query, *accept)
                # What people see: the body, without the page's own data and script.
                dom = dom[dom.index("<body>"):dom.index('<script id="wall-data"')]
                for offset in (0, 1, 4):
                    self.assertIn(f'data-date="{today + datetime.timedelta(days=offset)}"', dom)
                self.assertIn(f"{today.day} ", dom)  # the day's title, "21 декабря"
                for label in shown:
                    self.assertIn(label, dom)
                for label in absent:
                    self.assertFalse(label in dom, label)
                for day in self.days:
                    for p in day["performances"]:
                        self.assertIn(f'<h3 class="multiline">{p["name"]}</h3>', dom)
                # The sheet's leading blank is not shown.
                self.assertIn('<li class="multiline">Барыня</li>', dom)
                self.assertRegex(dom, r'<details class="past"><summary>[^<]+\(1\)</summary>')

    def test_tv_pages_through_every_day(self):
        days = wallkit.long_schedule(days=60)
        wallkit.write_schedule(self.path, days)
        # Dated ahead, so that this build's failing imports (its sheet never answers) raise no
        # notice, which would take room from the days, while the test moves the page's clock
        # through the pages. The service reads the file's time when it first reads the file.
        ahead = time.time() + 86400
        os.utime(self.path, (ahead, ahead))
        self.days = days
        self.start()
        today = datetime.date.today().isoformat()
        tall = next(p["name"] for d in days for p in d["performances"] if len(p["numbers"]) > 50)
        for width, height in [(1280, 720), (1920, 1080)]:
            with self.subTest(screen=f"{width}x{height}"):
                b = self.open("/", width, height)
                b.evaluate("window.wallClockOffset = 0")
                # Laid out with its fonts loaded, and again after any change of room that
                # brought (two frames).
                b.evaluate("document.fonts.ready.then(() => new Promise((r) => "
                           "requestAnimationFrame(() => requestAnimationFrame(r))))")
                b.wait_for("document.body.classList.contains('tv') && "
                           "!document.getElementById('pager').hidden")
                first = b.evaluate(SHOWN)
                count = int(first["pager"].split(" / ")[1])
                self.assertEqual(first["pager"], f"1 / {count}")
                self.assertEqual(first["first"], today)
                self.assertEqual([c["name"] for c in first["cards"] if c["next"]], ["Концерт №1"])
                self.assertEqual(first["cards"][0]["until"], "сегодня")
                seen = set()
                for k in range(count):
                    shown = b.evaluate(SHOWN)
                    self.assertEqual(shown["pager"], f"{k + 1} / {count}")
                    self.assertTrue(shown["cards"], shown)
                    for c in shown["cards"]:
                        where = f"page {k + 1}: {c}"
                        self.assertGreaterEqual(c["left"], 0, where)
                        self.assertLessEqual(c["right"], shown["width"] + 0.5, where)
                        self.assertGreaterEqual(c["top"], shown["main"]["top"] - 0.5, where)
                        self.assertLessEqual(c["bottom"], shown["main"]["bottom"] + 0.5, where)
                        self.assertLessEqual(shown["main"]["bottom"], shown["height"], where)
                        seen.add(c["name"])
                    if any(c["name"] == tall for c in shown["cards"]):
                        self.assertEqual([c["name"] for c in shown["cards"]], [tall])
                        self.assertTrue(shown["cards"][0]["wide"])
                    self.assertEqual(shown["scroll"], shown["height"])
                    self.assertFalse(shown["notice"], f"page {k + 1}")
                    # A page's time moved on: the next one comes (at the page's next tick),
                    # one page a step however long the test took.
                    b.evaluate(f"window.wallClockOffset += {PAGE_MS}")
                    b.wait_for(f"document.getElementById('pager').textContent === "
                               f"'{(k + 1) % count + 1} / {count}'")
                self.assertEqual(seen, names(days))
                # Less room (a window made smaller): laid out again, on the same page.
                b.evaluate(f"window.wallClockOffset += {PAGE_MS}")
                b.wait_for(f"document.getElementById('pager').textContent === '2 / {count}'")
                b.call("Emulation.setDeviceMetricsOverride", session=b.session, width=width,
                       height=height - 100, deviceScaleFactor=1, mobile=False)
                b.wait_for(f"document.getElementById('pager').textContent.split(' / ')[1] !== "
                           f"'{count}'")
                self.assertEqual(b.evaluate(SHOWN)["pager"].split(" / ")[0], "2")

    def test_phone_scrolls(self):
        self.start(wallkit.long_schedule(days=60))
        b = self.open("/", 390, 844)
        shown = b.evaluate(SHOWN)
        self.assertFalse(shown["tv"])
        self.assertEqual(shown["pager"], "")
        self.assertGreater(shown["scroll"], 5 * shown["height"])
        self.assertEqual({c["name"] for c in shown["cards"]}, names(self.days))

    def test_numbers_filter_the_page_and_its_links(self):
        self.start()
        cases = [  # (the ?number= values, the performances shown)
            ([" КАЛИНКА "], {"Праздничный концерт", "Фестиваль «Русские узоры»",
                            "Ёлка для ветеранов"}),
            (["\u00a0барыня\u00a0"], {"Праздничный концерт"}),
            # Ё written as Е and a combining diaeresis; the past day's rehearsal is in the fold.
            (["ХОРОВОД «БЕРЕ\u0308ЗКА»"], {"Праздничный концерт", "Репетиция"}),
            (["Полька", "снежинки"], {"Фестиваль «Русские узоры»", "Утренник в детском саду №12"}),
            (["Вальс"], set()),
        ]
        for values, expected in cases:
            with self.subTest(values=values):
                query = urllib.parse.urlencode([("number", v) for v in values])
                b = self.open(f"/?{query}", 390, 844)
                got = b.evaluate("[...document.querySelectorAll('#days .perf h3')]"
                                 ".map((h) => h.textContent)")
                self.assertEqual(set(got), expected)
                if not expected:
                    self.assertIn("С выбранными номерами выступлений нет",
                                  b.evaluate("document.body.innerText"))
                links = b.evaluate("[document.getElementById('subscribe').href, "
                                   "document.getElementById('subscribe-http').href]")
                feed = urllib.parse.urlsplit(links[1])
                self.assertEqual(links[0], "webcal:" + links[1][len("http:"):])
                self.assertEqual(f"{feed.scheme}://{feed.netloc}{feed.path}",
                                 self.service.url + "/schedule.ics")
                self.assertEqual(urllib.parse.parse_qs(feed.query)["number"],
                                 [v.strip() for v in values])

        # Chosen in the page, remembered on the device.
        b = self.open("/", 390, 844)
        self.assertEqual(len(b.evaluate("[...document.querySelectorAll('#days .perf')]"
                                        ".map((p) => p)")), 6)
        b.evaluate("document.getElementById('picker').open = true; "
                   "document.querySelector('#choices input[value=\"Кадриль\"]').click()")
        b.wait_for("document.querySelectorAll('#days .perf').length === 1")
        b = self.open("/", 390, 844)
        self.assertEqual(b.evaluate("[...document.querySelectorAll('#days .perf h3')]"
                                    ".map((h) => h.textContent)"), ["Вечер народного танца"])
        self.assertIn("number=%D0%9A%D0%B0%D0%B4%D1%80%D0%B8%D0%BB%D1%8C",
                      b.evaluate("location.search + ' ' + document.getElementById('subscribe').href"))
        b.evaluate("document.getElementById('picker-reset').click()")
        b.wait_for("document.querySelectorAll('#days .perf').length === 6")

    def test_tv_qr_code_reads_as_the_pages_address(self):
        if not shutil.which("zbarimg"):
            self.fail("zbarimg is not installed (scripts/setup.sh)")
        self.start()
        b = self.open("/?number=Калинка", 1920, 1080)
        status = b.evaluate("fetch('qr.svg').then((r) => r.status)")
        if status == 404:
            self.skipTest("this build serves no /qr.svg")
        b.wait_for("document.getElementById('qr-img').complete && "
                   "document.getElementById('qr-img').naturalWidth > 0")
        shot = os.path.join(self.dir, "tv.png")
        b.screenshot(shot)
        out = subprocess.run(["zbarimg", "--quiet", "--raw", shot], capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), self.service.url + "/?" + urllib.parse.urlencode(
            {"number": "Калинка"}))

    def test_changes_show_without_reload_also_across_a_restart(self):
        self.start()
        b = self.open()
        b.wait_for("document.body.innerText.includes('Праздничный концерт')")
        # A mark that a reload would wipe.
        b.evaluate("window.stillTheSamePage = true; window.wallClockOffset = 0")
        b.wait_for("document.querySelector('#freshness').textContent.length > 0")

        self.days[1]["performances"][0]["name"] = "Концерт, переименованный вручную"
        wallkit.write_schedule(self.path, self.days)
        b.wait_for("document.body.innerText.includes('Концерт, переименованный вручную')")
        self.assertTrue(b.evaluate("window.stillTheSamePage === true"))

        # The service goes away: the page keeps what it shows, and once four import periods
        # passed without news it says that the schedule is not being updated.
        self.service.stop()
        b.wait_for("document.querySelector('#notice').hidden")
        b.evaluate("window.wallClockOffset = 61000")
        b.wait_for("document.querySelector('#notice').textContent.includes('не обновляется')")
        self.assertIn("Концерт, переименованный вручную", b.evaluate("document.body.innerText"))
        self.service.start()
        self.days[2]["performances"][0]["name"] = "Фестиваль после перезапуска"
        wallkit.write_schedule(self.path, self.days)
        b.wait_for("document.body.innerText.includes('Фестиваль после перезапуска')", timeout=60)
        b.wait_for("document.querySelector('#notice').hidden")
        self.assertTrue(b.evaluate("window.stillTheSamePage === true"))

    def test_a_changed_time_is_struck_through_and_an_added_performance_is_new(self):
        # No schedule before the first import: the sheet as first imported is the baseline.
        os.remove(self.path)
        today = wallkit.sheet_date(datetime.date.today())
        rows = [[today, "Новогодний концерт", "ДК «Мир»", "17:00", "18:00", "Калинка",
                 "белые платья"]]
        sheet = wallkit.Sheet(self.dir, rows)
        self.addCleanup(sheet.close)
        self.service = wallkit.Service(BINARY, self.dir, import_period_ms=1000).start()
        b = self.open()
        b.wait_for("document.body.innerText.includes('Новогодний концерт')")
        self.assertEqual(b.evaluate(MARKS), [
            {"name": "Новогодний концерт", "struck": [], "changed": [], "flag": None}])

        rows[0][3] = "16:30"
        rows.append(["", "Утренник", "ул. Садовая, 5", "9:00", "10:00", "Снежинки", ""])
        sheet.write(rows)
        b.wait_for("document.querySelector('.new-flag') !== null", timeout=60)
        self.assertEqual(b.evaluate(MARKS), [
            {"name": "Новогодний концерт", "struck": ["17:00"], "changed": ["16:30"],
             "flag": None},
            {"name": "Утренник", "struck": [], "changed": [], "flag": "новое"}])
        self.assertEqual(b.evaluate(
            "getComputedStyle(document.querySelector('del.was')).textDecorationLine"),
            "line-through")
        # A day later the page shows the schedule as it is, unmarked.
        b.evaluate("window.wallClockOffset = 24 * 3600 * 1000 + 5000")
        b.wait_for("!document.querySelector('#days del, #days .new-flag')")
        self.assertIn("16:30", b.evaluate("document.getElementById('days').textContent"))

    def test_notice_comes_after_four_import_periods(self):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", 18089))
            except OSError:
                self.skipTest("port 18089 (this build's sheet) is in use")
        today = datetime.date.today()
        sheet = FakeSheet(f"ДАТА,НАЗВАНИЕ\n{today.day} {MONTHS[today.month - 1]},"
                          f"Концерт из таблицы\n")
        try:
            # An hour-old file before any import ran: no notice.
            old = time.time() - 3600
            os.utime(self.path, (old, old))
            self.start()
            b = self.open()
            b.evaluate("window.wallClockOffset = 0")
            self.assertTrue(b.evaluate("document.querySelector('#notice').hidden"))
            # The first cycle, 15 s after the start, imports; the next ones fail.
            b.wait_for("document.getElementById('days').textContent.includes('Концерт из таблицы')",
                       timeout=60)
            imported = os.stat(self.path).st_mtime
            notice = "document.querySelector('#notice')"

            def age(seconds):
                b.evaluate(f"window.wallClockOffset = {(imported + seconds - time.time()) * 1000}")

            age(61)
            text = b.wait_for(f"!{notice}.hidden && {notice}.textContent")
            self.assertEqual(text, "Расписание не обновляется с " +
                             datetime.datetime.fromtimestamp(imported).strftime("%H:%M"))
            for seconds in (30, 58):
                age(seconds)
                b.wait_for(f"{notice}.hidden")
                time.sleep(2.2)  # two of the page's ticks, which would show it
                self.assertTrue(b.evaluate(f"{notice}.hidden"), seconds)
            age(62)
            b.wait_for(f"!{notice}.hidden")
            self.assertGreaterEqual(len(sheet.served), 1)
        finally:
            sheet.close()

    def test_another_origin_reads_the_schedule(self):
        self.start()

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
