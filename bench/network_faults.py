#!/usr/bin/env python3
"""Figures of wyr_host under the faults of a real network, one line each.

    python3 bench/network_faults.py [--build build] [FIGURE ...]

Each figure starts a wyr_host of its own on a free port, with the limits it needs:
  probes     500 clients that close (FIN) before the first read, 500 that reset: descriptors
             the host still holds and its CPU use afterwards
  stray      a 20 MB download whose client sends one more line break after the head and
             reads slowly: bytes received, and how the stream ended
  churn      a limit of 40 descriptors, idle clients coming and going, then 5 requests while
             the idle ones leave one by one: the answers
  pending    2000 uploads whose head has arrived and whose body has not (from 8 loopback
             addresses: one address may have 256 bodies in progress): RSS per upload
  idle       10000 connections with an unfinished head: RSS per connection
  silent     a limit of 256 descriptors, 1000 silent clients queued ahead of a new one:
             the time until the new one is answered
  heads      a limit of 128 descriptors, 200 clients that send an upload's head (a body of
             10^9 bytes announced) and nothing more: the time until a new client is answered
  stalled    a limit of 128 descriptors, 200 clients that ask for a 20 MB file and never
             read: the time until a new client is answered
  fsize      an upload past RLIMIT_FSIZE (64 KiB): the answer and whether the host lives
  stop       SIGTERM, then SIGINT, halfway through a 30 MB upload over an existing file:
             the time the host takes to end and what the upload folder holds then
  index      uploads of INDEX.HTML and index.html into the shared root: the answers and the
             root page's status afterwards
With no FIGURE, all of them. The idle figure needs a descriptor limit above 10000
(`ulimit -n 20000`).
"""

import argparse
import os
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

LINGER0 = struct.pack("ii", 1, 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read()
    fields = fields[fields.rfind(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Host:
    """wyr_host serving `folder`, with RLIMIT_NOFILE / RLIMIT_FSIZE lowered when asked."""

    def __init__(self, build, folder, upload=None, nofile=None, fsize=None):
        self.port = free_port()
        args = [os.path.join(build, "wyr_host"), "--port", str(self.port)]
        if upload:
            args += ["--upload-dir", upload]
        args.append(folder)

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if fsize:
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the host's own choice, not ours

        # Its upload lines and stop line would bury the figures.
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=limits)
        for _ in range(250):
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.02)
        time.sleep(0.2)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return "did not end"


def read_all(s):
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out, None
            out += chunk
    except OSError as e:
        return out, e


def fetch(port, request, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.sendall(request)
        return read_all(s)[0]


def status_line(raw):
    return raw.split(b"\r\n")[0].decode(errors="replace") or "no answer"


def upload_request(name, content, boundary=b"xyzBOUNDARYxyz"):
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" + name +
            b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + b"\r\n--" + boundary + b"--\r\n")
    head = (b"POST /f2.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    return head + body


IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def hold(port, count, data, sources=1, receive_buffer=0):
    """`count` connections, each sent `data`, from `sources` loopback addresses in turn
    (127.0.0.1 and on); connects in flight are bounded."""
    sel = selectors.DefaultSelector()
    held, pending, started = [], 0, 0
    deadline = time.monotonic() + 60
    while (started < count or pending) and time.monotonic() < deadline:
        while started < count and pending < 256:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER0)
            if receive_buffer:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            if sources > 1:
                s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((f"127.0.0.{1 + started % sources}", 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            started += 1
            sel.register(s, selectors.EVENT_WRITE)
            pending += 1
        for key, _ in sel.select(0.5):
            s = key.fileobj
            sel.unregister(s)
            pending -= 1
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                if data:
                    s.send(data)
                held.append(s)
            else:
                s.close()
    sel.close()
    return held


def held_rss(host, count, data, sources=1):
    """Holds `count` connections that sent `data`, then stops the host: (held, RSS before, RSS
    after) in KiB."""
    before = rss_kib(host.pid)
    held = hold(host.port, count, data, sources)
    time.sleep(2)
    after = rss_kib(host.pid)
    host.stop()
    for s in held:
        s.close()
    return held, before, after


def probes(build, share, **_):
    for kind in ("close", "reset"):
        host = Host(build, share)
        before = descriptors(host.pid)
        for _ in range(500):
            s = socket.create_connection(("127.0.0.1", host.port))
            if kind == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER0)
            s.close()
        time.sleep(2)
        held = descriptors(host.pid) - before
        t0 = cpu_ticks(host.pid)
        time.sleep(2)
        cpu = (cpu_ticks(host.pid) - t0) / os.sysconf("SC_CLK_TCK") / 2
        host.stop()
        print(f"probes: 500 clients that {kind} at once: {held} descriptors still held, "
              f"{cpu * 100:.0f}% of a CPU afterwards")


def stray(build, share, **_):
    host = Host(build, share)
    with socket.create_connection(("127.0.0.1", host.port)) as s:
        s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        got = s.recv(65536)
        s.sendall(b"\r\n")
        error = None
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
                if len(got) < 8 << 20:
                    time.sleep(0.002)
        except OSError as e:
            error = e
    host.stop()
    body = len(got) - got.find(b"\r\n\r\n") - 4
    print(f"stray: {body} of {20 << 20} body bytes received, "
          f"{'ended by ' + str(error) if error else 'ended cleanly'}")


def churn(build, share, **_):
    host = Host(build, share, nofile=40)
    idle = []

    def one_idle():
        s = socket.create_connection(("127.0.0.1", host.port))
        s.sendall(b"GET /a.txt HTTP/1.0\r\n")
        idle.append(s)

    for _ in range(20):
        one_idle()
    time.sleep(0.2)
    for _ in range(40):
        idle.pop(0).close()
        one_idle()
        one_idle()
        time.sleep(0.05)
    answers = {}

    def get():
        line = status_line(fetch(host.port, b"GET /a.txt HTTP/1.0\r\n\r\n", 10))
        answers[line] = answers.get(line, 0) + 1

    threads = [threading.Thread(target=get) for _ in range(5)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    while any(t.is_alive() for t in threads) and idle:
        idle.pop(0).close()
        time.sleep(0.1)
    for t in threads:
        t.join()
    host.stop()
    for s in idle:
        s.close()
    print(f"churn: a limit of 40 descriptors, 5 requests answered {answers}")


def pending(build, share, upload, **_):
    host = Host(build, share, upload=upload)
    request = upload_request(b"x.bin", b"z" * 1000)
    head = request[: request.find(b"\r\n\r\n") + 4]
    held, before, after = held_rss(host, 2000, head, sources=8)
    print(f"pending: {len(held)} pending uploads, RSS {before} -> {after} KiB, "
          f"{(after - before) / len(held):.2f} KiB each")


def idle(build, share, **_):
    host = Host(build, share)
    held, before, after = held_rss(host, 10000, b"GET / HTTP/1.0\r\nX-Idle: ")
    print(f"idle: {len(held)} idle connections, RSS {before} -> {after} KiB, "
          f"{(after - before) * 1024 / len(held):.0f} bytes each")


def silent(build, share, **_):
    host = Host(build, share, nofile=256)
    os.kill(host.pid, signal.SIGSTOP)  # every silent client is queued before the host looks
    held = hold(host.port, 1000, b"")
    s = socket.create_connection(("127.0.0.1", host.port))
    s.settimeout(30)
    s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
    start = time.monotonic()
    os.kill(host.pid, signal.SIGCONT)
    raw, _ = read_all(s)
    took = time.monotonic() - start
    s.close()
    closed = 0
    for c in held:
        c.setblocking(False)
        try:
            closed += c.recv(1) == b""
        except OSError:
            pass
    host.stop()
    for c in held:
        c.close()
    print(f"silent: a limit of 256 descriptors, a new client behind {len(held)} silent ones: "
          f"{status_line(raw)} after {took:.3f} s, {closed} silent clients closed to make room")


def queued(host, count, data, **options):
    """`count` connections that sent `data`, queued while the host is stopped, so that each has
    its request when the host takes it (none waits for its head)."""
    os.kill(host.pid, signal.SIGSTOP)
    held = hold(host.port, count, data, **options)
    os.kill(host.pid, signal.SIGCONT)
    return held


def answered_behind(host, held, what):
    """Times a new client's GET while `held` connections fill the host's descriptors."""
    time.sleep(2)
    start = time.monotonic()
    try:
        raw = fetch(host.port, b"GET /a.txt HTTP/1.0\r\n\r\n", 70)
    except OSError as e:
        raw = str(e).encode()
    took = time.monotonic() - start
    host.stop()
    for c in held:
        c.close()
    print(f"{what}: {status_line(raw)} after {took:.3f} s")


def heads(build, share, upload, **_):
    host = Host(build, share, upload=upload, nofile=128)
    head = upload_request(b"x.bin", b"")
    head = head[: head.find(b"Content-Length: ")] + b"Content-Length: 1000000000\r\n\r\n"
    held = queued(host, 200, head, sources=8)
    answered_behind(host, held, f"heads: a limit of 128 descriptors, a new client behind {len(held)} upload heads")


def stalled(build, share, **_):
    host = Host(build, share, nofile=128)
    held = queued(host, 200, b"GET /big.bin HTTP/1.0\r\n\r\n", sources=8, receive_buffer=16384)
    answered_behind(host, held, f"stalled: a limit of 128 descriptors, a new client behind {len(held)} downloads "
                                "nobody reads")


def fsize(build, share, upload, **_):
    host = Host(build, share, upload=upload, fsize=64 * 1024)
    try:
        raw = fetch(host.port, upload_request(b"large.bin", os.urandom(256 * 1024)))
    except OSError as e:
        raw = str(e).encode()
    time.sleep(0.5)
    alive = host.proc.poll() is None
    status = host.stop()
    left = os.listdir(upload)
    for name in left:
        os.unlink(os.path.join(upload, name))
    page = raw[raw.find(b"<h1>") + 4: raw.find(b"</h1>")].decode(errors="replace") if b"<h1>" in raw else raw[-40:]
    print(f"fsize: upload past a 64 KiB file size limit answered {page!r}; host "
          f"{'alive' if alive else 'ended with ' + str(status)}, upload folder {left}")


def stop(build, share, upload, **_):
    for sig in (signal.SIGTERM, signal.SIGINT):
        host = Host(build, share, upload=upload)
        open(os.path.join(upload, "kept.txt"), "w").write("kept\n")
        request = upload_request(b"kept.txt", os.urandom(30 << 20))
        s = socket.create_connection(("127.0.0.1", host.port))
        s.sendall(request[: 20 << 20])
        time.sleep(0.5)
        start = time.monotonic()
        status = host.stop(sig)
        took = time.monotonic() - start
        left = sorted(os.listdir(upload))
        s.close()
        for name in left:
            os.unlink(os.path.join(upload, name))
        print(f"stop: {signal.Signals(sig).name} halfway through an upload: host ended ({status}) after "
              f"{took:.2f} s, upload folder {left}")


def index(build, share, **_):
    host = Host(build, share, upload=share)
    answers = []
    for name in (b"INDEX.HTML", b"index.html"):
        raw = fetch(host.port, upload_request(name, b"<p>a visitor's page</p>"))
        answers.append(raw[raw.find(b"<h1>") + 4: raw.find(b"</h1>")].decode(errors="replace"))
    root = status_line(fetch(host.port, b"GET / HTTP/1.0\r\n\r\n"))
    host.stop()
    for name in ("INDEX.HTML", "index.html"):
        if os.path.exists(os.path.join(share, name)):
            os.unlink(os.path.join(share, name))
    print(f"index: INDEX.HTML {answers[0]!r}, index.html {answers[1]!r}; the root page then: {root}")


FIGURES = dict(probes=probes, stray=stray, churn=churn, pending=pending, idle=idle, silent=silent,
               heads=heads, stalled=stalled, fsize=fsize, stop=stop, index=index)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="the folder with wyr_host")
    ap.add_argument("figures", nargs="*", choices=[[]] + list(FIGURES), metavar="FIGURE")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="wyr-faults-")
    try:
        share = os.path.join(root, "share")
        upload = os.path.join(root, "in")
        os.makedirs(share)
        os.makedirs(upload)
        open(os.path.join(share, "a.txt"), "w").write("hello\n")
        open(os.path.join(share, "big.bin"), "wb").write(os.urandom(20 << 20))
        for name in args.figures or FIGURES:
            FIGURES[name](build=os.path.abspath(args.build), share=share, upload=upload)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
