#!/usr/bin/env python3
"""Holds slow HTTP connections open against a server, for the connection-flood run.

  slow_clients.py [--host H] [--port N] [--idle N] [--trickle N] [--seconds S]

--idle connections connect and send nothing; --trickle connections send a GET request one byte a
second, its last header padded so that it never ends within the run. A connection the server
closes is opened again at once, so the count stays up. On exit (after --seconds, or SIGTERM) all
are closed and one line of figures is printed: how many each kind held at the end, how many the
server closed, and after how long (median and longest seconds).
"""

import argparse
import asyncio
import signal
import statistics
import time

REQUEST = b"GET /schedule HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000 + b"\r\n\r\n"


class Kind:
    def __init__(self, name):
        self.name = name
        self.open = 0
        self.closed_after = []  # seconds each server-closed connection lived
        self.connect_errors = 0
        self.replies = 0


async def hold(args, kind, trickle, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(args.host, args.port)
        except OSError:
            kind.connect_errors += 1
            await asyncio.sleep(0.1)
            continue
        kind.open += 1
        born = time.monotonic()
        closed = False
        try:
            read = asyncio.ensure_future(reader.read(65536))
            i = 0
            while not stop.is_set():
                done, _ = await asyncio.wait({read}, timeout=1.0)
                if read in done:
                    data = read.result()
                    if not data:
                        closed = True
                        break
                    kind.replies += 1
                    read = asyncio.ensure_future(reader.read(65536))
                    continue
                if trickle and i < len(REQUEST):
                    writer.write(REQUEST[i : i + 1])
                    await writer.drain()
                    i += 1
            read.cancel()
        except (ConnectionError, OSError):
            closed = True
        kind.open -= 1
        if closed:
            kind.closed_after.append(time.monotonic() - born)
        writer.close()
        try:
            await writer.wait_closed()
        except (ConnectionError, OSError):
            pass


def describe(kind):
    c = kind.closed_after
    lived = f", median {statistics.median(c):.1f}s, longest {max(c):.1f}s" if c else ""
    return (f"{kind.name}: {kind.open} held at the end, {len(c)} closed by the server{lived}, "
            f"{kind.replies} replies, {kind.connect_errors} connect errors")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8090)
    p.add_argument("--idle", type=int, default=100)
    p.add_argument("--trickle", type=int, default=100)
    p.add_argument("--seconds", type=float, default=60)
    args = p.parse_args()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.call_later(args.seconds, stop.set)
    idle, trickle = Kind("idle"), Kind("trickle")
    tasks = [asyncio.create_task(hold(args, idle, False, stop)) for _ in range(args.idle)]
    tasks += [asyncio.create_task(hold(args, trickle, True, stop)) for _ in range(args.trickle)]
    await asyncio.sleep(1)
    print(f"slow clients: {idle.open + trickle.open} open", flush=True)
    await stop.wait()
    # Counted before the tasks close their own connections.
    held_idle, held_trickle = idle.open, trickle.open
    await asyncio.gather(*tasks)
    idle.open, trickle.open = held_idle, held_trickle
    print(describe(idle), flush=True)
    print(describe(trickle), flush=True)


asyncio.run(main())
