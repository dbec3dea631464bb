#!/usr/bin/env python3
"""A fake spreadsheet service for process and fault tests (Python 3, standard library only).

Listens on 127.0.0.1 only and answers GET /spreadsheets/d/<id>/export?format=csv.

  fake_sheets.py [--port N] [--csv FILE] [--dir DIR] [--mode-file FILE] [--verbose]

  --port N        port to listen on; 0 (the default) picks a free one. The chosen port is always
                  the first line on stdout (flushed), so a test can read it before sending.
  --csv FILE      the sheet served with 200 for any id without a mode prefix. The file is re-read
                  on every request, so a test may change the sheet between import cycles. Without
                  --csv (and no match in --dir) the answer is 404. Given several times, export
                  requests take the files in turn (request 1 the first, request 2 the second, ...).
  --dir DIR       if DIR/<id>.csv exists it is served with 200 (re-read on every request).
  --mode-file F   if F exists and its first line is not empty, that line is the mode of every
                  request, whatever the id (lets a test flip a fixed sheet id between cycles).
  --verbose       log every request on stderr.

Modes, chosen by the document id's prefix (or by the mode file):
  status-<code>   answer with that status and a short body ("status-404", "status-204").
  redirect-<n>    a chain of n redirects (302) ending at the sheet: redirect-3 -> redirect-2 ->
                  redirect-1 -> redirect-0, which is served like a plain id.
  moved-<code>    answer <code> with a Location of a plain id ("moved-301", "moved-304"): a
                  redirect for the codes that are one, a final answer for the others.
  loop            a redirect to itself, for ever.
  redirect-file   a redirect to file:///etc/hostname (a client must refuse to follow it).
  hang            accept and read the request, never answer (holds until the client hangs up).
  stall-<n>       200 with Content-Length of the whole sheet, send n bytes of it, then stall.
  reset           read the request and reset the connection (RST) without answering.
  reset-body-<n>  200 with Content-Length, send n bytes of the sheet, then reset the connection.
  endless         200 without length, an endless body of CSV rows until the client hangs up.
  big-<bytes>     200 with a body of that many bytes (a valid CSV of one column).
  slow-<ms>       the sheet, one byte every <ms> milliseconds (for a total download time bound).

Control endpoints (not counted):
  GET /__requests  number of export requests so far, as decimal text.
  GET /__last      the last export request's request line and headers, as sent.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOCK = threading.Lock()
COUNT = 0
LAST = b""


def sheet_bytes(doc_id, number):
    if ARGS.dir:
        path = os.path.join(ARGS.dir, doc_id + ".csv")
        if "/" not in doc_id and os.path.isfile(path):
            with open(path, "rb") as f:
                return f.read()
    if ARGS.csv:
        with open(ARGS.csv[(number - 1) % len(ARGS.csv)], "rb") as f:
            return f.read()
    return None


def mode_of(doc_id):
    if ARGS.mode_file and os.path.isfile(ARGS.mode_file):
        with open(ARGS.mode_file, encoding="utf-8") as f:
            line = f.readline().strip()
        if line:
            return line
    return doc_id


def suffix_int(mode, prefix):
    if mode.startswith(prefix):
        try:
            return int(mode[len(prefix):])
        except ValueError:
            return None
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if ARGS.verbose:
            sys.stderr.write("fake_sheets: " + (fmt % args) + "\n")

    def send_body(self, code, body, ctype="text/csv; charset=utf-8"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wait_for_hangup(self):
        try:
            self.connection.settimeout(None)
            while self.rfile.read(1):
                pass
        except OSError:
            pass
        self.close_connection = True

    def reset(self):
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def do_GET(self):
        global COUNT, LAST
        path = self.path.split("?", 1)[0]
        if path == "/__requests":
            with LOCK:
                n = COUNT
            return self.send_body(200, str(n).encode(), "text/plain")
        if path == "/__last":
            with LOCK:
                last = LAST
            return self.send_body(200, last, "text/plain")
        with LOCK:
            COUNT += 1
            number = COUNT
            LAST = (self.requestline + "\r\n" + str(self.headers)).encode("latin-1")
        parts = path.split("/")
        # ['', 'spreadsheets', 'd', '<id>', 'export']
        if len(parts) != 5 or parts[1:3] != ["spreadsheets", "d"] or parts[4] != "export":
            return self.send_body(404, b"not found\n", "text/plain")
        doc_id = parts[3]
        mode = mode_of(doc_id)

        code = suffix_int(mode, "status-")
        if code is not None:
            return self.send_body(code, b"status %d\n" % code, "text/plain")
        hops = suffix_int(mode, "redirect-")
        if hops is not None and hops > 0:
            self.send_response(302)
            self.send_header("Location", "/spreadsheets/d/redirect-%d/export?format=csv" % (hops - 1))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        moved = suffix_int(mode, "moved-")
        if moved is not None:
            self.send_response(moved)
            self.send_header("Location", "/spreadsheets/d/sheet/export?format=csv")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode in ("loop", "redirect-file"):
            self.send_response(302)
            self.send_header("Location", self.path if mode == "loop" else "file:///etc/hostname")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "hang":
            return self.wait_for_hangup()
        if mode == "reset":
            return self.reset()
        if mode == "endless":
            self.send_response(200)
            self.send_header("Content-Type", "text/csv")
            self.send_header("Connection", "close")
            self.end_headers()
            row = "ДАТА,НАЗВАНИЕ\n1 января,концерт\n".encode() * 1024
            try:
                while True:
                    self.wfile.write(row)
            except OSError:
                pass
            self.close_connection = True
            return
        size = suffix_int(mode, "big-")
        if size is not None:
            self.send_response(200)
            self.send_header("Content-Type", "text/csv")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * 65535 + b"\n"
            try:
                left = size
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except OSError:
                self.close_connection = True
            return

        body = sheet_bytes(doc_id, number)
        if body is None:
            return self.send_body(404, b"no such sheet\n", "text/plain")
        for prefix, after in (("stall-", self.wait_for_hangup), ("reset-body-", self.reset)):
            n = suffix_int(mode, prefix)
            if n is not None:
                self.send_response(200)
                self.send_header("Content-Type", "text/csv")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:n])
                self.wfile.flush()
                return after()
        ms = suffix_int(mode, "slow-")
        if ms is not None:
            self.send_response(200)
            self.send_header("Content-Type", "text/csv")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(ms / 1000.0)
            except OSError:
                self.close_connection = True
            return
        self.send_body(200, body)

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        if ARGS.verbose:
            super().handle_error(request, client_address)


def main():
    global ARGS
    p = argparse.ArgumentParser(description="fake spreadsheet service (loopback only)")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--csv", action="append")
    p.add_argument("--dir")
    p.add_argument("--mode-file")
    p.add_argument("--verbose", action="store_true")
    ARGS = p.parse_args()
    server = Server(("127.0.0.1", ARGS.port), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
