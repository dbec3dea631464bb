#!/usr/bin/env python3
"""Runs scripts/demo.sh for one import cycle, as a user would, and stops it with Ctrl-C (SIGINT to
its process group).

Checks that GET /schedule holds the bundled sheet's days and performances, decoded as the service
decodes them; that the gRPC call the demo prints answers with the same schedule; and that nothing
the demo started still runs once it has stopped.

  demo_test.py REPO BUILD_DIR BINARY

Exit status 77 (a skip) when the fixed ports are held by another program.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PORTS = (8080, 8090, 18089)

# The bundled sheet as the service stores it: rows grouped into days, the "-" row and its date
# left out, numbers split at every comma with their blanks kept, quoted cells whole.
EXPECTED = [
    ("03-08", [
        ("10:30", "12:00", "ДК «Юбилейный», большой зал", "Праздничный концерт к 8 Марта",
         ["Калинка", " Хоровод «Берёзка»", " Барыня"], "красные сарафаны, кокошники"),
        ("17:00", "18:00", "Городской парк, летняя сцена", "Вечер народного танца",
         ["Кадриль", "Яблочко"], "синие рубахи\nчёрные брюки"),
    ]),
    ("06-01", [
        ("9:30", "в 11:00", "Площадь Ленина", "День защиты детей",
         ["Полька", " Русский перепляс"], "лёгкие костюмы"),
        ("", "18ч", "Зал №3", "Репетиция", ["Хоровод «Берёзка»"], "репетиционная форма"),
    ]),
    ("06-12", [
        ('"у входа" в 13:15', "14:00", "Набережная, сцена «Парус»", "День России",
         ["Калинка", " Барыня", " Кадриль"], "красные сарафаны"),
    ]),
    ("12-24", [
        ("17:30", "18:30", "Дворец культуры «Мир», зал «Россия»", "Новогодний концерт",
         ["Зимняя сказка", "Снежинки", "Хоровод «Ёлочка»"], "белые платья, серебряные кокошники"),
        ("9:00", "10:00", "ул. Садовая, 5", "Утренник в детском саду №12", ["Снежинки"],
         "белые платья"),
    ]),
    ("12-30", [
        ("15:00", "16-00", "Дом ветеранов, актовый зал", "Ёлка для ветеранов",
         ["Зимняя сказка", " Калинка"], "красные сарафаны, валенки"),
    ]),
]


def expected_days(year):
    days = []
    for month_day, performances in EXPECTED:
        days.append({
            "date": "%d-%s 00:00:00 +0000 UTC" % (year, month_day),
            "performances": [{
                "timeCollection": tc,
                "timeStart": ts,
                "place": place,
                "name": name,
                "numbers": [{"name": n} for n in numbers],
                "costumes": costumes,
            } for tc, ts, place, name, numbers, costumes in performances],
        })
    return days


def ports_free():
    for port in PORTS:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


def in_session(sid):
    """Processes of the session `sid` (the demo's, started in a session of its own)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(pid))
    return found


def get_schedule():
    try:
        with urllib.request.urlopen("http://127.0.0.1:8090/schedule", timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return None, b""


def main():
    repo, build_dir, binary = sys.argv[1:4]
    if not ports_free():
        print("skip: ports %s are in use" % (PORTS,))
        return 77
    failures = []
    with tempfile.TemporaryDirectory(prefix="demo_test") as state:
        env = dict(os.environ, BUILD_DIR=build_dir, STAGE_WALL_BIN=binary, DEMO_DIR=state,
                   TZ="UTC")
        log = open(os.path.join(state, "demo.log"), "w+b")
        demo = subprocess.Popen([os.path.join(repo, "scripts/demo.sh")], env=env, cwd=repo,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            # The first import comes one period after start; sanitizer builds start slower.
            deadline = time.monotonic() + 120
            status, body = None, b""
            while time.monotonic() < deadline and demo.poll() is None:
                status, body = get_schedule()
                if status == 200:
                    break
                time.sleep(0.5)
            year = time.gmtime().tm_year
            if status != 200:
                failures.append("GET /schedule never answered 200 (last: %s %r)" % (status, body))
            elif json.loads(body) != {"days": expected_days(year)}:
                failures.append("GET /schedule: %s" % body.decode())
            else:
                # The gRPC call that the demo prints.
                call = subprocess.run([os.path.join(repo, "scripts/grpc_call.py"), "GetDays"],
                                      capture_output=True, timeout=60)
                if call.returncode != 0:
                    failures.append("grpc_call.py GetDays: %s" % call.stderr.decode())
                elif json.loads(call.stdout) != {"days": expected_days(year)}:
                    failures.append("grpc_call.py GetDays: %s" % call.stdout.decode())
        finally:
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGINT)  # what Ctrl-C in its terminal sends
            try:
                code = demo.wait(timeout=30)
            except subprocess.TimeoutExpired:
                code = None
            # Give the kernel a moment to reap what the script waited for, then look.
            left = in_session(demo.pid)
            for _ in range(50):
                if not left:
                    break
                time.sleep(0.1)
                left = in_session(demo.pid)
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            if code != 130:
                failures.append("demo.sh after Ctrl-C: exit status %s, want 130" % code)
            if left:
                failures.append("still running after the demo stopped: %s" % left)
            log.seek(0)
            output = log.read().decode(errors="replace")
    if failures:
        print(output)
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
