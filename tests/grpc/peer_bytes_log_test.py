#!/usr/bin/python3
"""gRPC's own log lines about what a peer sent stay one line each, with the time prefix.

  peer_bytes_log_test.py STAGE_WALL_BINARY

Runs the binary on its real ports in a scratch folder and, over plain HTTP/2 written here by hand
(a client that sends what gRPC clients refuse to), calls Ping with grpc-timeout values that the
server cannot parse, so that gRPC logs them: a printable one, one with a line feed and a forged
time prefix, one with other control bytes, and a long one. Every line of standard error must
start with the prefix; the printable value's line reads as gRPC wrote it, the others quoted.
"""

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

PREFIX = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
PARSE_ERROR = b"Error parsing metadata: error=invalid value key=grpc-timeout value="


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytearray([first | limit]), value - limit
    while value >= 128:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_string(b):
    return hpack_int(len(b), 7) + b  # no Huffman coding


def literal(name, value):
    """A literal header field without indexing, with a new name."""
    return b"\x00" + hpack_string(name) + hpack_string(value)


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def call_ping(timeout_value):
    """Opens a connection and sends a Ping call's headers with this grpc-timeout value."""
    block = (b"\x83\x86"  # :method POST, :scheme http
             + b"\x04" + hpack_string(b"/gulls.stage_wall.stageWall/Ping")
             + b"\x01" + hpack_string(b"localhost")
             + literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers")
             + literal(b"grpc-timeout", timeout_value))
    conn = socket.create_connection(("127.0.0.1", 8080), timeout=10)
    # The preface, empty SETTINGS, then HEADERS with END_STREAM and END_HEADERS.
    conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") +
                 frame(1, 5, 1, block))
    return conn


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="peer_bytes_log_")
    err_path = os.path.join(work, "stderr")
    env = dict(os.environ, SCHEDULE_FILENAME=os.path.join(work, "schedule.json"))
    for name in ("STAGE_WALL_WEB_ADDR", "STAGE_WALL_ADMIN_ADDR", "GRPC_VERBOSITY", "GRPC_TRACE"):
        env.pop(name, None)
    long_value = b"1" + b"x" * 4999
    cases = [
        # (value sent, the message of its line after "ERROR: ")
        (b"bogus", PARSE_ERROR + b"bogus"),
        (b"1S\n2027/01/01 00:00:00 forged \"line\"",
         b'"' + PARSE_ERROR + b'1S\\n2027/01/01 00:00:00 forged \\"line\\""'),
        (b"1S\r\x01\x7f\xff", b'"' + PARSE_ERROR + b'1S\\r\\x01\\x7f\\xff"'),
        (long_value, PARSE_ERROR + long_value[:4096 - len(PARSE_ERROR)] +
         b"... (%d bytes in all)" % (len(PARSE_ERROR) + len(long_value))),
    ]
    failures = 0
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([binary], cwd=work, env=env, stderr=err)
    try:
        deadline = time.monotonic() + 20
        while b"Serving gRPC-Gateway on http://0.0.0.0:8090\n" not in open(err_path, "rb").read():
            if time.monotonic() > deadline or proc.poll() is not None:
                sys.exit("the service did not start:\n" + open(err_path).read())
            time.sleep(0.05)
        conns = [call_ping(value) for value, _ in cases]
        deadline = time.monotonic() + 20
        while open(err_path, "rb").read().count(b"Error parsing metadata") < len(cases):
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        for conn in conns:
            conn.close()
    finally:
        proc.kill()
        proc.wait()

    log = open(err_path, "rb").read()
    lines = log.split(b"\n")
    if lines[-1] != b"":
        print("FAIL the log ends inside a line")
        failures += 1
    lines = lines[:-1]
    for line in lines:
        if not PREFIX.match(line):
            print("FAIL a line without the time prefix: %r" % line)
            failures += 1
    messages = [PREFIX.sub(b"", line, count=1) for line in lines]
    for value, want in cases:
        ok = b"ERROR: " + want in messages
        print(("ok   " if ok else "FAIL ") + "grpc-timeout %r logged as one line %r" %
              (value[:40], want[:120]))
        failures += not ok
    if failures:
        print(log.decode("utf-8", "replace"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
