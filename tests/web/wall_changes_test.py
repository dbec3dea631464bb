#!/usr/bin/env python3
"""What changed, as the built service tells it after the keeper edits the sheet, read by the
programs people use: Debian's python3-feedparser reads /changes.atom, python3-icalendar reads
/schedule.ics.

  wall_changes_test.py BINARY

The service imports a fake sheet every second. The first import only sets the baseline; an edit
then gives one change set: on /changes.json, as an Atom entry whose title people read and whose
content lists every change (names with "&" and "<" intact), on /events as a "changes" event, and
in the calendar as a SEQUENCE that grows with each edit of the event, with its LAST-MODIFIED.
"""

import datetime
import json
import os
import sys
import tempfile
import time
import unittest
import urllib.request

import feedparser
import icalendar

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wallkit  # noqa: E402

BINARY = None
CONCERT = "Новогодний концерт"
ROCK = "Рок & <ролл>"


def get(url, headers=None):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}),
                                timeout=30) as r:
        return r.headers, r.read()


class ChangesOfTheSheet(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wall-changes-")
        today = wallkit.sheet_date(datetime.date.today())
        self.rows = [
            [today, CONCERT, "ДК «Мир»", "17:00", "18:00", "Калинка, Барыня", "белые платья"],
            ["", ROCK, "Зал <1>", "12:00", "13:00", "Кадриль", ""],
            ["", "Репетиция", "Зал №3", "", "19:00", "", ""],
        ]
        self.sheet = wallkit.Sheet(self.dir, self.rows)
        self.service = wallkit.Service(BINARY, self.dir, import_period_ms=1000).start()
        self.url = self.service.url

    def tearDown(self):
        self.service.stop()
        self.sheet.close()

    def wait_for_version(self, version, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                _, body = get(self.url + "/changes.json")
                changes = json.loads(body)
                if changes["version"] >= version:
                    return changes
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.fail(f"no change set {version}: {self.service.stderr()}")
            time.sleep(0.1)

    def wait_for_schedule(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                _, body = get(self.url + "/schedule.json")
                if json.loads(body)["days"]:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.fail(f"the sheet was never imported: {self.service.stderr()}")
            time.sleep(0.1)

    def events(self):
        ics = icalendar.Calendar.from_ical(get(self.url + "/schedule.ics")[1])
        return {str(e["SUMMARY"]): e for e in ics.walk("VEVENT")}

    def test_an_edit_shows_in_the_feeds_the_events_and_the_calendar(self):
        self.wait_for_schedule()
        self.assertEqual(self.wait_for_version(0), {"version": 0, "sets": []})
        # Nothing revised yet: no event claims a revision.
        for name, event in self.events().items():
            self.assertIsNone(event.get("SEQUENCE"), name)
            self.assertIsNone(event.get("LAST-MODIFIED"), name)

        stream = urllib.request.urlopen(self.url + "/events", timeout=30)
        self.rows[0][3] = "16:30"
        self.rows[1][4] = "13:30"
        self.rows.append(["", "Утренник", "ул. Садовая, 5", "9:00", "10:00", "Снежинки", ""])
        self.sheet.write(self.rows)
        changes = self.wait_for_version(1)

        # The event stream tells it, as the page needs it.
        while True:
            line = stream.readline().decode()
            self.assertTrue(line, "the stream ended")
            if line == "event: changes\n":
                data = json.loads(stream.readline().decode().removeprefix("data: "))
                if data["version"] == 1:
                    break
        stream.close()
        self.assertEqual([s["id"] for s in data["sets"]], [1])

        first = changes["sets"][0]
        self.assertEqual([(c["kind"], c["performance"]["name"]) for c in first["changes"]],
                         [("changed", CONCERT), ("changed", ROCK), ("added", "Утренник")])
        self.assertEqual(first["changes"][0]["fields"],
                         [{"field": "timeCollection", "before": "17:00", "after": "16:30"}])

        headers, _ = get(self.url + "/changes.atom")
        self.assertEqual(headers["Content-Type"], "application/atom+xml")
        feed = feedparser.parse(self.url + "/changes.atom")
        self.assertFalse(feed.bozo, feed.get("bozo_exception"))
        self.assertEqual(feed.version, "atom10")
        self.assertEqual(feed.feed.title, "Расписание — изменения")
        self.assertEqual(feed.feed.id, self.url + "/changes.atom")
        self.assertEqual(feed.feed.author, "Расписание")
        self.assertEqual(feed.feed.link, self.url + "/")
        self.assertEqual(len(feed.entries), 1)
        entry = feed.entries[0]
        self.assertEqual(entry.title, f"{CONCERT}: сбор 17:00 → 16:30 и ещё 2 изменения")
        self.assertTrue(entry.id.startswith(self.url + "/changes.atom#1-"), entry.id)
        self.assertIsNotNone(entry.updated_parsed)
        html = entry.content[0].value
        self.assertIn("сбор <del>17:00</del> → 16:30", html)
        self.assertIn("<b>Рок &amp; &lt;ролл&gt;</b>", html)
        self.assertIn("Зал &lt;1&gt;: начало <del>13:00</del> → 13:30", html)
        self.assertIn("<b>Утренник</b>", html)
        # A reader that has it asks again with its tags and gets 304.
        again = feedparser.parse(self.url + "/changes.atom", etag=feed.etag,
                                 modified=feed.modified)
        self.assertEqual(again.status, 304)

        events = self.events()
        self.assertEqual(events[CONCERT].decoded("SEQUENCE"), 1)
        self.assertEqual(events[CONCERT].decoded("LAST-MODIFIED").utcoffset(),
                         datetime.timedelta(0))
        self.assertIsNone(events["Репетиция"].get("SEQUENCE"))

        # Another edit of the same event: its sequence grows, a second entry comes first.
        self.rows[0][3] = "16:00"
        self.sheet.write(self.rows)
        self.wait_for_version(2)
        events = self.events()
        self.assertEqual(events[CONCERT].decoded("SEQUENCE"), 2)
        self.assertEqual(events[ROCK].decoded("SEQUENCE"), 1)
        feed = feedparser.parse(self.url + "/changes.atom")
        self.assertFalse(feed.bozo, feed.get("bozo_exception"))
        self.assertEqual([e.title for e in feed.entries],
                         [f"{CONCERT}: сбор 16:30 → 16:00",
                          f"{CONCERT}: сбор 17:00 → 16:30 и ещё 2 изменения"])
        self.assertEqual(len({e.id for e in feed.entries}), 2)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
