#!/usr/bin/env python3
"""Big-listing clients for the side-by-side benchmark: how a server treats others while many
clients ask for a large folder page and read it slowly or not at all.

Opens --count connections, from --sources loopback addresses in turn (127.0.0.1, 127.0.0.2,
...: a crowd of a few machines, not one), sends each a GET of --path, and right after the
last request has gone sends one GET of --probe on a fresh connection, timing it from connect
to the end of the answer. The listing connections read --read-rate bytes per second each (0: never). They are
held until the server's CPU time has not moved for a second (read from /proc/PID/stat), at
least --min-hold and at most --max-hold seconds, while the server's resident memory is
sampled; then they are dropped with SO_LINGER 0. Prints one line:

  RESULT probe_ms=... probe_status=... rss_before_kib=... rss_peak_kib=... listing_bytes=... held=...
"""

import argparse
import errno
import os
import selectors
import socket
import struct
import sys
import time

LINGER0 = struct.pack("ii", 1, 0)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return -1


def open_listings(args):
    """Connects and sends every request; returns the connected sockets."""
    request = f"GET {args.path} HTTP/1.0\r\nHost: {args.host}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    held, pending, started = [], 0, 0
    deadline = time.monotonic() + args.connect_timeout
    while (started < args.count or pending) and time.monotonic() < deadline:
        while started < args.count and pending < 64:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER0)
            if args.host.startswith("127.") and args.sources > 1:
                s.bind((f"127.0.0.{1 + started % args.sources}", 0))
            s.setblocking(False)
            started += 1
            if s.connect_ex((args.host, args.port)) in (0, errno.EINPROGRESS):
                sel.register(s, selectors.EVENT_WRITE)
                pending += 1
            else:
                s.close()
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sel.unregister(s)
            pending -= 1
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                s.close()
                continue
            try:
                s.send(request)
                held.append(s)
            except OSError:
                s.close()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()
    return held


def probe(args):
    """One GET of the probe URL on a fresh connection: (milliseconds, status code)."""
    t0 = time.monotonic()
    try:
        with socket.create_connection((args.host, args.port), timeout=args.probe_timeout) as s:
            s.sendall(f"GET {args.probe} HTTP/1.0\r\nHost: {args.host}\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except socket.timeout:
        return None, "timeout"
    except OSError as e:
        return None, f"error-{e.errno}"
    ms = (time.monotonic() - t0) * 1000
    status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "bad"
    return ms, status


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True, help="the serving process, for RSS and CPU")
    ap.add_argument("--path", required=True, help="the listing's URL path")
    ap.add_argument("--probe", default="/file1k.bin")
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--sources", type=int, default=4, help="loopback addresses the clients come from")
    ap.add_argument("--read-rate", type=int, default=0, help="bytes per second per listing connection")
    ap.add_argument("--connect-timeout", type=float, default=30.0)
    ap.add_argument("--probe-timeout", type=float, default=60.0)
    ap.add_argument("--min-hold", type=float, default=2.0)
    ap.add_argument("--max-hold", type=float, default=120.0)
    args = ap.parse_args()

    rss_before = rss_kib(args.pid)
    held = open_listings(args)
    probe_ms, status = probe(args)
    rss_peak = max(rss_before, rss_kib(args.pid))

    # Hold: read at the given rate, sample the memory, stop once the server has been at rest
    # for a second (it has done all it will do for clients that read no further).
    step = 0.05
    per_step = int(args.read_rate * step)
    received = 0
    start = time.monotonic()
    last_ticks, still_since = cpu_ticks(args.pid), time.monotonic()
    for s in held:
        s.setblocking(False)
    while True:
        time.sleep(step)
        now = time.monotonic()
        if per_step:
            for s in held:
                try:
                    received += len(s.recv(per_step))
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    pass
        rss_peak = max(rss_peak, rss_kib(args.pid))
        ticks = cpu_ticks(args.pid)
        if ticks != last_ticks:
            last_ticks, still_since = ticks, now
        held_for = now - start
        if held_for >= args.max_hold or (held_for >= args.min_hold and now - still_since >= 1.0):
            break
    for s in held:
        s.close()
    ms_text = f"{probe_ms:.2f}" if probe_ms is not None else status
    print(f"RESULT probe_ms={ms_text} probe_status={status} rss_before_kib={rss_before} "
          f"rss_peak_kib={rss_peak} listing_bytes={received} held={len(held)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
