#!/usr/bin/env python3
"""Opens connections that each send a large request header and never finish it.

  header_hoarder.py [--host H] [--port N] [--connections N] [--bytes N] [--seconds S]

Each connection sends "GET /ping HTTP/1.1", a Host field and one field of --bytes bytes without
the line break that would end it, then holds the connection open, reading whatever the server
sends. A connection is opened once; one the server ends is not reopened. On exit (after --seconds,
or SIGTERM) all are closed and one line of figures is printed: how many were still held, how many
had sent every byte, and how the server ended the others (the reply's status, or a close without
one).
"""

import argparse
import asyncio
import collections
import signal


async def hoard(args, figures, stop):
    try:
        reader, writer = await asyncio.open_connection(args.host, args.port)
    except OSError:
        figures["connect error"] += 1
        return
    head = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Hoard: "
    writer.write(head + b"h" * (args.bytes - len(head)))
    read = asyncio.ensure_future(reader.read(65536))
    drain = asyncio.ensure_future(writer.drain())
    halt = asyncio.ensure_future(stop.wait())
    sent = False
    outcome = None
    try:
        pending = {read, drain, halt}
        while outcome is None:
            done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
            if drain in done:
                sent = drain.exception() is None
                if sent:
                    figures["sent every byte"] += 1
            if read in done:
                data = b"" if read.exception() else read.result()
                outcome = ("answered " + data[9:12].decode(errors="replace")) if data.startswith(
                    b"HTTP/1.1 ") else "closed without a reply"
            elif halt in done:
                outcome = "held to the end"
        figures[outcome] += 1
    finally:
        for task in (read, drain, halt):
            task.cancel()
        writer.transport.abort()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8090)
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--bytes", type=int, default=1000000)
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.call_later(args.seconds, stop.set)
    figures = collections.Counter()
    await asyncio.gather(*(hoard(args, figures, stop) for _ in range(args.connections)))
    print("hoarders: " + ", ".join(f"{name} {count}" for name, count in sorted(figures.items())),
          flush=True)


asyncio.run(main())
