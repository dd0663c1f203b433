#!/usr/bin/env python3
"""Times a small GET on an idle server and while others download at full speed.

    busy_clients.py --port PORT --download /big.bin --small /file1k.bin --downloads N

First --samples GETs of --small one after another on the idle server, then the same while N
clients (curl, each fetching --download again and again) take the server's CPU. Each GET is
timed from its connect to the last byte of its answer. Prints one line:

    RESULT idle_ms=... busy_ms=... downloads=N

with the medians in milliseconds.
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import time


def timed_get(host, port, path):
    start = time.perf_counter()
    with socket.create_connection((host, port), 10) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        while s.recv(65536):
            pass
    return (time.perf_counter() - start) * 1000


def medians(host, port, path, samples):
    times = []
    for _ in range(samples):
        times.append(timed_get(host, port, path))
        time.sleep(0.002)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--download", required=True)
    ap.add_argument("--small", required=True)
    ap.add_argument("--downloads", type=int, default=1)
    ap.add_argument("--samples", type=int, default=200)
    args = ap.parse_args()

    for _ in range(20):  # warm: the file's pages, the server's first requests
        timed_get(args.host, args.port, args.small)
    idle = medians(args.host, args.port, args.small, args.samples)

    url = f"http://{args.host}:{args.port}{args.download}"
    loop = 'while curl -s -o /dev/null "$0"; do :; done'
    downloaders = [subprocess.Popen(["bash", "-c", loop, url], start_new_session=True) for _ in range(args.downloads)]
    try:
        time.sleep(0.5)  # every download under way
        busy = medians(args.host, args.port, args.small, args.samples)
    finally:
        for d in downloaders:
            os.killpg(d.pid, signal.SIGTERM)
        for d in downloaders:
            d.wait()
    print(f"RESULT idle_ms={idle:.3f} busy_ms={busy:.3f} downloads={args.downloads}")


if __name__ == "__main__":
    main()
