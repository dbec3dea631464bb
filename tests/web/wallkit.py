"""Helpers for driving the wall in a real browser: a sample schedule around today, the built
service with its web listener, and headless Chromium spoken to over the DevTools protocol on a
pipe (no debugging port is opened).

Also the sheet, served where the local build fetches it, for tests that edit it between imports.

Used by wall_browser_test.py, wall_changes_test.py and scripts/wall_screenshots.py.
"""

import datetime
import fcntl
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# Flags that keep Chromium off the network beyond the pages it is given.
CHROMIUM_FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--hide-scrollbars", "--mute-audio",
    # Small /dev/shm in containers would crash its renderers.
    "--disable-dev-shm-usage",
]


def find_chromium():
    """Chromium on PATH, or the one CHROMIUM names."""
    return os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which(
        "chromium-browser")


def chromium_command(user_data_dir, *args):
    cmd = [find_chromium(), *CHROMIUM_FLAGS, f"--user-data-dir={user_data_dir}"]
    # Chromium's sandbox cannot start as root; everyone else keeps it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd + list(args)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def local_midnight(day):
    """RFC 3339 text of local midnight on `day`, as the service writes its dates."""
    t = datetime.datetime(day.year, day.month, day.day).astimezone()
    text = t.isoformat(timespec="seconds")
    return text[:-6] + "Z" if t.utcoffset() == datetime.timedelta(0) else text


def performance(name, place, gathering, start, numbers, costumes):
    return {"time_collection": gathering, "time_start": start, "place": place, "name": name,
            "numbers": [{"name": n} for n in numbers], "costumes": costumes}


def sample_schedule(today=None):
    """An ensemble's fortnight around `today`: a day past, today, tomorrow and later days."""
    today = today or datetime.date.today()
    d = lambda n: local_midnight(today + datetime.timedelta(days=n))
    return [
        {"date": d(-2), "performances": [
            performance("Репетиция", "Зал №3", "", "18ч", ["Хоровод «Берёзка»"],
                        "репетиционная форма")]},
        {"date": d(0), "performances": [
            performance("Праздничный концерт", "ДК «Юбилейный», большой зал", "16:30",
                        "18:00", ["Калинка", "Хоровод «Берёзка»", " Барыня"],
                        "красные сарафаны, кокошники"),
            performance("Вечер народного танца", "Городской парк, летняя сцена", "19:30",
                        "в 20:15", ["Кадриль", "Яблочко"], "синие рубахи\nчёрные брюки")]},
        {"date": d(1), "performances": [
            performance("Фестиваль «Русские узоры»", "Набережная, сцена «Парус»", "11:00",
                        "12.30", ["Полька", "Русский перепляс", "Калинка"],
                        "белые рубахи, красные пояса")]},
        {"date": d(4), "performances": [
            performance("Утренник в детском саду №12", "ул. Садовая, 5", "9:00", "10:00",
                        ["Снежинки"], "белые платья"),
            performance("Ёлка для ветеранов", "Дом ветеранов, актовый зал", "15:00", "16-00",
                        ["Зимняя сказка", "Калинка"], "красные сарафаны, валенки")]},
    ]


PLACES = ["ДК «Юбилейный», большой зал", "Городской парк, летняя сцена", "Набережная",
          "Филармония, малый зал", "Школа искусств №2", "Площадь Победы"]
NUMBERS = ["Калинка", "Барыня", "Кадриль", "Яблочко", "Полька", "Хоровод «Берёзка»",
           "Русский перепляс", "Снежинки", "Зимняя сказка", "Гжель", "Тройка", "Матрёшки",
           "Самовар", "Коробейники", "Валенки", "Сибирская плясовая"]


def long_schedule(today=None, days=60):
    """`days` days from `today`, most with one to three performances, each named uniquely; today's
    has no start time (so that it stays the next one all day), and one on the fifth day lists
    more numbers than any screen holds."""
    today = today or datetime.date.today()
    rnd = random.Random(21)
    out = []
    serial = 0
    for n in range(days):
        if n and rnd.random() < 0.3:
            continue
        perfs = []
        for _ in range(1 if n == 0 else rnd.randint(1, 3)):
            serial += 1
            numbers = rnd.sample(NUMBERS, rnd.randint(1, 7))
            if n == 4 and not perfs:
                numbers = [f"{NUMBERS[i % len(NUMBERS)]} ({i // len(NUMBERS) + 1})"
                           for i in range(70)]
            perfs.append(performance(
                f"Концерт №{serial}", rnd.choice(PLACES), "" if n == 0 else "17:00",
                "по договорённости" if n == 0 else f"{rnd.randint(10, 20)}:{rnd.choice(['00', '30'])}",
                numbers, rnd.choice(["красные сарафаны", "синие рубахи, чёрные брюки", ""])))
        out.append({"date": local_midnight(today + datetime.timedelta(days=n)),
                    "performances": perfs})
    return out


def write_schedule(path, days):
    """Replaces the file whole, as the service's own saves do."""
    tmp = path + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(days, f, ensure_ascii=False, separators=(",", ":"))
    os.replace(tmp, path)


# The sheet's columns as the keeper writes them.
SHEET_HEADER = ("ДАТА,день недели,НАЗВАНИЕ,МЕСТО,время СБОРА (для концерта),время НАЧАЛА,"
                "ЧТО ТАНЦУЕМ,КОСТЮМЫ")
MONTHS = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа",
          "сентября", "октября", "ноября", "декабря"]


def sheet_date(day):
    """`day` as the keeper writes it: «8 марта»."""
    return f"{day.day} {MONTHS[day.month - 1]}"


def sheet_row(date, name, place, gathering, start, numbers, costumes):
    cells = [date, "", name, place, gathering, start, numbers, costumes]
    return ",".join('"' + c.replace('"', '""') + '"' for c in cells)


class Sheet:
    """The spreadsheet service where the local build looks for it (tests/support/fake_sheets.py
    on 127.0.0.1:18089), serving a CSV file that it reads afresh for every export."""

    ORIGIN_PORT = 18089

    def __init__(self, directory, rows):
        self.path = os.path.join(directory, "sheet.csv")
        self.write(rows)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                              "fake_sheets.py")
        self.proc = subprocess.Popen(
            [sys.executable, script, "--port", str(self.ORIGIN_PORT), "--csv", self.path],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # Its first line is its port, once it listens.
        if not self.proc.stdout.readline().strip():
            raise RuntimeError("the fake spreadsheet service did not start")

    def write(self, rows):
        """Replaces the sheet: the header and `rows` (lists of cells, see sheet_row)."""
        self.write_csv("\n".join([SHEET_HEADER] + [sheet_row(*r) for r in rows]) + "\n")

    def write_csv(self, text):
        """Replaces the sheet with the CSV `text` as it stands."""
        tmp = self.path + ".new"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, self.path)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Service:
    """The built service with its web listener on a free loopback port."""

    def __init__(self, binary, directory, port=None, import_period_ms=15000):
        self.binary = binary
        self.directory = directory
        self.import_period_ms = import_period_ms
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = None
        self.log = os.path.join(directory, "stderr.log")

    def start(self, timeout=30):
        # The page is seen at the service's own pace unless a test asks for another: an import
        # every 15 s, not the test build's.
        env = dict(os.environ, SCHEDULE_FILENAME=os.path.join(self.directory, "schedule.json"),
                   STAGE_WALL_WEB_ADDR=f"127.0.0.1:{self.port}",
                   STAGE_WALL_TEST_IMPORT_PERIOD_MS=str(self.import_period_ms))
        self.err = open(self.log, "ab")
        self.proc = subprocess.Popen([self.binary], cwd=self.directory, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"service ended: {self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"web listener did not open: {self.stderr()}")

    def stderr(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.err.close()
        self.proc = None


class Browser:
    """Headless Chromium driven over --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self, *args):
        self.profile = tempfile.mkdtemp(prefix="wall-chromium-")
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()

        def pipes_at_3_and_4():
            # Move both ends out of the way first, so that neither lands on the other's target.
            a = fcntl.fcntl(to_chrome_r, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(from_chrome_w, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(
            chromium_command(self.profile, "--remote-debugging-pipe", *args, "about:blank"),
            pass_fds=(3, 4), preexec_fn=pipes_at_3_and_4, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._next = 0
        self._buffer = b""
        self.session = None

    def call(self, method, session=None, timeout=30, **params):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            for reply in self._messages(deadline):
                if reply.get("id") == self._next:
                    if "error" in reply:
                        raise RuntimeError(f"{method}: {reply['error']}")
                    return reply.get("result", {})

    def _messages(self, deadline):
        import select
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer from Chromium")
        ready, _, _ = select.select([self._from_chrome], [], [], left)
        if not ready:
            raise TimeoutError("no answer from Chromium")
        chunk = os.read(self._from_chrome, 1 << 16)
        if not chunk:
            raise RuntimeError("Chromium closed its pipe")
        self._buffer += chunk
        *complete, self._buffer = self._buffer.split(b"\0")
        return [json.loads(m) for m in complete if m]

    def open(self, url, width=None, height=None, color_scheme=None):
        """Opens `url` in a new tab, with a viewport of `width` x `height` CSS pixels and the
        preferred `color_scheme` ("dark", "light") when given, and makes it the tab that
        evaluate() runs in."""
        # The tab before goes: each open page holds an event stream, and the browser opens only
        # six connections to one host.
        if getattr(self, "target", None):
            self.call("Target.closeTarget", targetId=self.target)
        target = self.target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target,
                                 flatten=True)["sessionId"]
        if width:
            self.call("Emulation.setDeviceMetricsOverride", session=self.session, width=width,
                      height=height, deviceScaleFactor=1, mobile=False)
        if color_scheme:
            self.call("Emulation.setEmulatedMedia", session=self.session,
                      features=[{"name": "prefers-color-scheme", "value": color_scheme}])
        self.call("Page.navigate", session=self.session, url=url)
        # The tab starts on about:blank: wait until the page itself has loaded.
        self.wait_for("location.href !== 'about:blank' && document.readyState === 'complete'")
        return self

    def evaluate(self, expression, timeout=30):
        result = self.call("Runtime.evaluate", session=self.session, timeout=timeout,
                           expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, path):
        """Writes what the tab shows as PNG."""
        import base64
        data = self.call("Page.captureScreenshot", session=self.session, format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def wait_for(self, expression, timeout=30):
        """Evaluates `expression` until it is truthy; returns its value. While the page loads the
        expression may throw (no body yet): that counts as not yet."""
        deadline = time.monotonic() + timeout
        guarded = f"(() => {{ try {{ return ({expression}); }} catch (e) {{ return null; }} }})()"
        while True:
            try:
                value = self.evaluate(guarded)
            except RuntimeError as e:
                # The document changed under the call (a navigation in progress).
                if "context" not in str(e):
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"never true: {expression}")
            time.sleep(0.05)

    def close(self):
        try:
            os.close(self._to_chrome)
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._from_chrome)
        shutil.rmtree(self.profile, ignore_errors=True)


def dump_dom(url, *args, timeout=60):
    """The DOM of `url` after its scripts ran, as headless Chromium prints it."""
    profile = tempfile.mkdtemp(prefix="wall-chromium-")
    try:
        out = subprocess.run(chromium_command(profile, *args, "--dump-dom", url),
                             capture_output=True, timeout=timeout, check=True)
        return out.stdout.decode("utf-8")
    finally:
        shutil.rmtree(profile, ignore_errors=True)
