#!/usr/bin/env python3
"""Holds N event streams of the wall open and reports what the service pays for them.

  subscribers.py PORT PID SCHEDULE_FILE [N]

Opens N connections to GET /events, waits until each has its first status event, reads the
service's resident memory and open descriptors, rewrites the schedule file and times until every
stream has the new schedule, then closes them all and reads the figures again.
"""

import os
import selectors
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_all(streams, sel, marker, deadline):
    pending = {s for s in streams if marker not in streams[s]}
    while pending:
        if time.monotonic() > deadline:
            raise SystemExit(f"{len(pending)} streams never got {marker!r}")
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                raise SystemExit("a stream was closed by the service")
            streams[s] += data
            if marker in streams[s]:
                pending.discard(s)


def main():
    port, pid, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    n = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    before_rss, before_fds = rss_kib(pid), fds(pid)
    sel = selectors.DefaultSelector()
    streams = {}
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /events HTTP/1.1\r\nHost: bench\r\n\r\n")
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        streams[s] = b""
    wait_all(streams, sel, b"event: status", time.monotonic() + 120)
    time.sleep(1)  # let the allocator settle before reading
    open_rss, open_fds = rss_kib(pid), fds(pid)
    for s in streams:
        streams[s] = b""
    with open(path, "rb") as f:
        body = f.read()
    start = time.monotonic()
    tmp = path + ".bench"
    with open(tmp, "wb") as f:
        f.write(body.replace("программа".encode(), "Программа".encode(), 1))
    os.replace(tmp, path)
    wait_all(streams, sel, b"event: schedule", time.monotonic() + 120)
    fanout = time.monotonic() - start
    for s in streams:
        sel.unregister(s)
        s.close()
    deadline = time.monotonic() + 30
    while fds(pid) > before_fds and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)
    closed_rss, closed_fds = rss_kib(pid), fds(pid)
    print(f"{n} event streams: RSS {before_rss} KiB before, {open_rss} KiB open "
          f"(+{(open_rss - before_rss) / n:.1f} KiB each), {closed_rss} KiB after closing; "
          f"descriptors {before_fds} before, {open_fds} open, {closed_fds} after closing; "
          f"a change reached all {n} in {fanout * 1000:.0f} ms "
          f"({len(body)} bytes of schedule each)")


if __name__ == "__main__":
    main()
