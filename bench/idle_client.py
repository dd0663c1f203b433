#!/usr/bin/env python3
"""Idle-connection client for the side-by-side benchmark.

Opens many connections to one server, sends each an unfinished request head so that the
server has to keep it open and wait, reports how many connected, holds them until a stop
file appears (or a time limit passes), then drops them all with SO_LINGER 0 so that no
TIME_WAIT sockets are left behind.
"""

import argparse
import errno
import os
import selectors
import socket
import struct
import sys
import time

PARTIAL_HEAD = b"GET / HTTP/1.0\r\nX-Idle: "


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--stop-file", required=True, help="hold until this file exists")
    ap.add_argument("--connect-timeout", type=float, default=30.0)
    ap.add_argument("--max-hold", type=float, default=300.0)
    ap.add_argument("--batch", type=int, default=256, help="connects in flight at once")
    args = ap.parse_args()

    linger0 = struct.pack("ii", 1, 0)
    sel = selectors.DefaultSelector()
    held = []
    failed = 0
    started = 0
    pending = 0
    deadline = time.monotonic() + args.connect_timeout

    # Non-blocking connects, a bounded number in flight: a server with a short listen
    # queue makes blocking connects stall for a SYN retry each.
    while (started < args.count or pending) and time.monotonic() < deadline:
        while started < args.count and pending < args.batch:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger0)
            s.setblocking(False)
            rc = s.connect_ex((args.host, args.port))
            started += 1
            if rc in (0, errno.EINPROGRESS):
                sel.register(s, selectors.EVENT_WRITE)
                pending += 1
            else:
                failed += 1
                s.close()
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sel.unregister(s)
            pending -= 1
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                failed += 1
                s.close()
                continue
            try:
                s.send(PARTIAL_HEAD)
                held.append(s)
            except OSError:
                failed += 1
                s.close()
    for key in list(sel.get_map().values()):
        failed += 1
        key.fileobj.close()
    sel.close()

    print(f"READY connected={len(held)} failed={failed}", flush=True)

    hold_until = time.monotonic() + args.max_hold
    while not os.path.exists(args.stop_file) and time.monotonic() < hold_until:
        time.sleep(0.05)

    # Connections the server already closed show up as readable EOF; count them.
    dropped = 0
    for s in held:
        try:
            s.setblocking(False)
            if s.recv(1, socket.MSG_PEEK) == b"":
                dropped += 1
        except BlockingIOError:
            pass
        except OSError:
            dropped += 1
        s.close()
    print(f"DONE dropped_by_server={dropped}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
