#!/usr/bin/env python3
"""The keeper's page /check in headless Chromium, against the built service and a sheet served
where this build looks for it (127.0.0.1:18089).

  check_browser_test.py BINARY

- A date cell that the date parser rejects: the page, without its script, says the import failed
  and why, with the cell's row, column and text where the import reports them.
- The keeper fixes the cell: the open page shows the good import without a reload.
- The wall links the page.
"""

import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wallkit  # noqa: E402

BINARY = None
HEADER = "ДАТА,НАЗВАНИЕ,МЕСТО\n"
GOOD_ROW = "15 марта,Концерт,ДК «Юбилейный»\n"


# What the page's content says, as the keeper reads it.
SHOWN = """(() => {
  const main = document.getElementById('check');
  const row = main.querySelector('.result .cells tbody td');
  return {result: main.dataset.result, text: main.innerText,
          cell: row ? [...row.parentElement.children].map((td) => td.textContent) : null};
})()"""


class CheckPageInBrowser(unittest.TestCase):
    def setUp(self):
        self.assertTrue(wallkit.find_chromium(), "chromium is not installed (scripts/setup.sh)")
        self.dir = tempfile.mkdtemp(prefix="check-browser-")
        try:
            self.sheet = wallkit.Sheet(self.dir, [])
        except RuntimeError:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.skipTest(f"port {wallkit.Sheet.ORIGIN_PORT} (this build's sheet) is in use")
        self.sheet.write_csv(HEADER + GOOD_ROW + "31 мартобря,Ёлка,Парк\n")
        self.service = wallkit.Service(BINARY, self.dir).start()
        self.browser = wallkit.Browser("--accept-lang=ru-RU,ru")

    def tearDown(self):
        self.browser.close()
        ended = self.service.proc.poll() is not None
        log = self.service.stderr()
        self.service.stop()
        self.sheet.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        if ended:
            self.fail(f"the service ended by itself:\n{log}")

    def without_script(self, url):
        """Opens `url` in a new tab that runs no script of the page's own."""
        b = self.browser
        if getattr(b, "target", None):
            b.call("Target.closeTarget", targetId=b.target)
        b.target = b.call("Target.createTarget", url="about:blank")["targetId"]
        b.session = b.call("Target.attachToTarget", targetId=b.target, flatten=True)["sessionId"]
        b.call("Emulation.setScriptExecutionDisabled", session=b.session, value=True)
        b.call("Page.navigate", session=b.session, url=url)
        b.wait_for("location.href !== 'about:blank' && document.readyState === 'complete'")
        return b

    def wait_for_result(self, result, timeout=60):
        deadline = time.monotonic() + timeout
        marker = f'data-result="{result}"'
        while time.monotonic() < deadline:
            with urllib.request.urlopen(self.service.url + "/check") as r:
                if marker in r.read().decode():
                    return
            time.sleep(0.2)
        self.fail(f"/check never showed {marker}")

    def test_bad_date_cell_then_its_fix_live(self):
        url = self.service.url
        with urllib.request.urlopen(url + "/") as r:
            self.assertIn('<a href="check">Проверка таблицы</a>', r.read().decode())

        # The first cycle, 15 s after the start, fails on the date. Without its script the page
        # tells it.
        self.wait_for_result("failed")
        b = self.without_script(url + "/check")
        plain = b.evaluate(SHOWN)
        self.assertEqual(plain["result"], "failed")
        self.assertIn("Последний импорт не удался", plain["text"])
        self.assertIn("Неизвестный месяц: мартобря", plain["text"])
        self.assertIn("Исправьте", plain["text"])
        # The header row is row 1: the bad date is in row 3.
        self.assertEqual(plain["cell"], ["3", "«ДАТА»", "«31 мартобря»"])

        # With its script, the open page follows the keeper's fix without a reload.
        b = self.browser.open(url + "/check")
        self.assertEqual(b.evaluate(SHOWN)["result"], "failed")
        b.evaluate("window.notReloaded = true")
        self.sheet.write_csv(HEADER + GOOD_ROW + "31 марта,Ёлка,Парк\n")
        b.wait_for("document.getElementById('check').dataset.result === 'ok'", timeout=60)
        fixed = b.evaluate(SHOWN)
        self.assertTrue(b.evaluate("window.notReloaded === true"))
        self.assertIn("Последний импорт прошёл успешно", fixed["text"])
        self.assertNotIn("мартобря", fixed["text"])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
