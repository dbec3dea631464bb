#!/usr/bin/env python3
"""Makes the wall's screenshots in docs/: a 1920x1080 TV (dark) and a 390x844 phone (light).

  scripts/wall_screenshots.py [BINARY]

Runs the built service (default build/cmd/stage_wall/stage_wall_localsheet, which never reaches
the real spreadsheet service) on a sample fortnight around today, on Moscow time, with its web
listener on a free loopback port, and photographs its page with headless Chromium. The service
takes its fixed ports 8080 and 8090 while it runs.
"""

import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import wallkit  # noqa: E402


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build", "cmd", "stage_wall", "stage_wall_localsheet"))
    if not wallkit.find_chromium():
        sys.exit("chromium is not installed (scripts/setup.sh installs it)")
    os.environ["TZ"] = "Europe/Moscow"
    time.tzset()
    directory = tempfile.mkdtemp(prefix="wall-screenshots-")
    wallkit.write_schedule(os.path.join(directory, "schedule.json"), wallkit.sample_schedule())
    service = wallkit.Service(binary, directory).start()
    try:
        ru = "--accept-lang=ru-RU,ru"
        shots = [("wall-tv.png", 1920, 1080, ["--force-dark-mode"]),
                 ("wall-phone.png", 390, 844, [])]
        for name, width, height, extra in shots:
            path = os.path.join(ROOT, "docs", name)
            wallkit.screenshot(service.url + "/", path, width, height, ru, *extra)
            print(path)
    finally:
        service.stop()


if __name__ == "__main__":
    main()
