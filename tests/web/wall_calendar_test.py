#!/usr/bin/env python3
"""/schedule.ics of the built service, read by Debian's python3-icalendar.

  wall_calendar_test.py BINARY

The service runs on Moscow time. A table of start-time texts gives timed events (in UTC) or
all-day ones; text with the characters that iCalendar escapes, and text long enough to be folded,
comes back whole; UIDs are unique and follow the date, the name and the place.
"""

import datetime
import os
import sys
import tempfile
import unittest
import urllib.request

import icalendar

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wallkit  # noqa: E402

BINARY = None
UTC = datetime.timezone.utc

# Start-time text -> the start in UTC on 8 March 2025 (Moscow is UTC+3), or None for all-day.
START_TIMES = [
    ("18:30", (15, 30)),
    ("18.30", (15, 30)),
    ("18-30", (15, 30)),
    ("в 18:30", (15, 30)),
    ("18ч", (15, 0)),
    ("9:05", (6, 5)),
    ("начало в 10.00, сбор раньше", (7, 0)),
    ("0:15", (-3, 15)),  # 00:15 in Moscow is 21:15 UTC the day before
    ("", None),
    ("вечером", None),
    ("25:00", None),
    ("08.03.2025", None),
]


def day(date_text, performances):
    return {"date": date_text, "performances": performances}


class CalendarFeed(unittest.TestCase):
    def setUp(self):
        os.environ["TZ"] = "Europe/Moscow"
        self.dir = tempfile.mkdtemp(prefix="wall-ics-")
        self.path = os.path.join(self.dir, "schedule.json")
        self.service = wallkit.Service(BINARY, self.dir)

    def tearDown(self):
        self.service.stop()

    def feed(self, days):
        wallkit.write_schedule(self.path, days)
        if not self.service.proc:
            self.service.start()
        with urllib.request.urlopen(self.service.url + "/schedule.ics", timeout=30) as r:
            self.assertEqual(r.headers["Content-Type"], "text/calendar; charset=utf-8")
            raw = r.read()
        for line in raw.split(b"\r\n"):
            self.assertLessEqual(len(line), 75, line)
        return icalendar.Calendar.from_ical(raw)

    def test_start_times(self):
        performances = [wallkit.performance(f"Выступление {i}", "ДК", "", text, [], "")
                        for i, (text, _) in enumerate(START_TIMES)]
        cal = self.feed([day("2025-03-08T00:00:00+03:00", performances)])
        events = cal.walk("VEVENT")
        self.assertEqual(len(events), len(START_TIMES))
        for event, (text, want) in zip(events, START_TIMES):
            with self.subTest(text=text):
                start = event.decoded("DTSTART")
                if want is None:
                    self.assertEqual(start, datetime.date(2025, 3, 8))
                    self.assertEqual(event.decoded("DTEND"), datetime.date(2025, 3, 9))
                else:
                    hour, minute = want
                    expected = datetime.datetime(2025, 3, 8, 0, minute, tzinfo=UTC) + \
                        datetime.timedelta(hours=hour)
                    self.assertEqual(start, expected)

    def test_fields_escaping_folding_and_uids(self):
        long_place = "Дворец культуры «Мир», зал «Россия»; вход с улицы Садовой, " * 4
        a = wallkit.performance("Концерт, часть 1; вечер\\танца", long_place, "17:00",
                                "18:00", ["Калинка", "Барыня"], "красные сарафаны\nкокошники")
        b = wallkit.performance("Концерт", "ДК", "", "", [], "")
        cal = self.feed([day("2025-03-08T00:00:00+03:00", [a, b]),
                         day("2025-03-08T00:00:00+03:00", [b]),
                         day("0001-01-01T00:00:00Z", [b])])  # no date: no event
        self.assertEqual(str(cal["VERSION"]), "2.0")
        events = cal.walk("VEVENT")
        self.assertEqual(len(events), 3)
        first = events[0]
        self.assertEqual(str(first["SUMMARY"]), "Концерт, часть 1; вечер\\танца")
        self.assertEqual(str(first["LOCATION"]), long_place)
        self.assertEqual(str(first["DESCRIPTION"]),
                         "Сбор: 17:00\nНачало: 18:00\nНомера:\n– Калинка\n– Барыня\n"
                         "Костюмы: красные сарафаны\nкокошники")
        uids = [str(e["UID"]) for e in events]
        self.assertEqual(len(set(uids)), 3)

        # Other fields change: the same UID, so calendars update the event.
        a["costumes"] = "синие"
        a["time_start"] = "19:00"
        again = self.feed([day("2025-03-08T00:00:00+03:00", [a, b])]).walk("VEVENT")
        self.assertEqual(str(again[0]["UID"]), uids[0])
        self.assertEqual(again[0].decoded("DTSTART"),
                         datetime.datetime(2025, 3, 8, 16, 0, tzinfo=UTC))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
