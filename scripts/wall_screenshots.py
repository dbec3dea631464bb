#!/usr/bin/env python3
"""Makes the wall's screenshots in docs/: a 1920x1080 TV (dark) paging through two months of
performances, and a 390x844 phone (light) showing one number's performances (?number=Калинка).

  scripts/wall_screenshots.py [BINARY]

Runs the built service (default build/cmd/stage_wall/stage_wall_localsheet, which never reaches
the real spreadsheet service) on Moscow time, with its web listener on a free loopback port, and
photographs its page in headless Chromium over the DevTools protocol, as the browser tests see
it. The service takes its fixed ports 8080 and 8090 while it runs.
"""

import os
import shutil
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
import wallkit  # noqa: E402

# Laid out with its fonts loaded, and again after any change of room that brought.
SETTLED = ("document.fonts.ready.then(() => new Promise((r) => "
           "requestAnimationFrame(() => requestAnimationFrame(r))))")


def shoot(binary, days, path, query, width, height, scheme, ready):
    directory = tempfile.mkdtemp(prefix="wall-screenshots-")
    wallkit.write_schedule(os.path.join(directory, "schedule.json"), days)
    service = wallkit.Service(binary, directory).start()
    browser = wallkit.Browser("--accept-lang=ru-RU,ru")
    try:
        browser.open(service.url + "/" + query, width, height, scheme)
        browser.wait_for(ready)
        browser.evaluate(SETTLED)
        browser.screenshot(path)
    finally:
        browser.close()
        service.stop()
        shutil.rmtree(directory, ignore_errors=True)
    print(path)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "build", "cmd", "stage_wall", "stage_wall_localsheet"))
    if not wallkit.find_chromium():
        sys.exit("chromium is not installed (scripts/setup.sh installs it)")
    os.environ["TZ"] = "Europe/Moscow"
    time.tzset()
    docs = os.path.join(ROOT, "docs")
    shoot(binary, wallkit.long_schedule(days=60), os.path.join(docs, "wall-tv.png"), "",
          1920, 1080, "dark",
          "document.body.classList.contains('tv') && !document.getElementById('pager').hidden")
    shoot(binary, wallkit.sample_schedule(), os.path.join(docs, "wall-phone.png"),
          "?" + urllib.parse.urlencode({"number": "Калинка"}), 390, 844, "light",
          "document.querySelectorAll('#days .perf').length > 0")


if __name__ == "__main__":
    main()
