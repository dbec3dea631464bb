#!/usr/bin/env python3
"""/schedule.ics of the built service, read by Debian's python3-icalendar.

  wall_calendar_test.py BINARY

The service runs on Moscow time. A table of start-time texts gives timed events (in UTC) or
all-day ones; a gathering time that reads as a time of day starts the event, which ends a set
length after the start time; text with the characters that iCalendar escapes, and text long
enough to be folded, comes back whole, names and places without their outer blanks; UIDs are
unique and follow the date, the name and the place; the calendar has its set name; ?number=
keeps the performances with those numbers.
"""

import datetime
import os
import sys
import tempfile
import unittest
import urllib.parse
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
        for name in ("STAGE_WALL_TITLE", "STAGE_WALL_EVENT_MINUTES"):
            os.environ.pop(name, None)

    def feed(self, days, query=""):
        wallkit.write_schedule(self.path, days)
        if not self.service.proc:
            self.service.start()
        with urllib.request.urlopen(self.service.url + "/schedule.ics" + query, timeout=30) as r:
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
                    self.assertEqual(event.decoded("DTEND"),
                                     expected + datetime.timedelta(minutes=120))

    def test_fields_escaping_folding_and_uids(self):
        long_place = "Дворец культуры «Мир», зал «Россия»; вход с улицы Садовой, " * 4
        a = wallkit.performance(" Концерт, часть 1; вечер\\танца\u00a0", long_place + "  ", "17:00",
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
        self.assertEqual(str(first["LOCATION"]), long_place.strip())
        self.assertEqual(str(first["DESCRIPTION"]),
                         f"Сбор: 17:00\nНачало: 18:00\nМесто: {long_place.strip()}\n"
                         "Номера: Калинка, Барыня\nКостюмы: красные сарафаны\nкокошники")
        uids = [str(e["UID"]) for e in events]
        self.assertEqual(len(set(uids)), 3)

        # Other fields change: the same UID, so calendars update the event.
        a["costumes"] = "синие"
        a["time_start"] = "19:00"
        again = self.feed([day("2025-03-08T00:00:00+03:00", [a, b])]).walk("VEVENT")
        self.assertEqual(str(again[0]["UID"]), uids[0])
        # Dancers come at the gathering time; two hours after the curtain it ends.
        self.assertEqual(again[0].decoded("DTSTART"),
                         datetime.datetime(2025, 3, 8, 14, 0, tzinfo=UTC))
        self.assertEqual(again[0].decoded("DTEND"),
                         datetime.datetime(2025, 3, 8, 18, 0, tzinfo=UTC))

    def test_gathering_length_and_name(self):
        os.environ["STAGE_WALL_TITLE"] = "Чайки: расписание"
        os.environ["STAGE_WALL_EVENT_MINUTES"] = "90"
        performances = [
            wallkit.performance("Оба", "ДК", "сбор в 17.15", "18:00", [], ""),
            wallkit.performance("Только сбор", "ДК", "17:00", "после концерта", [], ""),
            wallkit.performance("Ничего", "ДК", "заранее", "вечером", [], ""),
        ]
        cal = self.feed([day("2025-03-08T00:00:00+03:00", performances)])
        self.assertEqual(str(cal["X-WR-CALNAME"]), "Чайки: расписание")
        self.assertEqual(str(cal["NAME"]), "Чайки: расписание")
        self.assertEqual(str(cal["REFRESH-INTERVAL"].to_ical(), "ascii"), "PT15M")
        got = [(e.decoded("DTSTART"), e.decoded("DTEND")) for e in cal.walk("VEVENT")]
        moscow = lambda h, m: datetime.datetime(2025, 3, 8, h - 3, m, tzinfo=UTC)  # noqa: E731
        self.assertEqual(got, [
            (moscow(17, 15), moscow(19, 30)),
            (moscow(17, 0), moscow(18, 30)),
            (datetime.date(2025, 3, 8), datetime.date(2025, 3, 9)),
        ])

    def test_numbers_chosen(self):
        performances = [
            wallkit.performance("Первый", "ДК", "", "18:00", ["Калинка", "Барыня"], ""),
            wallkit.performance("Второй", "ДК", "", "19:00", [" Straße "], ""),
            wallkit.performance("Третий", "ДК", "", "20:00", [], ""),
        ]
        days = [day("2025-03-08T00:00:00+03:00", performances),
                day("2025-03-09T00:00:00+03:00", performances[2:])]
        cases = [
            ([], ["Первый", "Второй", "Третий", "Третий"]),
            (["  КАЛИНКА "], ["Первый"]),
            (["strasse"], ["Второй"]),
            (["барыня", "STRASSE"], ["Первый", "Второй"]),
            (["Лебедь"], []),
        ]
        for numbers, names in cases:
            with self.subTest(numbers=numbers):
                query = "?" + urllib.parse.urlencode([("number", n) for n in numbers]) \
                    if numbers else ""
                cal = self.feed(days, query)
                self.assertEqual([str(e["SUMMARY"]) for e in cal.walk("VEVENT")], names)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
